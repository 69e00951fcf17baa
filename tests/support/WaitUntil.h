#pragma once

#include <chrono>
#include <thread>

namespace halvorin::testsupport {

// Looks at `condition` until it holds or `limit` has passed; returns whether it held. For conditions that another
// process or thread makes true, where no notification exists to wait on.
template <typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > giveUp) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace halvorin::testsupport
