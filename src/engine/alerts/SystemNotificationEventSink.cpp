/*
 * Posts queued requests to the NotificationCenter one at a time on a single worker thread. send
 * only appends under the lock and wakes that thread.
 */
#include "alerts/SystemNotificationEventSink.h"

namespace halvorin {

SystemNotificationEventSink::SystemNotificationEventSink(std::shared_ptr<NotificationCenter> center)
    : m_center(std::move(center))
    , m_worker([this](std::stop_token stop) { run(stop); }) {}

SystemNotificationEventSink::~SystemNotificationEventSink() {
    m_worker.request_stop();
    m_worker.join();
}

void SystemNotificationEventSink::send(const CloudAlertEvent& event) {
    {
        const std::lock_guard lock(m_mutex);
        m_queue.push_back(NotificationRequest{event.eventID, event.title, event.body});
    }
    m_wake.notify_one();
}

void SystemNotificationEventSink::run(std::stop_token stop) {
    while (true) {
        NotificationRequest request;
        {
            std::unique_lock lock(m_mutex);
            // Once stop is requested this returns the predicate, which is false only when the
            // queue is empty. Requests still queued are therefore posted before the worker exits.
            if (!m_wake.wait(lock, stop, [this] { return !m_queue.empty(); })) {
                return;
            }
            request = std::move(m_queue.front());
            m_queue.pop_front();
        }
        if (m_center) {
            m_center->add(request);
        }
    }
}

} // namespace halvorin
