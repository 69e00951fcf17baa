#pragma once

#include "platform/Executor.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace halvorin {

// Runs posted work one item at a time, in the order posted, on a thread of its own, so that an older item of one
// kind of work can never finish after a newer one. Work must not throw.
class SerialQueue final : public Executor {
public:
    SerialQueue();
    // Same as close().
    ~SerialQueue() override;
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void post(std::function<void()> work) override;
    // Lets the item in progress finish, drops the ones still waiting and ends the thread. Later posts are dropped.
    void close();

private:
    void run(std::stop_token stop);

    std::mutex m_mutex;
    std::condition_variable_any m_wake;
    std::deque<std::function<void()>> m_work;
    bool m_closed = false;
    std::jthread m_thread; // last: starts after the fields it reads
};

} // namespace halvorin
