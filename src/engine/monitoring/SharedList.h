#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

namespace halvorin {

// An immutable list held behind a shared pointer: copying it copies the pointer, so successive published states
// share the lists that did not change. Reads like a constant vector.
template <typename T> class SharedList {
public:
    using value_type = T;
    using const_iterator = typename std::vector<T>::const_iterator;
    using iterator = const_iterator;

    SharedList()
        : m_items(none()) {}
    SharedList(std::vector<T> items) // NOLINT(google-explicit-constructor): built where a vector was assigned
        : m_items(std::make_shared<const std::vector<T>>(std::move(items))) {}
    SharedList(std::initializer_list<T> items)
        : SharedList(std::vector<T>(items)) {}
    explicit SharedList(std::shared_ptr<const std::vector<T>> items)
        : m_items(items ? std::move(items) : none()) {}

    const std::vector<T>& items() const { return *m_items; }
    operator const std::vector<T>&() const { return *m_items; } // NOLINT(google-explicit-constructor)
    const std::shared_ptr<const std::vector<T>>& shared() const { return m_items; }

    const_iterator begin() const { return m_items->begin(); }
    const_iterator end() const { return m_items->end(); }
    std::size_t size() const { return m_items->size(); }
    bool empty() const { return m_items->empty(); }
    const T& front() const { return m_items->front(); }
    const T& operator[](std::size_t index) const { return (*m_items)[index]; }

    friend bool operator==(const SharedList& left, const SharedList& right) {
        return left.m_items == right.m_items || *left.m_items == *right.m_items;
    }

private:
    static std::shared_ptr<const std::vector<T>> none() {
        static const auto kEmpty = std::make_shared<const std::vector<T>>();
        return kEmpty;
    }

    std::shared_ptr<const std::vector<T>> m_items;
};

} // namespace halvorin
