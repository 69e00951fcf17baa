#include "platform/DBusSupport.h"

namespace halvorin::dbus {

ObjectPtr<GDBusConnection> connectToBus(const std::string& address, GCancellable* cancellable) {
    GError* error = nullptr;
    const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GDBusConnection* connection =
        g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, cancellable, &error);
    ErrorPtr owned(error);
    if (connection == nullptr) {
        return nullptr;
    }
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    return ObjectPtr<GDBusConnection>(connection);
}

void closeConnection(ObjectPtr<GDBusConnection>& connection) {
    if (connection) {
        g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
        connection.reset();
    }
}

} // namespace halvorin::dbus
