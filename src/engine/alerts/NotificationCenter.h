#pragma once

#include <string>

namespace halvorin {

// One local notification: shown at once, with the default sound.
struct NotificationRequest {
    std::string identifier; // the alert event id
    std::string title;
    std::string body; // plain text; the center escapes it where the desktop reads markup

    friend bool operator==(const NotificationRequest&, const NotificationRequest&) = default;
};

// The desktop's notification service. Thread-safe; every call is bounded in time and never throws.
class NotificationCenter {
public:
    virtual ~NotificationCenter() = default;
    // Whether notifications may be shown: true when a notification server answers.
    virtual bool requestAuthorization() = 0;
    // Shows one notification, replacing none. Returns whether the server accepted it.
    virtual bool add(const NotificationRequest& request) = 0;
};

} // namespace halvorin
