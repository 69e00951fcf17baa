#pragma once

#include "alerts/NotificationCenter.h"
#include "alerts/NotificationEventSink.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace halvorin {

// Posts each event as one local notification (identifier = event id). Posting runs on the sink's own serial queue,
// so a send returns at once and a slow or absent notification server never holds up the caller; notifications
// leave in the order they were sent. A refused or failed post is dropped silently.
class SystemNotificationEventSink final : public NotificationEventSink {
public:
    explicit SystemNotificationEventSink(std::shared_ptr<NotificationCenter> center);
    // Finishes the post in flight; events still queued are dropped.
    ~SystemNotificationEventSink() override;
    SystemNotificationEventSink(const SystemNotificationEventSink&) = delete;
    SystemNotificationEventSink& operator=(const SystemNotificationEventSink&) = delete;

    void send(const CloudAlertEvent& event) override;

private:
    void run(std::stop_token stop);

    const std::shared_ptr<NotificationCenter> m_center;
    std::mutex m_mutex;
    std::condition_variable_any m_wake;
    std::deque<NotificationRequest> m_queue;
    std::jthread m_worker; // last: starts after the fields it reads
};

} // namespace halvorin
