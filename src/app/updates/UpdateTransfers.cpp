/*
 * Performs the updater's two blocking transfers: reading the feed into memory and parsing it, and
 * streaming a package into a private file in the cache folder. Both use one GET helper that maps
 * replies and client errors to failure kinds through a per-transfer table. A package lands in a
 * ".part" file, is checked for its declared length and then its signature over the mapped file,
 * and is renamed only when both pass. Cancellation is reported apart from failures and leaves no
 * file behind.
 */
#include "updates/UpdateTransfers.h"

#include "platform/AppPaths.h"
#include "platform/HttpClient.h"
#include "updates/PackageSignature.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvorin {

namespace {

using Kind = UpdateFailure::Kind;

// Which kind a transfer reports for a timeout, an unreachable server, a redirect, a non-200 status
// and a body over its byte cap.
struct FailureKinds {
    Kind timedOut;
    Kind unreachable;
    Kind redirected;
    Kind status;
    Kind tooLarge;
};

// A feed over its byte cap counts as unreadable, and a package over its cap as incomplete.
constexpr FailureKinds kFeedKinds{Kind::feedTimedOut, Kind::feedUnreachable, Kind::feedRedirected, Kind::feedStatus,
                                  Kind::feedUnreadable};
constexpr FailureKinds kPackageKinds{Kind::downloadTimedOut, Kind::downloadFailed, Kind::downloadRedirected,
                                     Kind::downloadStatus, Kind::downloadIncomplete};

struct Outcome {
    std::optional<UpdateFailure> failure;
    bool cancelled = false;
};

// One GET; a reply other than 200 is a failure, a redirect among them. With a `sink` the body goes there instead of
// into `body`.
Outcome get(const std::string& url, std::chrono::milliseconds timeout, std::size_t maxBytes,
            const FeedUpdaterOptions& options, const FailureKinds& kinds, std::stop_token stop, std::string& body,
            const HttpBodySink& sink = {}) {
    HttpClient client(options.caFile, maxBytes);
    HttpRequest request;
    request.url = url;
    request.timeout = timeout;
    try {
        HttpResponse response = client.send(request, std::move(stop), sink);
        // Redirects are reported with their status, e.g. 301, and never followed.
        if (response.status >= 300 && response.status < 400) {
            return {UpdateFailure{kinds.redirected, response.status}};
        }
        if (response.status != 200) {
            return {UpdateFailure{kinds.status, response.status}};
        }
        body = std::move(response.body);
        return {};
    } catch (const HttpError& error) {
        switch (error.kind()) {
        case HttpError::Kind::cancelled:
            // A cancellation carries no failure, so callers can tell a stop from an error.
            return {std::nullopt, true};
        case HttpError::Kind::timedOut:
            return {UpdateFailure{kinds.timedOut, 0}};
        case HttpError::Kind::responseTooLarge:
            return {UpdateFailure{kinds.tooLarge, 0}};
        default:
            return {UpdateFailure{kinds.unreachable, 0}};
        }
    }
}

// Writes `bytes` completely to `descriptor`.
bool writeAll(int descriptor, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t count = ::write(descriptor, bytes.data(), bytes.size());
        if (count < 0 && errno == EINTR) {
            continue;
        }
        // A write of zero bytes counts as failure, so the loop cannot spin forever.
        if (count <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(count));
    }
    return true;
}

// Verifies the saved package where it lies: the file is mapped, never copied into memory, so that a large package
// is held once.
std::optional<UpdateFailure> verifySaved(const std::filesystem::path& file, const UpdateItem& item,
                                         const FeedUpdaterOptions& options) {
    const int descriptor = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) {
        return UpdateFailure{Kind::cannotSave, 0};
    }
    struct stat status {};
    // Only a regular file is verified; a directory or device at the path fails as cannotSave.
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(descriptor);
        return UpdateFailure{Kind::cannotSave, 0};
    }
    // Length is checked before mapping, so a wrong-sized file is rejected without being read.
    if (static_cast<std::uint64_t>(status.st_size) != item.length) {
        ::close(descriptor);
        return UpdateFailure{Kind::downloadIncomplete, 0};
    }
    const auto size = static_cast<std::size_t>(status.st_size);
    // mmap rejects a zero length, so an empty file reaches the signature check as an empty span.
    // Closing the descriptor does not end the mapping.
    void* mapped = size == 0 ? nullptr : ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, descriptor, 0);
    ::close(descriptor);
    if (mapped == MAP_FAILED) {
        return UpdateFailure{Kind::cannotSave, 0};
    }
    const bool valid =
        isPackageSignatureValid({static_cast<const std::uint8_t*>(mapped), size}, item.signature, options.publicKey);
    if (mapped != nullptr) {
        ::munmap(mapped, size);
    }
    return valid ? std::nullopt : std::optional(UpdateFailure{Kind::signatureMismatch, 0});
}

