/*
 * Sends desktop notifications as blocking D-Bus method calls to the org.freedesktop.Notifications
 * service. For each public call, connection() hands out a new reference to a cached bus
 * connection, opening a new one when none exists or the cached one has closed.
 * requestAuthorization() and add() each run one method through call() and then drop their
 * reference. The cached connection is shared under m_mutex, and the destructor closes and releases
 * it.
 */
#include "alerts/FreedesktopNotificationCenter.h"

#include "core/Text.h"

#include <gio/gio.h>

namespace halvorin {
namespace {

constexpr const char* kBusName = "org.freedesktop.Notifications";
constexpr const char* kObjectPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

// Runs one method call and tells whether it was answered with the expected reply type.
bool call(GDBusConnection* connection, const char* method, GVariant* parameters, const char* replyType,
          int timeoutMilliseconds) {
    // A reply of a different type than replyType also fails here. GDBus consumes a floating
    // parameters value, so the caller keeps no reference to release.
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection, kBusName, kObjectPath, kInterface, method, parameters,
                                                  G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NONE,
                                                  timeoutMilliseconds, nullptr, &error);
    if (reply == nullptr) {
        g_clear_error(&error);
        return false;
    }
    g_variant_unref(reply);
    return true;
}

} // namespace

// A timeout of zero or below falls back to the default; for example, 0 becomes 5000 ms.
FreedesktopNotificationCenter::FreedesktopNotificationCenter(std::optional<std::string> busAddress,
                                                             int timeoutMilliseconds)
    : m_busAddress(std::move(busAddress))
    , m_timeoutMilliseconds(timeoutMilliseconds > 0 ? timeoutMilliseconds : kDefaultTimeoutMilliseconds) {}

FreedesktopNotificationCenter::~FreedesktopNotificationCenter() {
    if (m_connection != nullptr) {
        g_dbus_connection_close_sync(m_connection, nullptr, nullptr);
        g_object_unref(m_connection);
    }
}

GDBusConnection* FreedesktopNotificationCenter::connection() {
    {
        // The lock covers only this check. Opening a bus below runs unlocked, so a slow bus does
        // not keep other callers waiting on the mutex.
        const std::lock_guard lock(m_mutex);
        if (m_connection != nullptr && !g_dbus_connection_is_closed(m_connection)) {
            return G_DBUS_CONNECTION(g_object_ref(m_connection));
        }
    }
    GError* error = nullptr;
    gchar* address = m_busAddress ? g_strdup(m_busAddress->c_str())
                                  : g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address == nullptr) {
        g_clear_error(&error);
        return nullptr;
    }
    const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GDBusConnection* opened = g_dbus_connection_new_for_address_sync(address, flags, nullptr, nullptr, &error);
    g_free(address);
    if (opened == nullptr) {
        g_clear_error(&error);
        return nullptr;
    }
    // Losing the bus then does not end the process; the next call sees the closed connection and
    // opens another.
    g_dbus_connection_set_exit_on_close(opened, FALSE);

    const std::lock_guard lock(m_mutex);
    // Another caller may have stored a connection while this one was opening; that one is released
    // and this one is kept.
    if (m_connection != nullptr) {
        g_object_unref(m_connection);
    }
    m_connection = opened;
    return G_DBUS_CONNECTION(g_object_ref(opened));
}

bool FreedesktopNotificationCenter::requestAuthorization() {
    GDBusConnection* bus = connection();
    if (bus == nullptr) {
        return false;
    }
    // Any server that answers with its four-string information counts as permission; the strings
    // themselves are not read.
    const bool answered = call(bus, "GetServerInformation", nullptr, "(ssss)", m_timeoutMilliseconds);
    g_object_unref(bus);
    return answered;
}

bool FreedesktopNotificationCenter::add(const NotificationRequest& request) {
    GDBusConnection* bus = connection();
    if (bus == nullptr) {
        return false;
    }
    const std::string title = repairUtf8(request.title);
    const std::string body = escapedBody(request.body);
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "sound-name", g_variant_new_string(kDefaultSoundName));
    // The arguments follow the spec's order: app name, replaces_id 0, empty icon, summary, body,
    // no actions, hints, and an expire timeout of -1 for the server's default.
    GVariant* parameters =
        g_variant_new("(susssasa{sv}i)", kApplicationName, 0U, "", title.c_str(), body.c_str(), &actions, &hints, -1);
    const bool accepted = call(bus, "Notify", parameters, "(u)", m_timeoutMilliseconds);
    g_object_unref(bus);
    return accepted;
}

std::string FreedesktopNotificationCenter::escapedBody(std::string_view body) {
    const std::string repaired = repairUtf8(body);
    std::string escaped;
    escaped.reserve(repaired.size());
    // Checking byte by byte is enough, because after repair no UTF-8 lead or continuation byte
    // equals the ASCII '&', '<' or '>'. For example, "a<b & c" becomes "a&lt;b &amp; c".
    for (char c : repaired) {
        switch (c) {
        case '&':
            escaped += "&amp;";
            break;
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

} // namespace halvorin
