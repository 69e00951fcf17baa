#pragma once

// GDBus helpers shared by this folder's Linux layers. It includes gio, so only .cpp files of this folder include it;
// the layers' own headers stay free of GLib.

#include <gio/gio.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace halvorin::dbus {

struct ObjectUnref {
    void operator()(gpointer object) const {
        if (object != nullptr) {
            g_object_unref(object);
        }
    }
};
template <typename T> using ObjectPtr = std::unique_ptr<T, ObjectUnref>;

struct VariantUnref {
    void operator()(GVariant* value) const {
        if (value != nullptr) {
            g_variant_unref(value);
        }
    }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

struct ErrorFree {
    void operator()(GError* error) const {
        if (error != nullptr) {
            g_error_free(error);
        }
    }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// Connects to the message bus at `address` (a D-Bus address such as "unix:path=/run/dbus/system_bus_socket");
// none when it cannot be reached or `cancellable` is cancelled. The connection never ends the process when the bus
// goes away.
ObjectPtr<GDBusConnection> connectToBus(const std::string& address, GCancellable* cancellable = nullptr);

// The same, giving up when the bus has not answered within `limit`. Runs on a private main context of the calling
// thread, so it may be called from any thread.
ObjectPtr<GDBusConnection> connectToBus(const std::string& address, std::chrono::milliseconds limit);

// Closes the connection's socket now rather than whenever its last reference goes.
void closeConnection(ObjectPtr<GDBusConnection>& connection);

} // namespace halvorin::dbus
