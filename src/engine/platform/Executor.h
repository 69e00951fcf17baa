#pragma once

#include <functional>

namespace halvorin {

// Runs work somewhere else, later: the application hands the engine one that runs on its user-interface thread, so
// that published state reaches the views on that thread only. post() is callable from any thread, never runs the
// work inside the call, and runs posted work in the order it was posted.
class Executor {
public:
    virtual ~Executor() = default;
    virtual void post(std::function<void()> work) = 0;
};

} // namespace halvorin
