/*
 * Posts work into a mutex-guarded deque that one jthread drains in order; close() marks the queue
 * closed, empties it and stops the thread.
 */
#include "monitoring/SerialQueue.h"

#include <utility>

namespace halvorin {

SerialQueue::SerialQueue()
    : m_thread([this](std::stop_token stop) { run(std::move(stop)); }) {}

SerialQueue::~SerialQueue() {
    close();
}

void SerialQueue::post(std::function<void()> work) {
    {
        std::lock_guard lock(m_mutex);
        if (m_closed) {
            return;
        }
        m_work.push_back(std::move(work));
    }
    m_wake.notify_one();
}

void SerialQueue::close() {
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        m_work.clear();
    }
    m_thread.request_stop();
    // A work item that calls close() runs on this thread and cannot join itself.
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) {
        m_thread.join();
    }
}

void SerialQueue::run(std::stop_token stop) {
    while (true) {
        std::function<void()> work;
        {
            std::unique_lock lock(m_mutex);
            // The wait returns false only once stop is requested with nothing queued.
            if (!m_wake.wait(lock, stop, [this] { return !m_work.empty(); })) {
                return;
            }
            work = std::move(m_work.front());
            m_work.pop_front();
        }
        // Runs unlocked so the work can post more.
        work();
    }
}

} // namespace halvorin
