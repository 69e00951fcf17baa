#pragma once

#include <utility>

namespace halvorin {

// Runs its function on every way out of a scope, a thrown exception included.
template <typename Function> class ScopeExit {
public:
    explicit ScopeExit(Function function)
        : m_function(std::move(function)) {}
    ~ScopeExit() { m_function(); }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

private:
    Function m_function;
};

} // namespace halvorin
