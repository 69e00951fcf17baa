/*
 * Takes a logind idle inhibitor lock over the system bus and keeps it as an owned file descriptor.
 * Each request opens its own bus connection within the time limit and calls Inhibit, asking for
 * the reply's descriptor list. It then closes the connection and wraps the returned descriptor in
 * a hold whose destructor closes it.
 */
#include "platform/LogindIdleSleepInhibitor.h"

#include "platform/DBusSupport.h"

#include <gio/gunixfdlist.h>

#include <utility>

#include <unistd.h>

namespace halvorin {

namespace {

class DescriptorHold final : public IdleSleepHold {
public:
    explicit DescriptorHold(int descriptor)
        : m_descriptor(descriptor) {}
    // Closing the descriptor is what releases the lock; because the hold cannot be copied, the
    // descriptor is closed exactly once.
    ~DescriptorHold() override { ::close(m_descriptor); }
    DescriptorHold(const DescriptorHold&) = delete;
    DescriptorHold& operator=(const DescriptorHold&) = delete;

private:
    int m_descriptor;
};

} // namespace

LogindIdleSleepInhibitor::LogindIdleSleepInhibitor(std::optional<std::string> systemBusAddress,
                                                   std::chrono::milliseconds callTimeout)
    : m_address(std::move(systemBusAddress))
    , m_timeout(callTimeout) {}

std::unique_ptr<IdleSleepHold> LogindIdleSleepInhibitor::holdOffIdleSleep(const std::string& who,
                                                                          const std::string& why) {
    if (!m_address) {
        return nullptr;
    }
    dbus::ObjectPtr<GDBusConnection> bus = dbus::connectToBus(*m_address, m_timeout);
    if (!bus) {
        return nullptr;
    }
    GUnixFDList* received = nullptr;
    // NO_AUTO_START keeps the call from starting logind when it is not running. The timeout bounds
    // the call just as it bounded the connect.
    dbus::VariantPtr answer(g_dbus_connection_call_with_unix_fd_list_sync(
        bus.get(), "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
        g_variant_new("(ssss)", "idle", who.c_str(), why.c_str(), "block"), G_VARIANT_TYPE("(h)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<gint>(m_timeout.count()), nullptr, &received, nullptr, nullptr));
    dbus::ObjectPtr<GUnixFDList> descriptors(received);
    // The lock rests on the descriptor, not on the connection, so the bus is closed before the
    // reply is examined.
    dbus::closeConnection(bus);
    if (!answer || !descriptors) {
        return nullptr;
    }
    gint32 index = -1;
    g_variant_get(answer.get(), "(h)", &index);
    // The list keeps its own copy; this one (close-on-exec) is the hold.
    const int descriptor = g_unix_fd_list_get(descriptors.get(), index, nullptr);
    if (descriptor < 0) {
        return nullptr;
    }
    return std::make_unique<DescriptorHold>(descriptor);
}

} // namespace halvorin
