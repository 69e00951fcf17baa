/*
 * Puts another sink behind an on/off switch that is read and written under a mutex.
 */
#include "alerts/NotificationEventSink.h"

namespace halvorin {

ConditionalNotificationEventSink::ConditionalNotificationEventSink(bool isEnabled,
                                                                   std::shared_ptr<NotificationEventSink> downstream)
    : m_downstream(std::move(downstream))
    , m_isEnabled(isEnabled) {}

void ConditionalNotificationEventSink::setEnabled(bool isEnabled) {
    const std::lock_guard lock(m_mutex);
    m_isEnabled = isEnabled;
}

bool ConditionalNotificationEventSink::isEnabled() const {
    const std::lock_guard lock(m_mutex);
    return m_isEnabled;
}

void ConditionalNotificationEventSink::send(const CloudAlertEvent& event) {
    // The lock is released before forwarding, so a slow downstream send never blocks setEnabled. A
    // null downstream drops every event.
    if (isEnabled() && m_downstream) {
        m_downstream->send(event);
    }
}

} // namespace halvorin
