/*
 * Opens GDBus connections to a message bus by address, either blocking until the handshake ends or
 * bounded by a time limit, and closes them on demand. The timed variant runs the same asynchronous
 * connect on a private main context that it pushes for the calling thread. A timeout source on
 * that context cancels the attempt. Both variants return an owning pointer that is empty on
 * failure.
 */
#include "platform/DBusSupport.h"

namespace halvorin::dbus {

ObjectPtr<GDBusConnection> connectToBus(const std::string& address, GCancellable* cancellable) {
    GError* error = nullptr;
    const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GDBusConnection* connection =
        g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, cancellable, &error);
    // The error is taken only so it gets freed; callers learn of a failure from the empty pointer
    // alone.
    ErrorPtr owned(error);
    if (connection == nullptr) {
        return nullptr;
    }
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    return ObjectPtr<GDBusConnection>(connection);
}

ObjectPtr<GDBusConnection> connectToBus(const std::string& address, std::chrono::milliseconds limit) {
    struct Attempt {
        GDBusConnection* connection = nullptr;
        bool finished = false;
    } attempt;
    GMainContext* context = g_main_context_new();
    // Pushed as the thread's default context so that the asynchronous connect below dispatches its
    // completion here, not on another thread's loop.
    g_main_context_push_thread_default(context);
    GCancellable* cancellable = g_cancellable_new();
    GSource* timeout = g_timeout_source_new(static_cast<guint>(limit.count()));
    g_source_set_callback(
        timeout,
        [](gpointer data) -> gboolean {
            g_cancellable_cancel(static_cast<GCancellable*>(data));
            return G_SOURCE_REMOVE;
        },
        cancellable, nullptr);
    g_source_attach(timeout, context);
    const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    // A cancelled attempt still finishes through the callback, so the loop below always ends.
    g_dbus_connection_new_for_address(
        address.c_str(), flags, nullptr, cancellable,
        [](GObject*, GAsyncResult* result, gpointer data) {
            auto* state = static_cast<Attempt*>(data);
            GError* error = nullptr;
            state->connection = g_dbus_connection_new_for_address_finish(result, &error);
            ErrorPtr owned(error);
            state->finished = true;
        },
        &attempt);
    // Each iteration blocks until a source on the private context is ready. `attempt` stays on
    // this stack frame until the callback has set finished, so the callback never writes to a dead
    // frame.
    while (!attempt.finished) {
        g_main_context_iteration(context, TRUE);
    }
    // Destroying the timeout keeps it from cancelling the cancellable that is unreffed just after.
    // The context is popped before its last reference is dropped.
    g_source_destroy(timeout);
    g_source_unref(timeout);
    g_object_unref(cancellable);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    if (attempt.connection != nullptr) {
        g_dbus_connection_set_exit_on_close(attempt.connection, FALSE);
    }
    return ObjectPtr<GDBusConnection>(attempt.connection);
}

void closeConnection(ObjectPtr<GDBusConnection>& connection) {
    if (connection) {
        g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
        connection.reset();
    }
}

} // namespace halvorin::dbus
