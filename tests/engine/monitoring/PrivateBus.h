#pragma once

#include "platform/ChildProcess.h"

#include <gio/gio.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvorin::testsupport {

// A dbus-daemon of the test's own, listening on a socket in `folder`, with no service activation. It is stopped by
// its pid when the object ends, whatever the test's outcome.
class PrivateBus {
public:
    PrivateBus(const std::filesystem::path& folder, const std::string& name);
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& address() const { return m_address; }

private:
    std::string m_address;
    std::unique_ptr<OutputFile> m_output;
    std::unique_ptr<ChildProcess> m_daemon;
};

// A socket in `folder` that takes connections and never answers, as a hung bus would.
class SilentSocket {
public:
    explicit SilentSocket(const std::filesystem::path& folder);
    ~SilentSocket();
    SilentSocket(const SilentSocket&) = delete;
    SilentSocket& operator=(const SilentSocket&) = delete;

    const std::string& address() const { return m_address; }

private:
    int m_descriptor = -1;
    std::string m_address;
};

// A python3-dbusmock server, stopped by its pid when the object ends. `arguments` follow "-m dbusmock"; the server
// sees `systemBus` and `sessionBus` as the machine's buses.
class DBusMock {
public:
    DBusMock(const std::filesystem::path& folder, const std::string& name, const std::string& systemBus,
             const std::string& sessionBus, const std::vector<std::string>& arguments);
    ~DBusMock();
    DBusMock(const DBusMock&) = delete;
    DBusMock& operator=(const DBusMock&) = delete;

private:
    std::unique_ptr<OutputFile> m_output;
    std::unique_ptr<ChildProcess> m_server;
};

// The test's own connection to a private bus, for driving the mocks and asking them what they hold.
class BusClient {
public:
    explicit BusClient(const std::string& address);
    ~BusClient();
    BusClient(const BusClient&) = delete;
    BusClient& operator=(const BusClient&) = delete;

    bool hasOwner(const std::string& name) const;
    // Waits until `name` is owned; throws std::runtime_error when it is not within the limit.
    void waitForOwner(const std::string& name) const;
    // Calls a method and returns its answer (owned by the caller); throws std::runtime_error on an error answer.
    // `arguments` is consumed when floating.
    GVariant* call(const std::string& name, const std::string& path, const std::string& interface,
                   const std::string& method, GVariant* arguments) const;
    // Has the mock object at `path` emit a signal; `arguments` are consumed when floating.
    void emitSignal(const std::string& name, const std::string& path, const std::string& interface,
                    const std::string& member, const std::string& signature,
                    const std::vector<GVariant*>& arguments) const;

private:
    GDBusConnection* m_connection = nullptr;
};

} // namespace halvorin::testsupport
