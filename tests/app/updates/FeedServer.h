#pragma once

#include "support/TemporaryFolder.h"

#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class SSLServer;
}

namespace halvorin::testsupport {

// How the server answers one path.
struct FeedRoute {
    int status = 200;
    std::string body;
    std::string location;                // sent with a redirect
    std::optional<std::size_t> cutAfter; // announce the whole body, send this many bytes, then drop the connection
    bool holdUntilReleased = false;      // answer only after release(), or when the server stops
    // announce the whole body, send this many bytes, and the rest only after release() or when the server stops
    std::optional<std::size_t> stallAfter;

    static FeedRoute ok(std::string body) { return reply(200, std::move(body)); }
    static FeedRoute reply(int status, std::string body) {
        FeedRoute route;
        route.status = status;
        route.body = std::move(body);
        return route;
    }
    static FeedRoute redirect(std::string location) {
        FeedRoute route = reply(302, "");
        route.location = std::move(location);
        return route;
    }
    static FeedRoute cut(std::string body, std::size_t after) {
        FeedRoute route = ok(std::move(body));
        route.cutAfter = after;
        return route;
    }
    static FeedRoute stalled(std::string body, std::size_t after) {
        FeedRoute route = ok(std::move(body));
        route.stallAfter = after;
        return route;
    }
    static FeedRoute held(std::string body) {
        FeedRoute route = ok(std::move(body));
        route.holdUntilReleased = true;
        return route;
    }
};

// An HTTPS server on 127.0.0.1 with a certificate from a throw-away certificate authority that `openssl` makes once
// per test program in a folder of its own; clients trust caFile() only. Runs on a thread of the test and stops with the
// object.
class FeedServer {
public:
    FeedServer();
    ~FeedServer();
    FeedServer(const FeedServer&) = delete;
    FeedServer& operator=(const FeedServer&) = delete;

    bool isRunning() const { return m_port > 0; }
    std::string caFile() const;
    std::string url(const std::string& path) const;

    void route(const std::string& path, FeedRoute route);
    // Lets every held request answer.
    void release();
    // The paths requested so far, in order.
    std::vector<std::string> requests() const;

private:
    std::filesystem::path m_certificates;
    std::unique_ptr<httplib::SSLServer> m_server;
    std::thread m_thread;
    int m_port = 0;
    mutable std::mutex m_mutex;
    std::condition_variable m_released;
    bool m_isReleased = false;
    std::map<std::string, FeedRoute> m_routes;
    std::vector<std::string> m_requests;
};

} // namespace halvorin::testsupport
