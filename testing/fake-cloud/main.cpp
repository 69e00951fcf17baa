// The fake cloud: an HTTPS server on 127.0.0.1 for the sync tests.
// Usage: halvorin_fake_cloud CERT KEY EMULATOR_PORT PORT_FILE
// Binds a free port, writes it to PORT_FILE and serves until SIGTERM.
#include "FakeCloudServer.h"

#include <httplib.h>
#include <openssl/ssl.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sys/socket.h>

namespace {

// Lets the signal handler reach the server; it stays null until the port is bound and written, so
// an earlier signal stops nothing.
httplib::SSLServer* g_server = nullptr;

// Makes listen_after_bind return, after which main exits with 0.
void stopServer(int) {
    if (g_server) {
        g_server->stop();
    }
}

fakecloud::Incoming incoming(const httplib::Request& req) {
    fakecloud::Incoming in;
    in.method = req.method;
    in.target = req.target;
    in.body = req.body;
    for (const auto& [name, value] : req.headers) {
        // Drops the address and port entries the server library adds to the request headers, so
        // only headers the client sent are logged and checked.
        if (name != "REMOTE_ADDR" && name != "REMOTE_PORT" && name != "LOCAL_ADDR" && name != "LOCAL_PORT") {
            in.headers.emplace_back(name, value);
        }
    }
    // The query is split on "&" and each side of the first "=" decoded on its own: "a=1&b" gives
    // ("a","1") and ("b",""), and a bare "?" gives one pair of empty strings.
    const auto question = req.target.find('?');
    if (question != std::string::npos) {
        const std::string query = req.target.substr(question + 1);
        std::size_t start = 0;
        while (start <= query.size()) {
            const auto amp = query.find('&', start);
            const auto end = amp == std::string::npos ? query.size() : amp;
            const std::string pair = query.substr(start, end - start);
            const auto equals = pair.find('=');
            in.query.emplace_back(fakecloud::percentDecoded(pair.substr(0, equals)),
                                  equals == std::string::npos ? ""
                                                              : fakecloud::percentDecoded(pair.substr(equals + 1)));
            start = end + 1;
        }
    }
    return in;
}

// Closes the connection at once with a TCP reset, before any byte of a reply.
void resetConnection(const httplib::Request& req) {
    // A zero linger timeout makes the socket's close abortive, sending a reset instead of an
    // orderly close; shutdown ends both directions at once.
    const int fd = SSL_get_fd(req.ssl);
    if (fd >= 0) {
        const linger abort{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        shutdown(fd, SHUT_RDWR);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s CERT KEY EMULATOR_PORT PORT_FILE\n", argv[0]);
        // 64 is the usage error code of sysexits.
        return 64;
    }
    // Ignoring SIGPIPE keeps a write to a peer that already went away from ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    httplib::SSLServer server(argv[1], argv[2]);
    if (!server.is_valid()) {
        std::fprintf(stderr, "fake-cloud: could not load the certificate\n");
        return 1;
    }
    fakecloud::Server cloud(std::stoi(argv[3]));
    const auto handler = [&](const httplib::Request& req, httplib::Response& res) {
        const auto reply = cloud.handle(incoming(req));
        if (!reply) {
            // Nothing is set on the response when the connection is being reset.
            resetConnection(req);
            return;
        }
        res.status = reply->status;
        res.set_content(reply->body, reply->contentType.c_str());
        if (!reply->location.empty()) {
            res.set_header("Location", reply->location);
        }
    };
    // Every path under these five methods reaches one handler, which does its own routing.
    server.Get(".*", handler);
    server.Post(".*", handler);
    server.Put(".*", handler);
    server.Patch(".*", handler);
    server.Delete(".*", handler);
    server.set_payload_max_length(64 * 1024 * 1024);

    // Binding a free port first lets the port be published before serving begins.
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        std::fprintf(stderr, "fake-cloud: could not bind\n");
        return 1;
    }
    {
        // The stream closes at the end of this block, so the port line is written out before
        // listening starts.
        std::ofstream portFile(argv[4]);
        portFile << port << '\n';
    }
    g_server = &server;
    std::signal(SIGTERM, stopServer);
    std::signal(SIGINT, stopServer);
    server.listen_after_bind();
    return 0;
}
