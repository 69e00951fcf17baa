/*
 * Sends HTTPS requests through libcurl and reports failures as HttpError. send() checks the URL
 * and the stop token, then builds one easy handle whose body, header and progress callbacks share
 * a Transfer record. That record holds the reply, the byte count and the reason for any abort. A
 * stoppable request runs through performStoppable so that a stop request wakes its wait; any other
 * request runs through curl_easy_perform. The libcurl result and the Transfer flags then become
 * either the response or one HttpError kind.
 */
#include "platform/HttpClient.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>

namespace halvorin {
namespace {

// libcurl's global setup must come before any easy handle is made. call_once runs it a single time
// even when clients are built on several threads at once.
void initialiseCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// State shared by the callbacks of one transfer; it lives on send()'s stack for as long as the
// easy handle runs.
struct Transfer {
    HttpResponse response;
    std::size_t maxBytes = 0;
    // Counts every body byte, whether it is stored in the response or handed to the sink, so the
    // size bound holds for both.
    std::size_t received = 0;
    bool tooLarge = false;
    const HttpBodySink* sink = nullptr;
    bool sinkRefused = false;
    std::stop_token stop;
};

std::size_t writeBody(char* data, std::size_t size, std::size_t count, void* context) {
    auto* transfer = static_cast<Transfer*>(context);
    const std::size_t length = size * count;
    // Example: with the 16 MiB default, 100 bytes of room left and a 200-byte piece, the whole
    // piece is refused and none of it is kept.
    if (transfer->received + length > transfer->maxBytes) {
        transfer->tooLarge = true;
        return 0; // aborts the transfer
    }
    transfer->received += length;
    if (transfer->sink == nullptr) {
        transfer->response.body.append(data, length);
    } else if (!(*transfer->sink)(std::string_view(data, length))) {
        // Returning anything but the piece's length makes libcurl end with a write error; the flag
        // lets send() report the real reason.
        transfer->sinkRefused = true;
        return 0;
    }
    return length;
}

// Called by libcurl while the transfer runs; a non-zero answer aborts it.
int checkStop(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(context)->stop.stop_requested() ? 1 : 0;
}

// Runs the transfer through a multi handle so that a stop request wakes its wait for the peer at once, instead of
// at libcurl's next periodic progress call.
CURLcode performStoppable(CURL* easy, const std::stop_token& stop) {
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!multi || curl_multi_add_handle(multi.get(), easy) != CURLM_OK) {
        return CURLE_OUT_OF_MEMORY;
    }
    CURLcode result = CURLE_OK;
    {
        // While this callback is registered, a stop request from any thread wakes curl_multi_poll
        // at once. The enclosing scope deregisters the callback before the easy handle is taken
        // out of the multi handle.
        std::stop_callback wake(stop, [handle = multi.get()] { curl_multi_wakeup(handle); });
        int running = 1;
        while (true) {
            if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
                result = CURLE_RECV_ERROR;
                break;
            }
            if (running == 0) {
                int queued = 0;
                const CURLMsg* message = curl_multi_info_read(multi.get(), &queued);
                // Once nothing is running, the finished transfer's own result is taken; a missing
                // done message counts as a reply that never came.
                result = message != nullptr && message->msg == CURLMSG_DONE ? message->data.result : CURLE_GOT_NOTHING;
                break;
            }
            if (stop.stop_requested()) {
                result = CURLE_ABORTED_BY_CALLBACK;
                break;
            }
            // Waits up to one second for socket activity or a wakeup, then loops to drive the
            // transfer and check the stop again.
            if (curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr) != CURLM_OK) {
                result = CURLE_RECV_ERROR;
                break;
            }
        }
    }
    curl_multi_remove_handle(multi.get(), easy);
    return result;
}

std::string trimmedField(std::string_view text) {
    const auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n';
    };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return std::string(text);
}

// Receives every header line, status lines included, with its line ending. Example: "Content-Type:
// text/plain\r\n" is stored as ("Content-Type", "text/plain"). The blank line that closes the
// headers has no colon and is skipped, and lines past the 200th entry are dropped.
std::size_t writeHeader(char* data, std::size_t size, std::size_t count, void* context) {
    auto* transfer = static_cast<Transfer*>(context);
    const std::size_t length = size * count;
    const std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {
        transfer->response.headers.clear(); // a new reply (after an interim 1xx) starts over
        return length;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && transfer->response.headers.size() < 200) {
        transfer->response.headers.emplace_back(trimmedField(line.substr(0, colon)),
                                                trimmedField(line.substr(colon + 1)));
    }
    return length;
}

// Only absolute https addresses with a host are sent.
void checkURL(const std::string& url) {
    std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
    // A parser refusal and a handle that could not be made are both reported as malformed.
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        throw HttpError(HttpError::Kind::invalidURL, "malformed URL");
    }
    char* scheme = nullptr;
    const bool https =
        curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && std::string_view(scheme) == "https";
    curl_free(scheme);
    if (!https) {
        throw HttpError(HttpError::Kind::invalidURL, "only https URLs are allowed");
    }
}

