#pragma once

#include "sync/FirebaseCredentials.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace halvorin {

// Keeps a paired hub's credentials as one item of the desktop keychain (the Secret Service on the session bus:
// GNOME Keyring, KWallet). The item is found by its "service" and "account" attributes; its secret is the
// credentials' JSON, which appears in no attribute and no label. A missing or locked keychain is an error, never a
// reason to keep the credentials anywhere else: the store raises no unlock prompt of its own.
//
// Failures throw FirebaseSyncError::keychain with one of the statuses below.
class FirebaseKeychainCredentialStore final : public FirebaseCredentialStoring {
public:
    // Fixed across versions, so that a pairing survives an update.
    static constexpr const char* kService = "app.halvorin.firebase";
    static constexpr const char* kAccount = "collector-credentials-v1";

    // No session bus, or no Secret Service on it.
    static constexpr std::int32_t kStatusNotAvailable = -25291;
    // The keychain is locked; the user has to unlock it first.
    static constexpr std::int32_t kStatusLocked = -25308;
    // The Secret Service has no default keychain to create the item in.
    static constexpr std::int32_t kStatusNoDefaultKeychain = -25294;
    // The stored secret is not the JSON of the credentials.
    static constexpr std::int32_t kStatusDecode = -26275;
    // Any other refusal of the Secret Service.
    static constexpr std::int32_t kStatusFailed = -2070;
    // The item exists but holds no secret.
    static constexpr std::int32_t kStatusNoData = 0;

    explicit FirebaseKeychainCredentialStore(std::string service = kService, std::string account = kAccount);

    std::optional<FirebaseHubCredentials> load() override;
    void save(const FirebaseHubCredentials& credentials) override;
    void clear() override;

    const std::string& service() const { return m_service; }
    const std::string& account() const { return m_account; }

private:
    const std::string m_service;
    const std::string m_account;
    // One keychain operation at a time: a save and a load never interleave.
    std::mutex m_mutex;
};

// The credentials' JSON, and back. Reading fails with FirebaseSyncError::keychain(kStatusDecode), whose text
// never quotes the input (it may hold a token).
std::string encodeFirebaseHubCredentials(const FirebaseHubCredentials& credentials);
FirebaseHubCredentials decodeFirebaseHubCredentials(std::string_view json);

} // namespace halvorin
