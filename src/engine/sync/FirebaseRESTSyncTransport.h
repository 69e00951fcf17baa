#pragma once

#include "platform/Clock.h"
#include "platform/HttpClient.h"
#include "sync/FirebaseCredentials.h"
#include "sync/SyncTransport.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace halvorin {

// Where the transport's four services live: base addresses, each https, a path allowed.
struct FirebaseEndpoints {
    std::string authentication = "https://identitytoolkit.googleapis.com";
    std::string secureToken = "https://securetoken.googleapis.com";
    std::string firestore = "https://firestore.googleapis.com";
};

struct FirebaseTimeouts {
    std::chrono::milliseconds request = std::chrono::seconds(30); // claim, sign-in, Firestore, dispatch
    std::chrono::milliseconds refresh = std::chrono::seconds(60);
};

// The sync back end over Firebase REST: pairs by code, signs in with a custom token, keeps an ID token fresh and
// writes the outbox as Firestore documents under "users/<uid>". Thread-safe: the credentials and the token are kept
// under one mutex that is never held across a request or a credential-store call.
class FirebaseRESTSyncTransport final : public SyncTransport {
public:
    FirebaseRESTSyncTransport(std::optional<FirebaseHubConfiguration> configuration,
                              std::shared_ptr<FirebaseCredentialStoring> credentialStore,
                              std::shared_ptr<HttpTransporting> session, FirebaseEndpoints endpoints = {},
                              FirebaseTimeouts timeouts = {}, const Clock& clock = SystemClock::shared());

    SyncPairingState pairingState() override;
    void prepare() override;
    void pair(const std::string& code, const std::string& collectorID, const std::string& collectorName) override;
    void unpair() override;
    void apply(const SyncOutboxItem& item) override;
    std::vector<ExperimentAlertRule> fetchAlertRules() override;
    void deleteAllData() override;

    // Tokens left in the cache with this much life or less are refreshed before use.
    static constexpr double kTokenRenewalMarginSeconds = 60;
    static constexpr double kDefaultTokenLifetimeSeconds = 3600;
    // Pages of one collection listing that a deletion reads at most.
    static constexpr int kMaxListingPages = 1000;

private:
    struct Token {
        std::string value;
        double expiresAt = 0; // wall seconds
    };

    const FirebaseHubConfiguration& requireConfiguration() const;
    std::optional<FirebaseHubCredentials> loadCredentials();
    FirebaseHubCredentials requireCredentials();
    // As requireCredentials, after checking that the project id and the stored user id can each stand as one
    // segment of a document address (FirebaseSyncError::invalidURL otherwise). Called before any request.
    FirebaseHubCredentials requireAddressableCredentials();
    std::string validIDToken();
    void adopt(const FirebaseHubCredentials& credentials, const std::string& idToken, const std::string& expiresIn);

    // Sends one request; returns the body of a 2xx reply and throws FirebaseSyncError::httpStatus otherwise.
    std::string perform(const HttpRequest& request);
    HttpRequest firestoreRequest(std::string method, std::string url, const std::string& bearerToken) const;
    std::string userCollectionURL(const FirebaseHubCredentials& credentials, const std::string& collection) const;
    void dispatchAlert(const std::string& eventID, const std::string& bearerToken,
                       const FirebaseHubConfiguration& configuration);
    // Deletes every listed document of one collection; returns the first failure, if any.
    std::exception_ptr emptyCollection(const FirebaseHubCredentials& credentials, const std::string& collection,
                                       const std::string& bearerToken);

    const std::optional<FirebaseHubConfiguration> m_configuration;
    const std::shared_ptr<FirebaseCredentialStoring> m_credentialStore;
    const std::shared_ptr<HttpTransporting> m_session;
    const FirebaseEndpoints m_endpoints;
    const FirebaseTimeouts m_timeouts;
    const Clock& m_clock;

    std::mutex m_mutex;
    std::optional<FirebaseHubCredentials> m_credentials;
    std::optional<Token> m_idToken;
};

} // namespace halvorin
