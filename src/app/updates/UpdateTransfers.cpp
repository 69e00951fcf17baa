#include "updates/UpdateTransfers.h"

#include "platform/AppPaths.h"
#include "platform/HttpClient.h"
#include "updates/PackageSignature.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace halvorin {

namespace {

using Kind = UpdateFailure::Kind;

struct FailureKinds {
    Kind timedOut;
    Kind unreachable;
    Kind redirected;
    Kind status;
    Kind tooLarge;
};

constexpr FailureKinds kFeedKinds{Kind::feedTimedOut, Kind::feedUnreachable, Kind::feedRedirected, Kind::feedStatus,
                                  Kind::feedUnreadable};
constexpr FailureKinds kPackageKinds{Kind::downloadTimedOut, Kind::downloadFailed, Kind::downloadRedirected,
                                     Kind::downloadStatus, Kind::downloadIncomplete};

// One GET; a reply other than 200 is a failure, a redirect among them.
std::optional<UpdateFailure> get(const std::string& url, std::chrono::milliseconds timeout, std::size_t maxBytes,
                                 const std::optional<std::string>& caFile, const FailureKinds& kinds,
                                 std::string& body) {
    HttpClient client(caFile, maxBytes);
    HttpRequest request;
    request.url = url;
    request.timeout = timeout;
    try {
        HttpResponse response = client.send(request);
        if (response.status >= 300 && response.status < 400) {
            return UpdateFailure{kinds.redirected, response.status};
        }
        if (response.status != 200) {
            return UpdateFailure{kinds.status, response.status};
        }
        body = std::move(response.body);
        return std::nullopt;
    } catch (const HttpError& error) {
        if (error.kind() == HttpError::Kind::timedOut) {
            return UpdateFailure{kinds.timedOut, 0};
        }
        if (error.kind() == HttpError::Kind::responseTooLarge) {
            return UpdateFailure{kinds.tooLarge, 0};
        }
        return UpdateFailure{kinds.unreachable, 0};
    }
}

// Creates `file` with mode 0600; fails when anything is already there.
bool writeWhole(const std::filesystem::path& file, const std::string& bytes) {
    const int descriptor = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor < 0) {
        return false;
    }
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t count = ::write(descriptor, bytes.data() + written, bytes.size() - written);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            break;
        }
        written += static_cast<std::size_t>(count);
    }
    const bool closed = ::close(descriptor) == 0;
    return closed && written == bytes.size();
}

std::optional<std::string> readWhole(const std::filesystem::path& file) {
    const int descriptor = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) {
        return std::nullopt;
    }
    std::string bytes;
    char buffer[65536];
    ssize_t count = 0;
    while ((count = ::read(descriptor, buffer, sizeof buffer)) != 0) {
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            ::close(descriptor);
            return std::nullopt;
        }
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(descriptor);
    return bytes;
}

// Saves the bytes as `part`, verifies what was saved, then moves it to `final`.
std::optional<UpdateFailure> saveVerified(const std::string& body, const UpdateItem& item,
                                          const FeedUpdaterOptions& options, const std::filesystem::path& part,
                                          const std::filesystem::path& final) {
    std::error_code ignored;
    try {
        createPrivateFolders(options.cacheFolder);
    } catch (const std::filesystem::filesystem_error&) {
        return UpdateFailure{Kind::cannotSave, 0};
    }
    std::filesystem::remove(part, ignored);
    if (!writeWhole(part, body)) {
        std::filesystem::remove(part, ignored);
        return UpdateFailure{Kind::cannotSave, 0};
    }
    const auto saved = readWhole(part);
    if (!saved) {
        std::filesystem::remove(part, ignored);
        return UpdateFailure{Kind::cannotSave, 0};
    }
    const auto* data = reinterpret_cast<const std::uint8_t*>(saved->data());
    if (!isPackageSignatureValid({data, saved->size()}, item.signature, options.publicKey)) {
        std::filesystem::remove(part, ignored);
        return UpdateFailure{Kind::signatureMismatch, 0};
    }
    std::error_code moved;
    std::filesystem::rename(part, final, moved);
    if (moved) {
        std::filesystem::remove(part, ignored);
        return UpdateFailure{Kind::cannotSave, 0};
    }
    return std::nullopt;
}

} // namespace

FeedFetch fetchUpdateFeed(const FeedUpdaterOptions& options) {
    FeedFetch fetch;
    std::string body;
    fetch.failure = get(options.feedURL, options.feedTimeout, options.maxFeedBytes, options.caFile, kFeedKinds, body);
    if (fetch.failure) {
        return fetch;
    }
    try {
        fetch.items = parseUpdateFeed(body);
    } catch (const UpdateFeedError&) {
        fetch.failure = UpdateFailure{Kind::feedUnreadable, 0};
    }
    return fetch;
}

PackageFetch downloadUpdatePackage(const UpdateItem& item, const FeedUpdaterOptions& options) {
    PackageFetch fetch;
    if (item.length > options.maxPackageBytes) {
        fetch.failure = UpdateFailure{Kind::downloadIncomplete, 0};
        return fetch;
    }
    std::string body;
    fetch.failure = get(item.packageURL, options.downloadTimeout, static_cast<std::size_t>(item.length), options.caFile,
                        kPackageKinds, body);
    if (fetch.failure) {
        return fetch;
    }
    if (body.size() != item.length) {
        fetch.failure = UpdateFailure{Kind::downloadIncomplete, 0};
        return fetch;
    }
    const auto final = options.cacheFolder / packageFileName(item);
    auto part = final;
    part += ".part";
    fetch.failure = saveVerified(body, item, options, part, final);
    if (!fetch.failure) {
        fetch.file = final;
    }
    return fetch;
}

} // namespace halvorin
