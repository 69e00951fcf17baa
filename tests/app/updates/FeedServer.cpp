#include "FeedServer.h"

#include "support/WaitUntil.h"

#include <httplib.h>

#include <chrono>

namespace halvorin::testsupport {

namespace {

bool makeCertificates(const std::filesystem::path& folder) {
    const std::string dir = folder.string();
    writeFile(folder / "server.cnf", "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
    const std::vector<std::vector<std::string>> steps = {
        {"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
         "/CN=Halvorin test feed CA", "-keyout", dir + "/ca-key.pem", "-out", dir + "/ca.pem"},
        {"/usr/bin/openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout",
         dir + "/server-key.pem", "-out", dir + "/server.csr"},
        {"/usr/bin/openssl", "x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.pem", "-CAkey",
         dir + "/ca-key.pem", "-CAcreateserial", "-days", "2", "-extfile", dir + "/server.cnf", "-out",
         dir + "/server.pem"},
    };
    for (const auto& step : steps) {
        if (runToEnd(step) != 0) {
            return false;
        }
    }
    return true;
}

// The folder with the certificates, made at the first call; none when openssl failed.
std::optional<std::filesystem::path> certificates() {
    // Function-local statics make the folder and the certificates once per process, on first use;
    // a failed openssl run is remembered as well and never retried.
    static TemporaryFolder folder{"halvorin-feed-server"};
    static const bool made = makeCertificates(folder.path());
    return made ? std::optional(folder.path()) : std::nullopt;
}

} // namespace

// When the certificates are missing or the SSL server is invalid the constructor returns early: no
// handler is set, no port is bound and no thread starts.
FeedServer::FeedServer() {
    const auto folder = certificates();
    if (!folder) {
        return;
    }
    m_certificates = *folder;
    m_server = std::make_unique<httplib::SSLServer>((m_certificates / "server.pem").c_str(),
                                                    (m_certificates / "server-key.pem").c_str());
    if (!m_server->is_valid()) {
        return;
    }
    // Every GET path matches, and the path is logged before routing, so requests() also lists
    // paths that were answered 404.
    m_server->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
        std::unique_lock lock(m_mutex);
        m_requests.push_back(request.path);
        const auto found = m_routes.find(request.path);
        if (found == m_routes.end()) {
            response.status = 404;
            return;
        }
        // A copy, so the lock can be dropped before the body is sent while route() may still
        // replace entries.
        const FeedRoute route = found->second;
        if (route.holdUntilReleased) {
            // Waits at most 30 seconds for release, so a test that never releases still finishes.
            m_released.wait_for(lock, std::chrono::seconds(30), [this] { return m_isReleased; });
        }
        lock.unlock();
        response.status = route.status;
        if (!route.location.empty()) {
            response.set_header("Location", route.location);
        }
        // With stallAfter the bytes before that offset go out, then each read at or past it waits
        // for release before the rest is sent. A chunk starting before the stall point is cut at
        // it: a 100-byte body with stallAfter 40, asked for 64 bytes at offset 0, sends 40 and
        // then blocks at offset 40.
        if (route.stallAfter) {
            // Shared so the provider, which httplib calls after this handler returns, keeps the
            // body alive.
            const auto body = std::make_shared<const std::string>(route.body);
            const std::size_t stall = *route.stallAfter;
            response.set_content_provider(
                body->size(), "application/octet-stream",
                [this, body, stall](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                    if (offset >= stall) {
                        std::unique_lock released(m_mutex);
                        m_released.wait_for(released, std::chrono::seconds(30), [this] { return m_isReleased; });
                    }
                    const std::size_t end = std::min(offset + length, offset < stall ? stall : body->size());
                    sink.write(body->data() + offset, end - offset);
                    return true;
                });
            return;
        }
        // With cutAfter the response announces the full length but only the first cutAfter bytes
        // are written; then the provider returns false and the connection drops, leaving the
        // client a truncated body.
        if (!route.cutAfter) {
            response.set_content(route.body, "application/octet-stream");
            return;
        }
        const std::string sent = route.body.substr(0, *route.cutAfter);
        response.set_content_provider(route.body.size(), "application/octet-stream",
                                      [sent](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                          if (offset >= sent.size()) {
                                              return false; // drops the connection
                                          }
                                          sink.write(sent.data() + offset, std::min(length, sent.size() - offset));
                                          return true;
                                      });
    });
    // Binds a free loopback port, runs listening on its own thread and waits up to 10 seconds for
    // it to be running, so url() can be used once the constructor returns.
    m_port = m_server->bind_to_any_port("127.0.0.1");
    if (m_port > 0) {
        m_thread = std::thread([this] { m_server->listen_after_bind(); });
        waitUntil([this] { return m_server->is_running(); }, std::chrono::seconds(10));
    }
}

// Release comes first so handlers blocked on the condition return; only then can stop and join
// finish.
FeedServer::~FeedServer() {
    release();
    if (m_server) {
        m_server->stop();
    }
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

std::string FeedServer::caFile() const {
    return (m_certificates / "ca.pem").string();
}

std::string FeedServer::url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(m_port) + path;
}

void FeedServer::route(const std::string& path, FeedRoute route) {
    std::lock_guard lock(m_mutex);
    m_routes.insert_or_assign(path, std::move(route));
}

// One-way: after it no route holds or stalls any longer.
void FeedServer::release() {
    std::lock_guard lock(m_mutex);
    m_isReleased = true;
    m_released.notify_all();
}

// Returns a copy so the caller reads it without holding the lock.
std::vector<std::string> FeedServer::requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

} // namespace halvorin::testsupport
