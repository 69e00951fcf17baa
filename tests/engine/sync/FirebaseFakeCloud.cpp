/*
 * Gives tests an isolated tenant of one shared fake cloud. FakeCloud::shared attaches to the
 * folder named by HALVORIN_FAKE_CLOUD when it is set and not empty, and otherwise starts a cloud
 * with start.sh in a temporary folder once per process. A FakeCloud reads its port from the
 * folder. Each FakeCloudTenant takes a random name that prefixes all its service URLs and its
 * control calls. Control calls send JSON to the cloud's control path and turn transport errors or
 * non-200 replies into runtime_error. InMemoryCredentialStore guards its credentials, switch and
 * counter with one mutex.
 */
#include "FirebaseFakeCloud.h"

#include "core/UUID.h"
#include "sync/FirebaseSyncError.h"

#include "support/TemporaryFolder.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace halvorin::testsupport {
namespace {

// A fake cloud this process started, stopped by its pids at exit.
struct OwnFakeCloud {
    TemporaryFolder folder{"halvorin-fake-cloud"};
    std::unique_ptr<FakeCloud> cloud;

    OwnFakeCloud() {
        const std::string script = std::string(HALVORIN_SOURCE_DIR) + "/testing/fake-cloud/start.sh";
        // The script must run to its end with status 0. If it does not, the constructor throws,
        // the function-local static stays unbuilt, and the next shared() call tries again.
        if (runToEnd({"/bin/sh", script, folder.path().string(), HALVORIN_FAKE_CLOUD_PROGRAM}) != 0) {
            throw std::runtime_error("the fake cloud did not start");
        }
        cloud = std::make_unique<FakeCloud>(folder.path());
    }
    // The destructor body runs before the members are destroyed, so the folder still exists while
    // stop.sh reads it. Its exit status is ignored.
    ~OwnFakeCloud() {
        runToEnd({"/bin/sh", std::string(HALVORIN_SOURCE_DIR) + "/testing/fake-cloud/stop.sh", folder.path().string()});
    }
};

} // namespace

FakeCloud::FakeCloud(std::filesystem::path folder)
    : m_folder(std::move(folder)) {
    std::ifstream port(m_folder / "port");
    // A missing or non-numeric file leaves m_port at 0, since a failed extraction stores 0, and
    // that is refused below.
    port >> m_port;
    if (m_port <= 0) {
        throw std::runtime_error("the fake cloud wrote no port");
    }
}

std::string FakeCloud::logTails() const {
    std::string out;
    for (const char* name : {"server.log", "emulator.log"}) {
        std::ifstream file(m_folder / name, std::ios::binary);
        std::ostringstream contents;
        contents << file.rdbuf();
        const std::string text = std::move(contents).str();
        // Keeps the last 4096 bytes of each log. A 10000-byte log gives substr(5904). A missing
        // log still adds its header, with empty text.
        out += std::string("\n--- ") + name + " (end) ---\n" + text.substr(text.size() > 4096 ? text.size() - 4096 : 0);
    }
    return out;
}

const FakeCloud& FakeCloud::shared() {
    // The variable is read on every call, but the static fixture is built only the first time this
    // branch runs.
    if (const char* folder = std::getenv(kFolderVariable); folder && *folder) {
        static const FakeCloud fixture{std::filesystem::path(folder)};
        return fixture;
    }
    static const OwnFakeCloud own;
    return *own.cloud;
}

FakeCloudTenant::FakeCloudTenant()
    : m_cloud(FakeCloud::shared())
    , m_client(m_cloud.client()) {
    std::string id = UUID::random().lowercaseString();
    // A random UUID without dashes is 32 hex characters. The first 16 after "t" give a
    // 17-character name that no other tenant shares in practice.
    std::erase(id, '-');
    m_name = "t" + id.substr(0, 16);
}

FirebaseEndpoints FakeCloudTenant::endpoints() const {
    const std::string base = m_cloud.baseURL() + "/" + m_name;
    return {base + "/identitytoolkit.googleapis.com", base + "/securetoken.googleapis.com",
            base + "/firestore.googleapis.com"};
}

std::string FakeCloudTenant::backendURL() const {
    return m_cloud.baseURL() + "/" + m_name + "/backend";
}