// Sorts libcurl results into the error kinds that callers act on; any code not listed falls to
// other.
HttpError::Kind errorKind(CURLcode code) {
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        return HttpError::Kind::timedOut;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
        return HttpError::Kind::connectionFailed;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
        return HttpError::Kind::tls;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
        return HttpError::Kind::invalidURL;
    default:
        return HttpError::Kind::other;
    }
}

} // namespace

HttpClient::HttpClient(std::optional<std::string> caFile, std::size_t maxResponseBytes)
    : m_caFile(std::move(caFile))
    , m_maxResponseBytes(maxResponseBytes) {
    initialiseCurlOnce();
}

HttpResponse HttpClient::send(const HttpRequest& request) {
    // A default stop_token has no stop state, so stop_possible() is false. The transfer then runs
    // through curl_easy_perform without a progress callback.
    return send(request, std::stop_token(), {});
}

HttpResponse HttpClient::send(const HttpRequest& request, std::stop_token stop, const HttpBodySink& body) {
    checkURL(request.url);
    if (stop.stop_requested()) {
        throw HttpError(HttpError::Kind::cancelled, "the transfer was cancelled");
    }
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) {
        throw HttpError(HttpError::Kind::other, "could not create a transfer");
    }
    CURL* h = easy.get();
    Transfer transfer;
    transfer.maxBytes = m_maxResponseBytes;
    transfer.sink = body ? &body : nullptr;
    transfer.stop = stop;
    char errorText[CURL_ERROR_SIZE] = {};

    std::unique_ptr<curl_slist, ListDeleter> headers;
    for (const auto& [name, value] : request.headers) {
        // A line break would end the header and start another one of the peer's choosing.
        if ((name + value).find_first_of("\r\n") != std::string::npos) {
            throw HttpError(HttpError::Kind::invalidRequest, "a header contains a line break");
        }
        const std::string line = name + ": " + value;
        // curl_slist_append returns the list's head, which is a new node only when the list was
        // empty. Releasing before reset keeps that head from being freed when it is the same node.
        // If the append fails, the list built so far stays owned and is freed by the throw.
        curl_slist* appended = curl_slist_append(headers.get(), line.c_str());
        if (!appended) {
            throw HttpError(HttpError::Kind::other, "out of memory");
        }
        (void)headers.release();
        headers.reset(appended);
    }
    // libcurl would otherwise add "Expect: 100-continue" to larger bodies.
    if (curl_slist* appended = curl_slist_append(headers.get(), "Expect:")) {
        (void)headers.release();
        headers.reset(appended);
    }

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (m_caFile) {
        curl_easy_setopt(h, CURLOPT_CAINFO, m_caFile->c_str());
    }
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // libcurl treats a time-out of zero as no time-out, so smaller values are raised to one
    // millisecond. A 0 ms request therefore times out almost at once rather than never.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, request.timeout.count())));
    // Lets libcurl refuse a reply whose announced length is already too large, before any body
    // arrives. writeBody still enforces the bound for replies that announce no length.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(m_maxResponseBytes));
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, writeBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, writeHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    // The progress callback is needed only when a stop can be requested, and NOPROGRESS set to 0
    // is what makes libcurl call it.
    if (stop.stop_possible()) {
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, checkStop);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    }
    if (request.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        // Clears the custom method set above so that the plain GET chosen by CURLOPT_HTTPGET is
        // sent.
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
    }
    if (request.body) {
        // libcurl reads the body from this buffer without copying it; `request` outlives the
        // transfer, so the buffer stays valid.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    } else if (request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
        // An empty body, announced as such: servers would otherwise wait for one.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    }

    const CURLcode code = stop.stop_possible() ? performStoppable(h, stop) : curl_easy_perform(h);
    // Checked first because an oversize reply and a refused piece both surface as a write error,
    // and the flags tell them apart. A reply refused on its announced length comes back as
    // CURLE_FILESIZE_EXCEEDED instead.
    if (transfer.tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
        throw HttpError(HttpError::Kind::responseTooLarge, "the reply is larger than the client accepts");
    }
    if (code == CURLE_ABORTED_BY_CALLBACK) {
        throw HttpError(HttpError::Kind::cancelled, "the transfer was cancelled");
    }
    if (transfer.sinkRefused) {
        throw HttpError(HttpError::Kind::other, "the receiver did not take the reply body");
    }
    if (code != CURLE_OK) {
        const std::string detail = errorText[0] != '\0' ? std::string(errorText) : curl_easy_strerror(code);
        throw HttpError(errorKind(code), detail);
    }
    long status = 0;
    // Any status, 3xx, 4xx and 5xx included, comes back as a reply rather than an error.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = static_cast<int>(status);
    return std::move(transfer.response);
}

// Example: "a b/" becomes "a%20b%2F". The space 0x20 gives kHex[2] and kHex[0], and the slash 0x2F
// gives kHex[2] and kHex[15]. Each byte of a multi-byte UTF-8 character is encoded on its own.
std::string percentEncoded(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += c;
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        }
    }
    return out;
}

} // namespace halvorin
