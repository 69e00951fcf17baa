/*
 * Stores a paired hub's credentials as a JSON secret in the freedesktop Secret Service through
 * libsecret, keyed by "service" and "account" attributes. Each public operation takes the store's
 * mutex and opens a new SecretSession, which checks for a session bus, connects, and opens the
 * service on a private main context. It then searches for matching items: load reads the first,
 * save rewrites every match or creates one in the default collection, and clear deletes every
 * match. Secret Service and decoding failures surface as FirebaseSyncError::keychain with a status
 * code and no D-Bus text.
 */
#include "sync/FirebaseKeychainCredentialStore.h"

#include "core/Json.h"
#include "sync/FirebaseSyncError.h"

#include <libsecret/secret.h>

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace halvorin {

namespace {

constexpr const char* kContentType = "application/json";
constexpr const char* kLabel = "Halvorin paired hub";

template <typename T> struct GObjectRelease {
    void operator()(T* object) const { g_object_unref(object); }
};
template <typename T> using GObjectPtr = std::unique_ptr<T, GObjectRelease<T>>;

struct ErrorRelease {
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorRelease>;

// Every failure of the Secret Service goes through here: the text of a D-Bus error is never shown, only a status.
[[noreturn]] void fail(GError* raw, std::int32_t fallback = FirebaseKeychainCredentialStore::kStatusFailed) {
    // Takes ownership of the GError so it is freed during unwinding. A null error falls through to
    // the caller's fallback status.
    const ErrorPtr error(raw);
    // A locked collection or item maps to kStatusLocked, any D-Bus error to kStatusNotAvailable,
    // and everything else to the fallback.
    if (error && g_error_matches(error.get(), SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) {
        throw FirebaseSyncError::keychain(FirebaseKeychainCredentialStore::kStatusLocked);
    }
    if (error && error->domain == G_DBUS_ERROR) {
        throw FirebaseSyncError::keychain(FirebaseKeychainCredentialStore::kStatusNotAvailable);
    }
    throw FirebaseSyncError::keychain(fallback);
}

const SecretSchema* credentialSchema() {
    // Built once on first use. The attribute list ends with a null-named entry, which marks its
    // end for libsecret.
    static const SecretSchema schema = [] {
        SecretSchema value{};
        value.name = FirebaseKeychainCredentialStore::kService;
        value.flags = SECRET_SCHEMA_NONE;
        value.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        value.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        value.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
        return value;
    }();
    return &schema;
}

// The session bus as the session announces it; no bus is started on the caller's behalf.
std::optional<std::string> sessionBusAddress() {
    // A set, non-empty address wins. Otherwise the socket under XDG_RUNTIME_DIR counts only when
    // that directory is an absolute path and a socket exists at "bus".
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && *address != '\0') {
        return std::string(address);
    }
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/') {
        const std::string socket = std::string(runtime) + "/bus";
        struct stat info {};
        if (::stat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
            return "unix:path=" + socket;
        }
    }
    return std::nullopt;
}

// One conversation with the Secret Service. The session bus connection is the process's shared one; it is told
// not to end the process when the bus goes away, and it is looked up afresh for each operation, so that a bus that
// went away is replaced by the current one.
class SecretSession {
public:
    SecretSession() {
        // The address serves only as a presence check; g_bus_get_sync below finds the bus on its
        // own.
        if (!sessionBusAddress()) {
            // Never let the platform start a bus of its own.
            throw FirebaseSyncError::keychain(FirebaseKeychainCredentialStore::kStatusNotAvailable);
        }
        GError* error = nullptr;
        // error stays null when the call succeeds, so the same variable is reused for opening the
        // service below.
        m_connection.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
        if (!m_connection) {
            fail(error, FirebaseKeychainCredentialStore::kStatusNotAvailable);
        }
        // With exit-on-close left at its default on the shared session connection, losing the bus
        // would terminate the whole process.
        g_dbus_connection_set_exit_on_close(m_connection.get(), FALSE);
        // A connection that is already closed cannot carry the service calls, so it is reported as
        // not available.
        if (g_dbus_connection_is_closed(m_connection.get())) {
            throw FirebaseSyncError::keychain(FirebaseKeychainCredentialStore::kStatusNotAvailable);
        }
        // SECRET_SERVICE_OPEN_SESSION sets up the transfer session that reading and writing secret
        // values need.
        m_service.reset(
            secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
        if (!m_service) {
            fail(error, FirebaseKeychainCredentialStore::kStatusNotAvailable);
        }
    }

    SecretSession(const SecretSession&) = delete;
    SecretSession& operator=(const SecretSession&) = delete;

    SecretService* service() const { return m_service.get(); }

private:
    // The session's own main context, so that nothing it leaves behind lands on another thread's loop.
    class ContextScope {
    public:
        ContextScope() { g_main_context_push_thread_default(m_context); }
        ~ContextScope() {
            // The proxies' last callbacks (their subscriptions' clean-up) wait here to be run.
            while (g_main_context_iteration(m_context, FALSE)) {
            }
            g_main_context_pop_thread_default(m_context);
            g_main_context_unref(m_context);
        }
        ContextScope(const ContextScope&) = delete;
        ContextScope& operator=(const ContextScope&) = delete;

    private:
        // The scope holds this one reference and drops it in its destructor after draining.
        GMainContext* m_context = g_main_context_new();
    };

    // Declared before the connection and service, so the context is pushed before they are created
    // and popped only after both are released. Their pending clean-up therefore runs on this
    // context.
    ContextScope m_scope;
    GObjectPtr<GDBusConnection> m_connection;
    GObjectPtr<SecretService> m_service;
};

struct HashTableRelease {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using HashTablePtr = std::unique_ptr<GHashTable, HashTableRelease>;

HashTablePtr itemAttributes(const std::string& service, const std::string& account) {
    // The table copies neither keys nor values, so the strings must outlive it. Here they are the
    // store's members, and every table is freed before its operation returns.
    HashTablePtr attributes(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(attributes.get(), const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(attributes.get(), const_cast<char*>("account"), const_cast<char*>(account.c_str()));
    return attributes;
}

// Every item of the service and account, locked ones included; nothing is unlocked on the way.
std::vector<GObjectPtr<SecretItem>> findItems(const SecretSession& session, GHashTable* attributes) {
    GError* error = nullptr;
    // SECRET_SEARCH_ALL returns every match, not only the first; secrets are loaded later, per
    // item.
    GList* found = secret_service_search_sync(session.service(), credentialSchema(), attributes, SECRET_SEARCH_ALL,
                                              nullptr, &error);
    // Failure is read from the GError, because an empty result is also a null list.
    if (error != nullptr) {
        fail(error);
    }
    std::vector<GObjectPtr<SecretItem>> items;
    for (GList* node = found; node != nullptr; node = node->next) {
        // Each list element carries a reference, adopted here; only the list cells are freed
        // below.
        items.emplace_back(static_cast<SecretItem*>(node->data));
    }
    g_list_free(found);
    return items;
}

void requireUnlocked(SecretItem* item) {
    // A locked item's secret is not read or replaced; it is refused with kStatusLocked.
    if (secret_item_get_locked(item)) {
        throw FirebaseSyncError::keychain(FirebaseKeychainCredentialStore::kStatusLocked);
    }
}

struct ValueRelease {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueRelease>;

ValuePtr secretValue(const std::string& json) {
    // The JSON bytes go in with an explicit length and the application/json content type.
    return ValuePtr(secret_value_new(json.data(), static_cast<gssize>(json.size()), kContentType));
}

void createItem(const SecretSession& session, GHashTable* attributes, SecretValue* value) {
    GError* error = nullptr;
    // A null collection with no error means there is no default collection, reported as
    // kStatusNoDefaultKeychain.
    GObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
        session.service(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error));
    if (error != nullptr) {
        fail(error);
    }
    if (!collection) {
        throw FirebaseSyncError::keychain(FirebaseKeychainCredentialStore::kStatusNoDefaultKeychain);
    }
    // A locked default collection is refused with kStatusLocked before any item is created.
    if (secret_collection_get_locked(collection.get())) {
        throw FirebaseSyncError::keychain(FirebaseKeychainCredentialStore::kStatusLocked);
    }
    // The created item is released at once; only the error matters here.
    GObjectPtr<SecretItem> item(secret_item_create_sync(collection.get(), credentialSchema(), attributes, kLabel, value,
                                                        SECRET_ITEM_CREATE_NONE, nullptr, &error));
    if (error != nullptr) {
        fail(error);
    }
}

} // namespace

std::string encodeFirebaseHubCredentials(const FirebaseHubCredentials& credentials) {
    // The key names must match the three that decodeFirebaseHubCredentials requires.
    return dumpJson(Json{{"uid", credentials.uid},
                         {"collectorID", credentials.collectorID},
                         {"refreshToken", credentials.refreshToken}});
}

FirebaseHubCredentials decodeFirebaseHubCredentials(std::string_view json) {
    // A parse failure, a non-object, or a missing or non-string field all end as kStatusDecode.
    try {
        const Json object = parseJson(json);
        json::requireObject(object);
        return FirebaseHubCredentials{json::requireString(object, "uid"), json::requireString(object, "collectorID"),
                                      json::requireString(object, "refreshToken")};
    } catch (const std::exception&) {
        // The parser's message may quote the stored text, refresh token included.
        throw FirebaseSyncError::keychain(FirebaseKeychainCredentialStore::kStatusDecode);
    }
}

FirebaseKeychainCredentialStore::FirebaseKeychainCredentialStore(std::string service, std::string account)
    : m_service(std::move(service))
    , m_account(std::move(account)) {}

std::optional<FirebaseHubCredentials> FirebaseKeychainCredentialStore::load() {
    // The mutex serializes whole operations on this store, session setup included.
    std::lock_guard lock(m_mutex);
    const SecretSession session;
    const HashTablePtr attributes = itemAttributes(m_service, m_account);
    const auto items = findItems(session, attributes.get());
    if (items.empty()) {
        return std::nullopt;
    }
    // When several items match, only the first one returned is read.
    SecretItem* item = items.front().get();
    requireUnlocked(item);
    GError* error = nullptr;
    // The secret must be loaded into the item before secret_item_get_secret can return it.
    if (!secret_item_load_secret_sync(item, nullptr, &error)) {
        fail(error);
    }
    // The returned reference is released by ValuePtr; null means the item came back without a
    // secret.
    const ValuePtr value(secret_item_get_secret(item));
    if (!value) {
        throw FirebaseSyncError::keychain(kStatusNoData);
    }
    gsize length = 0;
    // The length bounds the view, which lives only as long as value. Decoding copies the fields
    // into strings before returning.
    const gchar* bytes = secret_value_get(value.get(), &length);
    return decodeFirebaseHubCredentials(std::string_view(bytes, length));
}

void FirebaseKeychainCredentialStore::save(const FirebaseHubCredentials& credentials) {
    // Encoding touches no shared state, so it runs before the mutex is taken.
    const std::string json = encodeFirebaseHubCredentials(credentials);
    std::lock_guard lock(m_mutex);
    const SecretSession session;
    const HashTablePtr attributes = itemAttributes(m_service, m_account);
    const ValuePtr value = secretValue(json);
    const auto items = findItems(session, attributes.get());
    // With no match, one item is created in the default collection. Otherwise every match is
    // rewritten with the same value, so duplicates stay equal.
    if (items.empty()) {
        createItem(session, attributes.get(), value.get());
        return;
    }
    for (const auto& item : items) {
        // A locked match stops the loop with kStatusLocked, while matches already rewritten keep
        // the new value.
        requireUnlocked(item.get());
        GError* error = nullptr;
        if (!secret_item_set_secret_sync(item.get(), value.get(), nullptr, &error)) {
            fail(error);
        }
    }
}

void FirebaseKeychainCredentialStore::clear() {
    std::lock_guard lock(m_mutex);
    const SecretSession session;
    const HashTablePtr attributes = itemAttributes(m_service, m_account);
    // Each match is deleted, including locked ones the search returned. A failed delete throws and
    // leaves later matches in place; no match returns normally.
    for (const auto& item : findItems(session, attributes.get())) {
        GError* error = nullptr;
        if (!secret_item_delete_sync(item.get(), nullptr, &error)) {
            fail(error);
        }
    }
}

} // namespace halvorin