// Receives the package straight into `part` (created anew with mode 0600), verifies what was saved, then moves it
// to `final`. `part` is removed on every way out but the last.
PackageFetch saveVerified(const UpdateItem& item, const FeedUpdaterOptions& options, const std::stop_token& stop,
                          const std::filesystem::path& part, const std::filesystem::path& final) {
    PackageFetch fetch;
    std::error_code ignored;
    try {
        createPrivateFolders(options.cacheFolder);
    } catch (const std::filesystem::filesystem_error&) {
        fetch.failure = UpdateFailure{Kind::cannotSave, 0};
        return fetch;
    }
    // A leftover .part from an interrupted run is removed first, because O_EXCL would otherwise
    // refuse to create it. O_NOFOLLOW refuses a symbolic link in its place.
    std::filesystem::remove(part, ignored);
    const int descriptor = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor < 0) {
        fetch.failure = UpdateFailure{Kind::cannotSave, 0};
        return fetch;
    }
    std::uint64_t received = 0;
    bool saved = true;
    std::string unused;
    // The declared length is the client's byte cap, and responseTooLarge maps to
    // downloadIncomplete. Each piece is written as it arrives, and a failed write returns false to
    // the client.
    const Outcome outcome = get(item.packageURL, options.downloadTimeout, static_cast<std::size_t>(item.length),
                                options, kPackageKinds, stop, unused, [&](std::string_view piece) {
                                    received += piece.size();
                                    saved = writeAll(descriptor, piece);
                                    return saved;
                                });
    // close() can report a write error that write() did not, so its result is folded into saved.
    saved = ::close(descriptor) == 0 && saved;
    fetch.cancelled = outcome.cancelled;
    // Precedence runs write failure, then the transfer's failure, then length, then signature. For
    // example, 900 of 1000 declared bytes with a 200 reply gives downloadIncomplete.
    if (!saved) {
        fetch.failure = UpdateFailure{Kind::cannotSave, 0};
    } else if (outcome.failure) {
        fetch.failure = outcome.failure;
    } else if (!fetch.cancelled && received != item.length) {
        fetch.failure = UpdateFailure{Kind::downloadIncomplete, 0};
    } else if (!fetch.cancelled) {
        fetch.failure = verifySaved(part, item, options);
    }
    // A cancelled fetch also removes the partial file.
    if (fetch.cancelled || fetch.failure) {
        std::filesystem::remove(part, ignored);
        return fetch;
    }
    std::error_code moved;
    // Within one folder the rename puts the verified file in place in one step, replacing an older
    // file of that name.
    std::filesystem::rename(part, final, moved);
    if (moved) {
        std::filesystem::remove(part, ignored);
        fetch.failure = UpdateFailure{Kind::cannotSave, 0};
        return fetch;
    }
    fetch.file = final;
    return fetch;
}

} // namespace

FeedFetch fetchUpdateFeed(const FeedUpdaterOptions& options, std::stop_token stop) {
    FeedFetch fetch;
    std::string body;
    const Outcome outcome =
        get(options.feedURL, options.feedTimeout, options.maxFeedBytes, options, kFeedKinds, std::move(stop), body);
    fetch.failure = outcome.failure;
    fetch.cancelled = outcome.cancelled;
    if (fetch.failure || fetch.cancelled) {
        return fetch;
    }
    try {
        // A body the parser rejects becomes feedUnreadable instead of an exception.
        fetch.items = parseUpdateFeed(body);
    } catch (const UpdateFeedError&) {
        fetch.failure = UpdateFailure{Kind::feedUnreadable, 0};
    }
    return fetch;
}

PackageFetch downloadUpdatePackage(const UpdateItem& item, const FeedUpdaterOptions& options, std::stop_token stop) {
    // A package declared larger than the configured maximum is refused before any file is opened
    // or request sent.
    if (item.length > options.maxPackageBytes) {
        PackageFetch fetch;
        fetch.failure = UpdateFailure{Kind::downloadIncomplete, 0};
        return fetch;
    }
    const auto final = options.cacheFolder / packageFileName(item);
    auto part = final;
    part += ".part";
    return saveVerified(item, options, stop, part, final);
}

} // namespace halvorin
