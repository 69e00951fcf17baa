#pragma once

#include "updates/FeedUpdater.h"

#include <filesystem>
#include <optional>
#include <vector>

namespace halvorin {

// Reads the feed. Blocking; runs on the updater's worker thread.
struct FeedFetch {
    std::vector<UpdateItem> items;
    std::optional<UpdateFailure> failure;
};
FeedFetch fetchUpdateFeed(const FeedUpdaterOptions& options);

// Downloads the package into the cache folder as "<name>.part", checks its length and signature, and only then gives
// it its name. On any failure nothing of it is left in the folder. Blocking; runs on the worker thread.
struct PackageFetch {
    std::optional<std::filesystem::path> file;
    std::optional<UpdateFailure> failure;
};
PackageFetch downloadUpdatePackage(const UpdateItem& item, const FeedUpdaterOptions& options);

} // namespace halvorin
