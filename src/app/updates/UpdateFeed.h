#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace halvorin {

// One release in the update feed.
struct UpdateItem {
    std::string version;   // shown to people, e.g. "1.5.0"
    std::string build;     // compared: decimal numbers separated by dots, e.g. "28" or "1.5.28"
    std::string published; // ISO 8601 date and time, as the feed gives it
    std::string packageURL;
    std::uint64_t length = 0; // bytes of the package
    std::string signature;    // base64 Ed25519 signature of the package's bytes
    std::string notes;        // plain text

    friend bool operator==(const UpdateItem&, const UpdateItem&) = default;
};

class UpdateFeedError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The feed is a JSON object {"items": [item, ...]} whose items carry "version", "build", "published", "url",
// "length", "signature" and "notes". Throws UpdateFeedError when the text is not such an object; an item with a
// missing or mistyped field, a build that is not dotted decimal numbers, or a length that is not a positive integer
// is left out, so that one bad entry does not hide the others.
std::vector<UpdateItem> parseUpdateFeed(std::string_view text);

// Whether `build` is decimal numbers separated by single dots.
bool isBuildNumber(std::string_view build);
// Compares two build numbers part by part as numbers of any size; a missing part counts as zero ("1" == "1.0").
// Both must satisfy isBuildNumber.
std::strong_ordering compareBuilds(std::string_view a, std::string_view b);

// The newest item whose build is greater than `runningBuild` (a running build that is not a build number counts as
// 0). `skippedBuild`, when given, hides an item whose build is not greater than it.
std::optional<UpdateItem> newestUpdate(const std::vector<UpdateItem>& items, std::string_view runningBuild,
                                       const std::optional<std::string>& skippedBuild);

// How long until the next automatic check: none left when no check was ever made, or when the last one is at least
// `interval` ago; a last check in the future (the clock was set back) counts as made now.
std::chrono::milliseconds nextAutomaticCheckDelay(std::optional<double> lastCheckSeconds, double nowSeconds,
                                                  std::chrono::seconds interval);

// The name a package is saved under in the cache folder: the last segment of its address when it is a plain file
// name (letters, digits, ".", "_", "-", "+"; not starting with a dot; at most 128 characters), else a name made
// from the build. Never a path.
std::string packageFileName(const UpdateItem& item);

} // namespace halvorin
