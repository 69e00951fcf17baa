#pragma once

#include "core/Json.h"
#include "platform/HttpClient.h"
#include "sync/FirebaseCredentials.h"
#include "sync/FirebaseRESTSyncTransport.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace halvorin::testsupport {

// The fake cloud of testing/fake-cloud: the CTest fixture's when HALVORIN_FAKE_CLOUD names its folder, else one
// started for this process and stopped by its pids when the process exits.
class FakeCloud {
public:
    static constexpr const char* kFolderVariable = "HALVORIN_FAKE_CLOUD";

    static const FakeCloud& shared();

    std::string baseURL() const { return "https://127.0.0.1:" + std::to_string(m_port); }
    std::string caFile() const { return (m_folder / "ca.pem").string(); }
    // An HTTPS client that trusts only the fake cloud's certificate authority.
    std::shared_ptr<HttpClient> client() const { return std::make_shared<HttpClient>(caFile()); }

    explicit FakeCloud(std::filesystem::path folder);

    // The end of the server's and the emulator's logs, for a failure that finds the fake cloud gone.
    std::string logTails() const;

private:
    std::filesystem::path m_folder;
    int m_port = 0;
};

// One test's own part of the fake cloud: documents, pairing codes, faults and the log of the requests it received.
class FakeCloudTenant {
public:
    FakeCloudTenant();

    FirebaseEndpoints endpoints() const;
    std::string backendURL() const;
    // A user id of this tenant alone.
    std::string userID() const { return m_name + "-user"; }

    void addPairingCode(const std::string& code, const std::string& uid,
                        const std::optional<std::string>& collectorID = std::nullopt) const;
    // The next `count` requests of a route ("claim", "signIn", "refresh", "patch", "list", "delete", "dispatch")
    // after the first `skip` get this reply instead (a negative count: all of them).
    void failRoute(const std::string& route, int status, const std::string& body, int count = 1, int skip = 0) const;
    void delayRoute(const std::string& route, int milliseconds, int count = 1) const;
    void resetRoute(const std::string& route, int count = 1) const;
    void setPageSize(int pageSize) const;
    // Deletes the user at the emulator, which revokes its refresh tokens.
    void revoke(const std::string& uid) const;
    void putDocument(const std::vector<std::string>& path, const Json& fields) const;

    // Every request received, in order: route, method, target, query, headers, body.
    Json requests() const;
    std::vector<Json> requests(const std::string& route) const;
    // The fields of a document under users/<uid>/..., or none.
    std::optional<Json> document(const std::vector<std::string>& path) const;
    // Paths of every stored document.
    std::vector<std::vector<std::string>> documentPaths() const;

private:
    Json control(const std::string& method, const std::string& action, const Json& body = Json()) const;

    const FakeCloud& m_cloud;
    std::shared_ptr<HttpClient> m_client;
    std::string m_name;
};

// Credentials in memory, with switches that make the next calls fail as a keychain would.
class InMemoryCredentialStore final : public FirebaseCredentialStoring {
public:
    std::optional<FirebaseHubCredentials> load() override;
    void save(const FirebaseHubCredentials& credentials) override;
    void clear() override;

    std::optional<FirebaseHubCredentials> stored() const;
    void set(std::optional<FirebaseHubCredentials> credentials);
    void failSaves(bool fail);
    int loadCount() const;

private:
    mutable std::mutex m_mutex;
    std::optional<FirebaseHubCredentials> m_credentials;
    bool m_failSaves = false;
    int m_loads = 0;
};

} // namespace halvorin::testsupport
