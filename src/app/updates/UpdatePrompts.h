#pragma once

#include "updates/UpdateFeed.h"

#include <filesystem>
#include <functional>
#include <string>

namespace halvorin {

// Why a check or a download ended without a result.
struct UpdateFailure {
    enum class Kind {
        feedUnreachable,  // no connection, a broken connection or a certificate that is not trusted
        feedTimedOut,     // the feed did not answer in time
        feedRedirected,   // the feed answered with a redirect, which is never followed
        feedStatus,       // the feed answered with another status than 200
        feedUnreadable,   // the feed is not the expected JSON document
        downloadFailed,   // the package could not be fetched
        downloadTimedOut, // the package did not arrive in time
        downloadRedirected,
        downloadStatus,
        downloadIncomplete, // fewer or more bytes than the feed announced
        signatureMismatch,  // the package is not signed by the program's key; the file was deleted
        cannotSave,         // the cache folder or file could not be written
    };

    Kind kind = Kind::feedUnreachable;
    int status = 0; // the HTTP status of the *Status kinds

    friend bool operator==(const UpdateFailure&, const UpdateFailure&) = default;
};

// What the user chose in the offer of a new version.
enum class UpdateChoice { download, later, skip };

// The updater's dialogs. Each is shown without blocking; the offer answers through `reply` exactly once.
class UpdatePrompts {
public:
    virtual ~UpdatePrompts() = default;

    // `runningLabel` is the running version as "1.4.0 (27)".
    virtual void offer(const UpdateItem& item, const std::string& runningLabel,
                       std::function<void(UpdateChoice)> reply) = 0;
    virtual void showUpToDate(const std::string& runningLabel) = 0;
    virtual void showFailure(const UpdateFailure& failure) = 0;
    // The verified package, left in the cache folder for the user to install.
    virtual void showDownloaded(const UpdateItem& item, const std::filesystem::path& package) = 0;
};

} // namespace halvorin
