#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvorin {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method = "GET";
    std::string url; // https only
    HttpHeaders headers;
    std::optional<std::string> body;
    // The whole exchange, connection included.
    std::chrono::milliseconds timeout = std::chrono::seconds(30);
};

struct HttpResponse {
    int status = 0;
    HttpHeaders headers; // names as the server sent them, in order
    std::string body;
};

// A request that got no complete HTTP reply. The text is the transfer library's own, never the address or a header,
// so it carries no key or token.
class HttpError : public std::runtime_error {
public:
    enum class Kind {
        invalidURL,       // not an https address, refused before sending
        invalidRequest,   // a header with a line break, refused before sending
        timedOut,         // the time-out passed
        connectionFailed, // could not connect, or the connection broke
        tls,              // the peer's certificate or the handshake failed
        responseTooLarge, // the reply passed the client's size bound
        cancelled,        // the caller's stop was requested before the reply was complete
        other,
    };

    HttpError(Kind kind, const std::string& description)
        : std::runtime_error(description)
        , m_kind(kind) {}

    Kind kind() const { return m_kind; }

private:
    Kind m_kind;
};

// Sends one request and waits for its reply; any status is a reply. Thread-safe.
class HttpTransporting {
public:
    virtual ~HttpTransporting() = default;
    virtual HttpResponse send(const HttpRequest& request) = 0;
};

// Takes the reply body piece by piece, in order, in place of HttpResponse::body; false ends the transfer with
// HttpError::Kind::other.
using HttpBodySink = std::function<bool(std::string_view piece)>;

// HTTPS through libcurl, one connection per request: certificates are always verified, redirects are never followed
// (a 3xx is returned as the reply), and the reply body is bounded.
class HttpClient final : public HttpTransporting {
public:
    static constexpr std::size_t kDefaultMaxResponseBytes = 16 * 1024 * 1024;

    // `caFile` replaces the system's trusted certificates; only tests pass one.
    explicit HttpClient(std::optional<std::string> caFile = std::nullopt,
                        std::size_t maxResponseBytes = kDefaultMaxResponseBytes);

    HttpResponse send(const HttpRequest& request) override;
    // The same exchange, ended with HttpError::Kind::cancelled as soon as `stop` is requested, also while it waits for
    // the peer. With a `body` sink the reply body goes there (the size bound still holds) and HttpResponse::body stays
    // empty.
    HttpResponse send(const HttpRequest& request, std::stop_token stop, const HttpBodySink& body = {});

private:
    std::optional<std::string> m_caFile;
    std::size_t m_maxResponseBytes;
};

// Percent-encodes every byte but the unreserved characters (letters, digits, "-", ".", "_", "~"): safe as one path
// segment, as a query value and as a form value.
std::string percentEncoded(std::string_view text);

} // namespace halvorin
