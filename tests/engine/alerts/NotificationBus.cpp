/*
 * Runs a throwaway D-Bus session bus and a python3-dbusmock notification daemon for tests that
 * talk to desktop notifications. PrivateSessionBus writes a bus configuration naming a socket in
 * its temporary folder, starts dbus-daemon on it and waits for the printed address. It then points
 * DBUS_SESSION_BUS_ADDRESS at that bus until it is destroyed. MockNotificationServer needs such a
 * bus to exist first: it starts the mock with a call log in the bus's folder and polls a
 * FreedesktopNotificationCenter on the bus address until the mock answers. stallNotify opens its
 * own GIO connection and swaps the mock's Notify for a slow one.
 */
#include "NotificationBus.h"

#include "alerts/FreedesktopNotificationCenter.h"

#include "support/WaitUntil.h"

#include <gio/gio.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace halvorin::testsupport {
namespace {

// Any name may be owned and any message sent, so the mock can take the notifications name with no
// further policy; @SOCKET@ is replaced by the socket path before the file is written.
constexpr const char* kConfiguration =
    R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=@SOCKET@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

} // namespace

PrivateSessionBus::PrivateSessionBus() {
    const std::string socket = (m_folder.path() / "bus").string();
    std::string configuration = kConfiguration;
    // 8 is the length of "@SOCKET@", which occurs once in kConfiguration, so find does not return
    // npos here.
    configuration.replace(configuration.find("@SOCKET@"), 8, socket);
    writeFile(m_folder.path() / "bus.conf", configuration);
    m_address = "unix:path=" + socket;

    m_output = std::make_unique<OutputFile>((m_folder.path() / "dbus-daemon.out").string());
    m_daemon = std::make_unique<ChildProcess>(
        "/usr/bin/dbus-daemon",
        std::vector<std::string>{"--config-file=" + (m_folder.path() / "bus.conf").string(), "--nofork",
                                 "--print-address"},
        *m_output);
    // With --print-address the daemon writes its unix: address once it listens, so seeing that
    // text in the output file marks the bus as ready.
    if (!waitUntil([&] { return m_output->read(4096).find("unix:") != std::string::npos; })) {
        throw std::runtime_error("dbus-daemon did not start: " + m_output->read(4096));
    }
    // An unset variable leaves m_previousAddress empty, so the destructor unsets it again instead
    // of setting it to an empty string.
    if (const char* previous = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        m_previousAddress = previous;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", m_address.c_str(), 1);
}

PrivateSessionBus::~PrivateSessionBus() {
    if (m_previousAddress) {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", m_previousAddress->c_str(), 1);
    } else {
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    m_daemon->terminate();
}

// No bus address is passed on the mock's command line, so it relies on the
// DBUS_SESSION_BUS_ADDRESS that the PrivateSessionBus constructor has set.
MockNotificationServer::MockNotificationServer(const PrivateSessionBus& bus)
    : m_bus(bus)
    , m_logPath((bus.folder().path() / "notifications.log").string()) {
    m_output = std::make_unique<OutputFile>((bus.folder().path() / "dbusmock.out").string());
    m_mock = std::make_unique<ChildProcess>(
        "/usr/bin/python3",
        std::vector<std::string>{"-m", "dbusmock", "--template", "notification_daemon", "-l", m_logPath}, *m_output);
    // requestAuthorization only succeeds once something answers on the bus, so repeating it tells
    // when the mock has claimed its name.
    FreedesktopNotificationCenter probe(bus.address(), 1000);
    if (!waitUntil([&] { return probe.requestAuthorization(); })) {
        throw std::runtime_error("the notification mock did not answer: " + m_output->read(4096));
    }
}

MockNotificationServer::~MockNotificationServer() {
    m_mock->terminate();
}

// Reads the whole file on each call, so a later call also returns the lines an earlier one saw.
std::string MockNotificationServer::log() const {
    std::ifstream file(m_logPath);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

void MockNotificationServer::stallNotify(double seconds) const {
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        m_bus.address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection == nullptr) {
        const std::string message = error->message;
        g_clear_error(&error);
        throw std::runtime_error(message);
    }
    // dbusmock runs this Python as the body of the new Notify: it sleeps, then returns 7 as the
    // notification id. std::to_string(30.0) gives "30.000000", which Python reads as a float.
    const std::string code = "import time\ntime.sleep(" + std::to_string(seconds) + ")\nret = 7";
    // AddMethod takes the interface, the method name, Notify's in signature, its out signature and
    // the code; the 5000 ms bound applies to this call alone.
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.DBus.Mock",
        "AddMethod",
        g_variant_new("(sssss)", "org.freedesktop.Notifications", "Notify", "susssasa{sv}i", "u", code.c_str()),
        nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    // The connection is released before the reply is checked, so neither the failing nor the
    // succeeding path keeps it.
    g_object_unref(connection);
    if (reply == nullptr) {
        const std::string message = error->message;
        g_clear_error(&error);
        throw std::runtime_error(message);
    }
    g_variant_unref(reply);
}

} // namespace halvorin::testsupport
