#pragma once

#include "updates/FeedUpdater.h"

#include <filesystem>
#include <optional>
#include <stop_token>
#include <vector>

namespace halvorin {

// Reads the feed. Blocking; runs on the updater's worker thread. A requested `stop` ends it early as cancelled.
struct FeedFetch {
    std::vector<UpdateItem> items;
    std::optional<UpdateFailure> failure;
    bool cancelled = false; // neither items nor a failure
};
FeedFetch fetchUpdateFeed(const FeedUpdaterOptions& options, std::stop_token stop = {});

// Downloads the package straight into the cache folder as "<name>.part", checks its length and signature, and only
// then gives it its name. On any failure, and when `stop` is requested, nothing of it is left in the folder.
// Blocking; runs on the worker thread.
struct PackageFetch {
    std::optional<std::filesystem::path> file;
    std::optional<UpdateFailure> failure;
    bool cancelled = false; // neither a file nor a failure
};
PackageFetch downloadUpdatePackage(const UpdateItem& item, const FeedUpdaterOptions& options,
                                   std::stop_token stop = {});

} // namespace halvorin
