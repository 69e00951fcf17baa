/*
 * Watches the system and session message buses on a dedicated thread and turns wake-from-sleep,
 * screen-saver deactivation and NetworkManager connectivity signals into HostEvents for the
 * handler. start() stores the handler in Watch and launches the thread once. The thread connects
 * to each bus, subscribes, reads the current network state, and then runs its loop until the
 * destructor queues a quit. Every connection, subscription and call is made and released on that
 * thread, under the thread's own main context.
 */
#include "platform/DBusHostEventSource.h"

#include "platform/DBusSupport.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace halvorin {

namespace {

// Limits each synchronous call on the watch thread, so a service that does not answer delays
// startup by at most five seconds per call.
constexpr int kCallTimeoutMilliseconds = 5000;

constexpr const char* kLogindName = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";
constexpr const char* kScreenSaverInterface = "org.freedesktop.ScreenSaver";
constexpr const char* kNetworkManagerName = "org.freedesktop.NetworkManager";
constexpr const char* kNetworkManagerPath = "/org/freedesktop/NetworkManager";

// Holds the connection next to the id, so each subscription is removed on its own connection
// before that connection is closed.
struct Subscription {
    GDBusConnection* connection;
    guint id;
};

} // namespace

// Everything below runs on the watch thread, except the constructor, start() and the destructor, which only touch
// what the thread does not: the context, the loop and the thread itself.
struct DBusHostEventSource::Watch {
    DBusAddresses addresses;
    // Built in member initialisers, so the context and loop exist before start() and stay valid
    // for the destructor even when the thread never ran.
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    // Cancels a connection or call still under way when the source goes.
    GCancellable* cancellable = g_cancellable_new();
    std::once_flag started;
    std::thread thread;
    Handler handler;

    dbus::ObjectPtr<GDBusConnection> systemBus;
    dbus::ObjectPtr<GDBusConnection> sessionBus;
    std::vector<Subscription> subscriptions;
    // Empty until a state is first seen. Repeated states are dropped, so a connected state is
    // delivered once for each change.
    std::optional<std::uint32_t> lastNetworkState;

    explicit Watch(DBusAddresses busAddresses)
        : addresses(std::move(busAddresses)) {}

    ~Watch() {
        if (thread.joinable()) {
            // Cancelling first makes a connect or synchronous call that the thread is blocked in
            // return early, so the thread reaches its loop and dispatches the quit source.
            g_cancellable_cancel(cancellable);
            // Quitting through the context also works when the loop has not begun to run yet.
            GSource* quit = g_idle_source_new();
            g_source_set_priority(quit, G_PRIORITY_HIGH);
            g_source_set_callback(
                quit,
                [](gpointer data) -> gboolean {
                    g_main_loop_quit(static_cast<GMainLoop*>(data));
                    return G_SOURCE_REMOVE;
                },
                loop, nullptr);
            g_source_attach(quit, context);
            g_source_unref(quit);
            // The join must come before the loop and context are freed, because the thread uses
            // both until run() returns.
            thread.join();
        }
        g_object_unref(cancellable);
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }

    void run() {
        // Made the thread default so that connections and signal callbacks created here dispatch
        // on this context and not on the global one.
        g_main_context_push_thread_default(context);
        // The session bus first: the network state read at the end then also proves every subscription is in place.
        watchSessionBus();
        watchSystemBus();
        g_main_loop_run(loop);
        // Subscriptions carry `this` as user data. Removing them before the connections close
        // means no callback reaches the Watch after the thread ends.
        for (const Subscription& subscription : subscriptions) {
            g_dbus_connection_signal_unsubscribe(subscription.connection, subscription.id);
        }
        subscriptions.clear();
        dbus::closeConnection(sessionBus);
        dbus::closeConnection(systemBus);
        // Let the context drop what the connections left queued for it before the thread leaves it.
        while (g_main_context_iteration(context, FALSE)) {
        }
        g_main_context_pop_thread_default(context);
    }

    void subscribe(GDBusConnection* connection, const char* sender, const char* interface, const char* member,
                   const char* path, GDBusSignalCallback callback) {
        const guint id = g_dbus_connection_signal_subscribe(connection, sender, interface, member, path, nullptr,
                                                            G_DBUS_SIGNAL_FLAGS_NONE, callback, this, nullptr);
        subscriptions.push_back({connection, id});
    }

