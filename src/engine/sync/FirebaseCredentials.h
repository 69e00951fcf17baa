#pragma once

#include <optional>
#include <string>

namespace halvorin {

// The Firebase settings the hub reads at run time: never built in.
struct FirebaseHubConfiguration {
    std::string projectID;                 // trimmed, never empty
    std::string apiKey;                    // trimmed, never empty
    std::optional<std::string> backendURL; // an https address with a host, path kept

    friend bool operator==(const FirebaseHubConfiguration&, const FirebaseHubConfiguration&) = default;
};

// A paired hub's credentials, kept across launches. Its JSON form has the keys "uid", "collectorID" and
// "refreshToken", each a required string.
struct FirebaseHubCredentials {
    std::string uid;
    std::string collectorID;
    std::string refreshToken;

    friend bool operator==(const FirebaseHubCredentials&, const FirebaseHubCredentials&) = default;
};

// Where a paired hub's credentials persist. Thread-safe; failures throw FirebaseSyncError::keychain. A stored value
// that does not decode throws FirebaseSyncError::keychain as well, with a fixed text that never quotes the value.
class FirebaseCredentialStoring {
public:
    virtual ~FirebaseCredentialStoring() = default;
    virtual std::optional<FirebaseHubCredentials> load() = 0;
    // Replaces the stored credentials, creating the item when there is none.
    virtual void save(const FirebaseHubCredentials& credentials) = 0;
    // Removes the stored credentials; succeeds when there are none.
    virtual void clear() = 0;
};

} // namespace halvorin
