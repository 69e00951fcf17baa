/*
 * Pairs a collector with the hub and keeps its Firebase sign-in current. pair normalizes the code
 * and posts it to the back end's claim endpoint. It trades the returned custom token for an ID
 * token and a refresh token, then saves the credentials to the credential store before caching
 * them with the token. validIDToken serves the cached token until it nears expiry, then trades the
 * stored refresh token for new ones and saves and caches them the same way. m_mutex guards only
 * the cached credentials and token, so concurrent callers may each load or refresh.
 */
#include "sync/FirebaseRESTSyncTransport.h"

#include "core/Json.h"
#include "core/Text.h"
#include "sync/FirebaseRESTSyncTransportDocuments.h"
#include "sync/FirebaseSyncError.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <array>

namespace halvorin {
namespace {

// Counted after normalizing, so spaces and dashes a user types between groups do not count toward
// the twelve.
constexpr std::size_t kPairingCodeLength = 12;

// Upper case, then only the letters and numbers of any script.
std::string normalizedPairingCode(const std::string& code) {
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(repairUtf8(code));
    // The root locale gives a language-independent upper case, so the same code normalizes alike
    // under any user locale.
    text.toUpper(icu::Locale::getRoot());
    std::string upper;
    text.toUTF8String(upper);
    std::string out;
    for (const char32_t c : decodeUtf8(upper)) {
        // Keeps every letter and number category, so "ab-cd ef12 3456" becomes "ABCDEF123456":
        // twelve characters, with the dash and spaces dropped.
        if ((U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0) {
            appendUtf8(out, c);
        }
    }
    return out;
}

// The named string members of a JSON object reply, in order. A reply that does not read (cut off, not JSON, not an
// object, a member missing or not a string) fails as the sync's own invalid-response error: its text reaches the
// user, so it names neither the parser's English finding nor anything of the reply, which may hold a token.
template <std::size_t N>
std::array<std::string, N> replyStrings(const std::string& body, const char* const (&keys)[N]) {
    // values[i] matches keys[i], which the callers' structured bindings rely on to name each reply
    // member.
    std::array<std::string, N> values;
    try {
        const Json json = parseJson(body);
        json::requireObject(json, "the top level");
        for (std::size_t i = 0; i < N; ++i) {
            values[i] = json::requireString(json, keys[i]);
        }
    } catch (const JsonError&) {
        // Only JsonError is translated; any other exception from parsing passes through unchanged.
        throw FirebaseSyncError::invalidResponse();
    }
    return values;
}

} // namespace

FirebaseRESTSyncTransport::FirebaseRESTSyncTransport(std::optional<FirebaseHubConfiguration> configuration,
                                                     std::shared_ptr<FirebaseCredentialStoring> credentialStore,
                                                     std::shared_ptr<HttpTransporting> session,
                                                     FirebaseEndpoints endpoints, FirebaseTimeouts timeouts,
                                                     const Clock& clock)
    : m_configuration(std::move(configuration))
    , m_credentialStore(std::move(credentialStore))
    , m_session(std::move(session))
    , m_endpoints(std::move(endpoints))
    , m_timeouts(timeouts)
    , m_clock(clock) {}

// Only a missing configuration reports notConfigured.
SyncPairingState FirebaseRESTSyncTransport::pairingState() {
    if (!m_configuration) {
        return SyncPairingState::notConfigured;
    }
    try {
        // A store that fails to load, for example because the keychain is locked, is reported as
        // unpaired rather than thrown.
        return loadCredentials() ? SyncPairingState::paired : SyncPairingState::unpaired;
    } catch (const std::exception&) {
        return SyncPairingState::unpaired;
    }
}

// Checks the configuration, the credentials and both identifiers, then makes sure a usable ID
// token is cached, refreshing it if needed. The token itself is discarded.
void FirebaseRESTSyncTransport::prepare() {
    requireAddressableCredentials();
    (void)validIDToken();
}

void FirebaseRESTSyncTransport::pair(const std::string& code, const std::string& collectorID,
                                     const std::string& collectorName) {
    const FirebaseHubConfiguration& configuration = requireConfiguration();
    // Only pairing needs the back end; a token refresh works without it.
    if (!configuration.backendURL) {
        throw FirebaseSyncError::backendConfigurationMissing();
    }
    const std::string normalized = normalizedPairingCode(code);
    if (graphemeCount(normalized) != kPairingCodeLength) {
        throw FirebaseSyncError::invalidPairingCode();
    }
    // Checked before any request is sent, since a project id that cannot stand in an address would
    // make every later operation fail with invalidURL.
    if (!firestore::isSafeIdentifier(configuration.projectID)) {
        throw FirebaseSyncError::invalidURL(); // the pairing could never be used
    }

    HttpRequest claim{
        .method = "POST",
        .url = firestore::appendedPath(*configuration.backendURL, {"v1", "collectors", "claim"}),
        .headers = {{"Content-Type", "application/json"}},
        .body = dumpJson(Json{{"code", normalized}, {"collectorId", collectorID}, {"collectorName", collectorName}}),
        .timeout = m_timeouts.request};
    const auto [customToken, uid, confirmedCollectorID] =
        replyStrings(perform(claim), {"customToken", "uid", "collectorId"});
    // The uid becomes a document address segment, so a reply whose uid could not stand there is
    // rejected before anything is saved.
    if (!firestore::isSafeIdentifier(uid)) {
        throw FirebaseSyncError::invalidResponse();
    }

    HttpRequest signIn{.method = "POST",
                       .url = m_endpoints.authentication +
                              "/v1/accounts:signInWithCustomToken?key=" + percentEncoded(configuration.apiKey),
                       .headers = {{"Content-Type", "application/json"}},
                       .body = dumpJson(Json{{"token", customToken}, {"returnSecureToken", true}}),
                       .timeout = m_timeouts.request};
    // expiresIn stays text here and is read by adopt.
    const auto [idToken, refreshToken, expiresIn] =
        replyStrings(perform(signIn), {"idToken", "refreshToken", "expiresIn"});

    const FirebaseHubCredentials credentials{uid, confirmedCollectorID, refreshToken};
    // Saved before adopt, so a failing save leaves the cache empty and the pairing unrecorded, and
    // the cache never holds credentials the store lacks.
    m_credentialStore->save(credentials);
    adopt(credentials, idToken, expiresIn);
}

void FirebaseRESTSyncTransport::unpair() {
    // The store is cleared first. If clear throws, the cached credentials and token stay and the
    // transport still acts as paired.
    m_credentialStore->clear();
    std::lock_guard lock(m_mutex);
    m_credentials.reset();
    m_idToken.reset();
}

const FirebaseHubConfiguration& FirebaseRESTSyncTransport::requireConfiguration() const {
    if (!m_configuration) {
        throw FirebaseSyncError::configurationMissing();
    }
    return *m_configuration;
}

// The mutex is released while the store loads, so a slow keychain does not block other callers.
// Credentials adopted meanwhile by another thread win over the loaded ones. An empty load is not
// remembered, so the next call asks the store again.
std::optional<FirebaseHubCredentials> FirebaseRESTSyncTransport::loadCredentials() {
    {
        std::lock_guard lock(m_mutex);
        if (m_credentials) {
            return m_credentials;
        }
    }
    auto loaded = m_credentialStore->load();
    std::lock_guard lock(m_mutex);
    if (!m_credentials) {
        m_credentials = loaded;
    }
    return m_credentials;
}

FirebaseHubCredentials FirebaseRESTSyncTransport::requireCredentials() {
    auto credentials = loadCredentials();
    if (!credentials) {
        throw FirebaseSyncError::pairingRequired();
    }
    return std::move(*credentials);
}

FirebaseHubCredentials FirebaseRESTSyncTransport::requireAddressableCredentials() {
    const FirebaseHubConfiguration& configuration = requireConfiguration();
    FirebaseHubCredentials credentials = requireCredentials();
    if (!firestore::isSafeIdentifier(configuration.projectID) || !firestore::isSafeIdentifier(credentials.uid)) {
        throw FirebaseSyncError::invalidURL();
    }
    return credentials;
}

std::string FirebaseRESTSyncTransport::validIDToken() {
    {
        std::lock_guard lock(m_mutex);
        // Example: a token that expires at 1000 read at 950 has 50 seconds left, which is not more
        // than the 60-second margin, so it is refreshed.
        if (m_idToken && m_idToken->expiresAt - m_clock.wallSeconds() > kTokenRenewalMarginSeconds) {
            return m_idToken->value;
        }
    }
    const FirebaseHubConfiguration& configuration = requireConfiguration();
    // A stored user id that cannot stand in an address is not refreshed away: the operation fails unsent.
    const FirebaseHubCredentials stored = requireAddressableCredentials();

    // Form encoding: every byte but the unreserved ones escaped, so a "+" in a token is not read as a space.
    HttpRequest refresh{.method = "POST",
                        .url = m_endpoints.secureToken + "/v1/token?key=" + percentEncoded(configuration.apiKey),
                        .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                        .body = "grant_type=refresh_token&refresh_token=" + percentEncoded(stored.refreshToken),
                        .timeout = m_timeouts.refresh};
    // The token endpoint names its members in snake_case, unlike the sign-in reply.
    const auto [idToken, refreshToken, expiresIn, userID] =
        replyStrings(perform(refresh), {"id_token", "refresh_token", "expires_in", "user_id"});
    if (!firestore::isSafeIdentifier(userID)) {
        throw FirebaseSyncError::invalidResponse();
    }

    // The refresh reply's user id replaces the stored one, and the new refresh token replaces the
    // old. The collector id is carried over unchanged.
    const FirebaseHubCredentials renewed{userID, stored.collectorID, refreshToken};
    // As in pair, the store is written before the cache. A failed save throws before the new token
    // is cached or returned.
    m_credentialStore->save(renewed);
    adopt(renewed, idToken, expiresIn);
    return idToken;
}

void FirebaseRESTSyncTransport::adopt(const FirebaseHubCredentials& credentials, const std::string& idToken,
                                      const std::string& expiresIn) {
    // For example, "3600" gives 3600 seconds. A missing or malformed lifetime falls back to the
    // default of 3600 seconds.
    const double lifetime = firestore::tokenLifetimeSeconds(expiresIn).value_or(kDefaultTokenLifetimeSeconds);
    std::lock_guard lock(m_mutex);
    m_credentials = credentials;
    // Expiry is measured from the moment the reply is adopted, not from when the request was sent.
    m_idToken = Token{idToken, m_clock.wallSeconds() + lifetime};
}

std::string FirebaseRESTSyncTransport::perform(const HttpRequest& request) {
    HttpResponse response;
    try {
        response = m_session->send(request);
    } catch (const HttpError& error) {
        // Only an address refusal is translated; every other HttpError is rethrown as it came.
        if (error.kind() == HttpError::Kind::invalidURL) {
            throw FirebaseSyncError::invalidURL(); // refused before anything was sent
        }
        throw;
    }
    // Any status from 200 to 299 is accepted, so 204 succeeds, while 304 or any redirect left
    // unfollowed fails.
    if (response.status < 200 || response.status > 299) {
        throw FirebaseSyncError::httpStatus(response.status, firestore::errorMessage(response.body));
    }
    return std::move(response.body);
}

} // namespace halvorin
