#pragma once

#include "alerts/NotificationCenter.h"

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

typedef struct _GDBusConnection GDBusConnection;

namespace halvorin {

// Notifications through org.freedesktop.Notifications on the session bus. The connection is opened on first use
// and opened again after it closed; no main loop is needed.
class FreedesktopNotificationCenter final : public NotificationCenter {
public:
    static constexpr int kDefaultTimeoutMilliseconds = 5000;
    static constexpr const char* kApplicationName = "Halvorin";
    // The freedesktop sound theme's name for the desktop's default alert sound.
    static constexpr const char* kDefaultSoundName = "message-new-instant";

    // No address means the session bus the environment names. Every call waits at most `timeoutMilliseconds`.
    explicit FreedesktopNotificationCenter(std::optional<std::string> busAddress = std::nullopt,
                                           int timeoutMilliseconds = kDefaultTimeoutMilliseconds);
    ~FreedesktopNotificationCenter() override;
    FreedesktopNotificationCenter(const FreedesktopNotificationCenter&) = delete;
    FreedesktopNotificationCenter& operator=(const FreedesktopNotificationCenter&) = delete;

    // Asks the server for its information (GetServerInformation).
    bool requestAuthorization() override;
    // Notify with replaces_id 0, no actions and the default sound hint; the body's markup characters are escaped.
    bool add(const NotificationRequest& request) override;

    // The body as sent: "&", "<" and ">" as entities, after repairing to valid UTF-8.
    static std::string escapedBody(std::string_view body);

private:
    // A new reference to an open connection, or null when the bus cannot be reached.
    GDBusConnection* connection();

    const std::optional<std::string> m_busAddress;
    const int m_timeoutMilliseconds;
    std::mutex m_mutex;
    GDBusConnection* m_connection = nullptr;
};

} // namespace halvorin
