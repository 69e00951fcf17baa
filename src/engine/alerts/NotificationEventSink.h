#pragma once

#include "core/CloudMetricRecords.h"

#include <memory>
#include <mutex>

namespace halvorin {

// Where fired alert events go to become local notifications. Storing and syncing the event is the evaluators'
// business and happens before; a sink only shows it, or drops it. Implementations are thread-safe and never throw.
class NotificationEventSink {
public:
    virtual ~NotificationEventSink() = default;
    virtual void send(const CloudAlertEvent& event) = 0;
};

// The user's notification switch in front of another sink. While off, events are dropped and never replayed.
class ConditionalNotificationEventSink final : public NotificationEventSink {
public:
    ConditionalNotificationEventSink(bool isEnabled, std::shared_ptr<NotificationEventSink> downstream);

    void setEnabled(bool isEnabled);
    bool isEnabled() const;
    // Hands the event on while switched on. A send that races with a switch may see either value.
    void send(const CloudAlertEvent& event) override;

private:
    const std::shared_ptr<NotificationEventSink> m_downstream;
    mutable std::mutex m_mutex;
    bool m_isEnabled;
};

} // namespace halvorin
