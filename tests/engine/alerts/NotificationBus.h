#pragma once

#include "platform/ChildProcess.h"

#include "support/TemporaryFolder.h"

#include <memory>
#include <optional>
#include <string>

namespace halvorin::testsupport {

// A private session bus (dbus-daemon with its own configuration, no service activation) in a temporary folder.
// While it lives, DBUS_SESSION_BUS_ADDRESS names it; the previous value comes back at its end, and the daemon is
// stopped by its pid.
class PrivateSessionBus {
public:
    PrivateSessionBus();
    ~PrivateSessionBus();
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    const std::string& address() const { return m_address; }
    const TemporaryFolder& folder() const { return m_folder; }

private:
    TemporaryFolder m_folder{"halvorin-bus"};
    std::string m_address;
    std::optional<std::string> m_previousAddress;
    std::unique_ptr<OutputFile> m_output;
    std::unique_ptr<ChildProcess> m_daemon;
};

// python3-dbusmock's notification daemon on a private bus, logging every call. Returns once it answers.
class MockNotificationServer {
public:
    explicit MockNotificationServer(const PrivateSessionBus& bus);
    ~MockNotificationServer();
    MockNotificationServer(const MockNotificationServer&) = delete;
    MockNotificationServer& operator=(const MockNotificationServer&) = delete;

    // The calls logged so far, one per line after a time stamp, such as
    // `Notify "Halvorin" 0 "" "title" "body" [] {"sound-name": "message-new-instant"} -1`.
    std::string log() const;
    // Replaces Notify with one that answers only after `seconds`.
    void stallNotify(double seconds) const;

private:
    const PrivateSessionBus& m_bus;
    std::string m_logPath;
    std::unique_ptr<OutputFile> m_output;
    std::unique_ptr<ChildProcess> m_mock;
};

} // namespace halvorin::testsupport