Json FakeCloudTenant::control(const std::string& method, const std::string& action, const Json& body) const {
    HttpRequest request{.method = method,
                        .url = m_cloud.baseURL() + "/_control/" + m_name + "/" + action,
                        .headers = {{"Content-Type", "application/json"}},
                        .body = body.is_null() ? std::nullopt : std::optional<std::string>(dumpJson(body))};
    HttpResponse response;
    try {
        response = m_client->send(request);
    } catch (const HttpError& error) {
        throw std::runtime_error("fake cloud control " + action + ": " + error.what() + m_cloud.logTails());
    }
    // Anything but 200 throws with the status and the reply body, so every helper below either
    // succeeds or throws.
    if (response.status != 200) {
        throw std::runtime_error("fake cloud control " + action + ": " + std::to_string(response.status) + " " +
                                 response.body);
    }
    return parseJson(response.body);
}

void FakeCloudTenant::addPairingCode(const std::string& code, const std::string& uid,
                                     const std::optional<std::string>& collectorID) const {
    Json body{{"code", code}, {"uid", uid}};
    if (collectorID) {
        // The wire key is spelled "collectorId". It is sent only when a collector ID is given.
        body["collectorId"] = *collectorID;
    }
    control("POST", "pairing-code", body);
}

void FakeCloudTenant::failRoute(const std::string& route, int status, const std::string& body, int count,
                                int skip) const {
    // Failing, delaying and resetting all use the "fault" action; the cloud tells them apart by
    // which keys are present.
    control("POST", "fault",
            Json{{"route", route}, {"status", status}, {"body", body}, {"count", count}, {"skip", skip}});
}

void FakeCloudTenant::delayRoute(const std::string& route, int milliseconds, int count) const {
    control("POST", "fault", Json{{"route", route}, {"delayMs", milliseconds}, {"count", count}});
}

void FakeCloudTenant::resetRoute(const std::string& route, int count) const {
    control("POST", "fault", Json{{"route", route}, {"reset", true}, {"count", count}});
}

void FakeCloudTenant::setPageSize(int pageSize) const {
    control("POST", "page-size", Json{{"pageSize", pageSize}});
}

void FakeCloudTenant::revoke(const std::string& uid) const {
    control("POST", "revoke", Json{{"uid", uid}});
}

void FakeCloudTenant::putDocument(const std::vector<std::string>& path, const Json& fields) const {
    control("PUT", "documents", Json{{"path", path}, {"fields", fields}});
}

Json FakeCloudTenant::requests() const {
    return control("GET", "requests");
}

std::vector<Json> FakeCloudTenant::requests(const std::string& route) const {
    std::vector<Json> out;
    // Keeps the cloud's order and drops requests of other routes.
    for (const Json& request : requests()) {
        if (request.at("route") == route) {
            out.push_back(request);
        }
    }
    return out;
}

std::optional<Json> FakeCloudTenant::document(const std::vector<std::string>& path) const {
    // Fetches the whole document list on each call and returns the fields of the first exact path
    // match.
    for (const Json& document : control("GET", "documents")) {
        if (document.at("path").get<std::vector<std::string>>() == path) {
            return document.at("fields");
        }
    }
    return std::nullopt;
}

std::vector<std::vector<std::string>> FakeCloudTenant::documentPaths() const {
    std::vector<std::vector<std::string>> out;
    for (const Json& document : control("GET", "documents")) {
        out.push_back(document.at("path").get<std::vector<std::string>>());
    }
    return out;
}

std::optional<FirebaseHubCredentials> InMemoryCredentialStore::load() {
    std::lock_guard lock(m_mutex);
    // Counts every call, including those that return none.
    ++m_loads;
    return m_credentials;
}

void InMemoryCredentialStore::save(const FirebaseHubCredentials& credentials) {
    std::lock_guard lock(m_mutex);
    if (m_failSaves) {
        // Throws before assigning, so a failed save leaves the earlier credentials in place.
        throw FirebaseSyncError::keychain(-25308);
    }
    m_credentials = credentials;
}

void InMemoryCredentialStore::clear() {
    std::lock_guard lock(m_mutex);
    m_credentials.reset();
}

std::optional<FirebaseHubCredentials> InMemoryCredentialStore::stored() const {
    std::lock_guard lock(m_mutex);
    return m_credentials;
}

// Sets the credentials directly, without the fail switch and without counting a load.
void InMemoryCredentialStore::set(std::optional<FirebaseHubCredentials> credentials) {
    std::lock_guard lock(m_mutex);
    m_credentials = std::move(credentials);
}

void InMemoryCredentialStore::failSaves(bool fail) {
    std::lock_guard lock(m_mutex);
    m_failSaves = fail;
}

int InMemoryCredentialStore::loadCount() const {
    std::lock_guard lock(m_mutex);
    return m_loads;
}

} // namespace halvorin::testsupport
