/*
 * Helpers that give D-Bus tests buses of their own. A private dbus-daemon is started from a
 * generated configuration file, a listening socket never answers, a python3-dbusmock server is run
 * against given bus addresses, and a client connection drives the mocks. Each child process writes
 * its output to a log file in the test folder, and each object stops its process when it ends.
 * BusClient wraps synchronous GDBus calls and throws `std::runtime_error` when a call gets no
 * answer.
 */
#include "PrivateBus.h"

#include "support/TemporaryFolder.h"
#include "support/WaitUntil.h"

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <system_error>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace halvorin::testsupport {

namespace {

namespace fs = std::filesystem;

// The daemon listens only on the given Unix socket, accepts EXTERNAL authentication, and allows
// any client to own any name, send to any destination and eavesdrop. No service directories are
// listed, so names are never activated.
std::string busConfiguration(const fs::path& socket) {
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <listen>unix:path=" +
           socket.string() +
           "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
}

// Connects as a client and says Hello to the bus. Any error is discarded, and failure shows only
// as a null result, which callers check.
GDBusConnection* connect(const std::string& address) {
    const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GError* error = nullptr;
    GDBusConnection* connection =
        g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &error);
    if (error != nullptr) {
        g_error_free(error);
    }
    return connection;
}

void stop(ChildProcess& child, const OutputFile& output) {
    child.terminate();
    // Gives the process up to 5 seconds to exit after it is asked to terminate.
    child.wait(std::chrono::steady_clock::now() + std::chrono::seconds(5), output, std::nullopt);
}

} // namespace

PrivateBus::PrivateBus(const fs::path& folder, const std::string& name) {
    const fs::path socket = folder / (name + ".socket");
    const fs::path configuration = folder / (name + ".conf");
    writeFile(configuration, busConfiguration(socket));
    m_address = "unix:path=" + socket.string();
    m_output = std::make_unique<OutputFile>((folder / (name + ".log")).string());
    // `--nofork` keeps the daemon in the child itself, so the process stopped in the destructor is
    // the daemon and not a parent that has already exited. The log file is created first because
    // the child process is handed a reference to it.
    m_daemon = std::make_unique<ChildProcess>(
        "/usr/bin/dbus-daemon", std::vector<std::string>{"--config-file=" + configuration.string(), "--nofork"},
        *m_output);
    // The daemon is ready once a full connection succeeds. Each probe connection is closed and
    // released so that probes do not pile up as clients.
    const bool listening = waitUntil([this] {
        GDBusConnection* connection = connect(m_address);
        if (connection == nullptr) {
            return false;
        }
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
        return true;
    });
    if (!listening) {
        // Includes up to 4096 of the daemon's logged output to show why it did not start.
        throw std::runtime_error("the private bus did not start: " + m_output->read(4096));
    }
}

PrivateBus::~PrivateBus() {
    stop(*m_daemon, *m_output);
}

SilentSocket::SilentSocket(const fs::path& folder) {
    const std::string path = (folder / "silent.socket").string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof(address.sun_path) - 1);
    // The socket is bound and listened on but never accepted from. Clients therefore connect into
    // the backlog of 8 and then wait for replies that never come.
    m_descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_descriptor < 0 || ::bind(m_descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(m_descriptor, 8) != 0) {
        // `errno` is saved before `close`, which may change it, so the thrown error names the step
        // that failed.
        const int error = errno;
        if (m_descriptor >= 0) {
            ::close(m_descriptor);
        }
        throw std::system_error(error, std::generic_category(), path);
    }
    m_address = "unix:path=" + path;
}

SilentSocket::~SilentSocket() {
    ::close(m_descriptor);
}

DBusMock::DBusMock(const fs::path& folder, const std::string& name, const std::string& systemBus,
                   const std::string& sessionBus, const std::vector<std::string>& arguments) {
    // `/usr/bin/env` sets the two bus address variables for the python process only, so dbusmock
    // treats the private buses as the machine's buses.
    std::vector<std::string> command{"DBUS_SYSTEM_BUS_ADDRESS=" + systemBus, "DBUS_SESSION_BUS_ADDRESS=" + sessionBus,
                                     "/usr/bin/python3", "-m", "dbusmock"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    m_output = std::make_unique<OutputFile>((folder / (name + ".log")).string());
    // Returns without waiting for the mock to take its name; `waitForOwner` is the way to wait for
    // that.
    m_server = std::make_unique<ChildProcess>("/usr/bin/env", command, *m_output);
}

DBusMock::~DBusMock() {
    stop(*m_server, *m_output);
}

BusClient::BusClient(const std::string& address)
    : m_connection(connect(address)) {
    if (m_connection == nullptr) {
        throw std::runtime_error("cannot connect to " + address);
    }
}

BusClient::~BusClient() {
    g_dbus_connection_close_sync(m_connection, nullptr, nullptr);
    g_object_unref(m_connection);
}

bool BusClient::hasOwner(const std::string& name) const {
    // Asks the bus driver itself; the floating tuple passed in is consumed by the call.
    GVariant* answer = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                            g_variant_new("(s)", name.c_str()));
    gboolean owned = FALSE;
    g_variant_get(answer, "(b)", &owned);
    g_variant_unref(answer);
    return owned != FALSE;
}

void BusClient::waitForOwner(const std::string& name) const {
    if (!waitUntil([&] { return hasOwner(name); })) {
        throw std::runtime_error(name + " did not appear on the bus");
    }
}

GVariant* BusClient::call(const std::string& name, const std::string& path, const std::string& interface,
                          const std::string& method, GVariant* arguments) const {
    GError* error = nullptr;
    GVariant* answer =
        g_dbus_connection_call_sync(m_connection, name.c_str(), path.c_str(), interface.c_str(), method.c_str(),
                                    arguments, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, nullptr, &error);
    if (answer == nullptr) {
        // The message is copied before the error is freed.
        const std::string message = error != nullptr ? error->message : "no answer";
        if (error != nullptr) {
            g_error_free(error);
        }
        throw std::runtime_error(method + ": " + message);
    }
    return answer;
}

void BusClient::emitSignal(const std::string& name, const std::string& path, const std::string& interface,
                           const std::string& member, const std::string& signature,
                           const std::vector<GVariant*>& arguments) const {
    GVariantBuilder values;
    g_variant_builder_init(&values, G_VARIANT_TYPE("av"));
    for (GVariant* argument : arguments) {
        // Each argument is boxed as a variant, since the `EmitSignal` method of dbusmock's
        // `org.freedesktop.DBus.Mock` interface takes its values as `av` alongside the signal's
        // signature.
        g_variant_builder_add(&values, "v", argument);
    }
    GVariant* answer = call(name, path, "org.freedesktop.DBus.Mock", "EmitSignal",
                            g_variant_new("(sssav)", interface.c_str(), member.c_str(), signature.c_str(), &values));
    g_variant_unref(answer);
}

} // namespace halvorin::testsupport
