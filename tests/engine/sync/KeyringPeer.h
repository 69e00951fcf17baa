#pragma once

#include "platform/ChildProcess.h"
#include "support/TemporaryFolder.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvorin::testsupport {

// A private session bus that knows no activatable services, so nothing starts on it unasked. Stopped by its pid.
class PrivateBus {
public:
    PrivateBus();
    const std::string& address() const { return m_address; }
    bool isReady() const { return m_ready; }

private:
    TemporaryFolder m_folder{"halvorin-bus"};
    std::string m_address;
    std::unique_ptr<OutputFile> m_log;
    std::unique_ptr<ChildProcess> m_daemon;
    bool m_ready = false;
};

// GNOME Keyring on a private bus, its login keyring created and unlocked with a non-empty password, its files in a
// folder of its own. Stopped by its pid when the object ends.
class KeyringDaemon {
public:
    explicit KeyringDaemon(const PrivateBus& bus);
    bool isReady() const { return m_ready; }
    const std::filesystem::path& dataFolder() const { return m_data; }

    // Locks the login keyring, as the screen locker would.
    bool lockLoginKeyring() const;
    // The public properties (attributes, label) of every item in the login keyring, as dbus-send prints them.
    std::string itemProperties() const;

private:
    int busCall(const std::string& arguments) const;

    std::string m_busAddress;
    TemporaryFolder m_folder{"halvorin-keyring"};
    std::filesystem::path m_data;
    std::unique_ptr<OutputFile> m_log;
    std::unique_ptr<ChildProcess> m_daemon;
    bool m_ready = false;
};

// Points the session bus variable at an address, or removes it, for the object's life.
class ScopedVariable {
public:
    ScopedVariable(const char* name, std::optional<std::string> value);
    ~ScopedVariable();
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* m_name;
    std::optional<std::string> m_previous;
};

} // namespace halvorin::testsupport