    void watchSessionBus() {
        if (!addresses.session || !(sessionBus = dbus::connectToBus(*addresses.session, cancellable))) {
            return;
        }
        subscribe(sessionBus.get(), nullptr, kScreenSaverInterface, "ActiveChanged", nullptr, &Watch::onScreenSaver);
        // A round trip: the bus has seen the match rule once the answer is here.
        dbus::VariantPtr answer(g_dbus_connection_call_sync(
            sessionBus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId", nullptr,
            nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMilliseconds, cancellable, nullptr));
    }

    void watchSystemBus() {
        if (!addresses.system || !(systemBus = dbus::connectToBus(*addresses.system, cancellable))) {
            return;
        }
        // The sender and path filters limit each signal to logind's manager object and to
        // NetworkManager's object.
        subscribe(systemBus.get(), kLogindName, kLogindManager, "PrepareForSleep", kLogindPath, &Watch::onSleep);
        subscribe(systemBus.get(), kNetworkManagerName, kNetworkManagerName, "StateChanged", kNetworkManagerPath,
                  &Watch::onNetworkStateChanged);
        // The state is read after subscribing, so a change made during startup still arrives as a
        // signal. A state that is already connected delivers networkConnected once.
        readNetworkState();
    }

    void readNetworkState() {
        // Never starts NetworkManager when it is not running already.
        dbus::VariantPtr answer(g_dbus_connection_call_sync(
            systemBus.get(), kNetworkManagerName, kNetworkManagerPath, "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", kNetworkManagerName, "State"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
            kCallTimeoutMilliseconds, cancellable, nullptr));
        // A failed or cancelled call gives null. So does a call made when NetworkManager is not
        // running, because auto-start is off. In each case lastNetworkState stays empty.
        if (!answer) {
            return;
        }
        GVariant* boxed = nullptr;
        g_variant_get(answer.get(), "(v)", &boxed);
        dbus::VariantPtr value(boxed);
        if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_UINT32)) {
            networkState(g_variant_get_uint32(value.get()));
        }
    }

    void networkState(std::uint32_t state) {
        // Example: states 70 and then 70 deliver one event. States 70, 20, 60 deliver two, because
        // 20 is not a connected state but still updates lastNetworkState.
        if (lastNetworkState == state) {
            return;
        }
        lastNetworkState = state;
        if (isConnectedNetworkState(state)) {
            deliver(HostEvent::networkConnected);
        }
    }

    void deliver(HostEvent event) const {
        if (handler) {
            handler(event);
        }
    }

    // Gives nothing for any shape other than a single boolean. The callers' `== false` therefore
    // ignores malformed signals as well as true ones.
    static std::optional<bool> booleanArgument(GVariant* parameters) {
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) {
            return std::nullopt;
        }
        gboolean value = FALSE;
        g_variant_get(parameters, "(b)", &value);
        return value != FALSE;
    }

    static void onSleep(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                        gpointer self) {
        // Only false, the return from sleep, is delivered. True, sent before the system goes to
        // sleep, is dropped.
        if (booleanArgument(parameters) == false) {
            static_cast<Watch*>(self)->deliver(HostEvent::systemWake);
        }
    }

    static void onScreenSaver(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                              GVariant* parameters, gpointer self) {
        if (booleanArgument(parameters) == false) {
            static_cast<Watch*>(self)->deliver(HostEvent::screenWake);
        }
    }

    static void onNetworkStateChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                      GVariant* parameters, gpointer self) {
        if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(u)"))) {
            std::uint32_t state = 0;
            g_variant_get(parameters, "(u)", &state);
            static_cast<Watch*>(self)->networkState(state);
        }
    }
};

DBusHostEventSource::DBusHostEventSource(DBusAddresses addresses)
    : m_watch(std::make_unique<Watch>(std::move(addresses))) {}

// Defaulted here, where Watch is a complete type. Destroying Watch stops the loop and joins the
// thread.
DBusHostEventSource::~DBusHostEventSource() = default;

void DBusHostEventSource::start(Handler handler) {
    Watch& watch = *m_watch;
    // call_once makes every later start() do nothing, and that call's handler is dropped. The
    // handler is moved in before the thread starts, so run() always sees it.
    std::call_once(watch.started, [&watch, &handler] {
        watch.handler = std::move(handler);
        watch.thread = std::thread([&watch] { watch.run(); });
    });
}

// Only exactly 50, 60 and 70 count. Any other value, including one that falls between them, counts
// as not connected.
bool DBusHostEventSource::isConnectedNetworkState(unsigned state) {
    // NM_STATE_CONNECTED_LOCAL, NM_STATE_CONNECTED_SITE, NM_STATE_CONNECTED_GLOBAL.
    return state == 50 || state == 60 || state == 70;
}

} // namespace halvorin
