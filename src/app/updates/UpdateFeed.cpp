/*
 * Reads and judges the update feed. parseUpdateFeed keeps the well-formed items. newestUpdate uses
 * compareBuilds to pick the greatest build above the running and skipped ones.
 * nextAutomaticCheckDelay times the next check, and packageFileName names the saved file. Builds
 * are compared as digit texts and never converted to integers, so a long part cannot overflow.
 */
#include "updates/UpdateFeed.h"

#include "core/Json.h"

#include <algorithm>

namespace halvorin {

namespace {

std::optional<UpdateItem> itemFromJson(const Json& value) {
    // A missing or mistyped field ends in a caught JsonError, which drops only this item and not
    // the feed.
    try {
        const Json& object = json::requireObject(value, "item");
        UpdateItem item;
        item.version = json::asString(json::require(object, "version"), "version");
        item.build = json::asString(json::require(object, "build"), "build");
        item.published = json::asString(json::require(object, "published"), "published");
        item.packageURL = json::asString(json::require(object, "url"), "url");
        const std::int64_t length = json::asInt64(json::require(object, "length"), "length");
        item.signature = json::asString(json::require(object, "signature"), "signature");
        item.notes = json::asString(json::require(object, "notes"), "notes");
        // A non-positive length is rejected before the cast to unsigned, so -1 can never become a
        // huge size.
        if (!isBuildNumber(item.build) || length <= 0) {
            return std::nullopt;
        }
        item.length = static_cast<std::uint64_t>(length);
        return item;
    } catch (const JsonError&) {
        return std::nullopt;
    }
}

// Splits at each dot and strips leading zeros but keeps one digit, so "1.007.0" gives "1", "7",
// "0", and "00" gives "0"; compareNumbers depends on this.
std::vector<std::string_view> buildParts(std::string_view build) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto dot = build.find('.', start);
        std::string_view part = build.substr(start, dot == std::string_view::npos ? build.npos : dot - start);
        while (part.size() > 1 && part.front() == '0') {
            part.remove_prefix(1);
        }
        parts.push_back(part);
        if (dot == std::string_view::npos) {
            return parts;
        }
        start = dot + 1;
    }
}

// Two decimal numbers without leading zeros: the longer is greater, else the text decides.
std::strong_ordering compareNumbers(std::string_view a, std::string_view b) {
    // Example: "10" beats "9" by length alone, while "12" against "19" is settled by the text.
    if (a.size() != b.size()) {
        return a.size() <=> b.size();
    }
    const int order = a.compare(b);
    return order == 0 ? std::strong_ordering::equal
                      : (order < 0 ? std::strong_ordering::less : std::strong_ordering::greater);
}

bool isPlainFileName(std::string_view name) {
    // A leading dot rules out ".", ".." and hidden names, and neither slash is allowed, so the
    // name cannot point outside the cache folder.
    if (name.empty() || name.size() > 128 || name.front() == '.') {
        return false;
    }
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-' || c == '+';
    });
}

} // namespace

std::vector<UpdateItem> parseUpdateFeed(std::string_view text) {
    Json document;
    try {
        document = parseJson(text);
    } catch (const JsonError& error) {
        throw UpdateFeedError(std::string("the feed is not JSON: ") + error.what());
    }
    // A document that is not an object, that lacks "items", or whose "items" is not an array is an
    // error; an empty array gives an empty list.
    const Json* items = document.is_object() ? json::optional(document, "items") : nullptr;
    if (items == nullptr || !items->is_array()) {
        throw UpdateFeedError("the feed has no list of items");
    }
    std::vector<UpdateItem> parsed;
    for (const Json& value : *items) {
        if (auto item = itemFromJson(value)) {
            parsed.push_back(std::move(*item));
        }
    }
    return parsed;
}

bool isBuildNumber(std::string_view build) {
    if (build.empty() || build.front() == '.' || build.back() == '.' || build.find("..") != build.npos) {
        return false;
    }
    return std::all_of(build.begin(), build.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

std::strong_ordering compareBuilds(std::string_view a, std::string_view b) {
    const auto left = buildParts(a);
    const auto right = buildParts(b);
    // The shorter build is padded with "0": "1.5" equals "1.5.0", and "1.10" beats "1.9" at the
    // second part because "10" is longer.
    for (std::size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
        const std::string_view x = i < left.size() ? left[i] : "0";
        const std::string_view y = i < right.size() ? right[i] : "0";
        if (const auto order = compareNumbers(x, y); order != 0) {
            return order;
        }
    }
    return std::strong_ordering::equal;
}

std::optional<UpdateItem> newestUpdate(const std::vector<UpdateItem>& items, std::string_view runningBuild,
                                       const std::optional<std::string>& skippedBuild) {
    const std::string_view running = isBuildNumber(runningBuild) ? runningBuild : "0";
    const UpdateItem* newest = nullptr;
    for (const UpdateItem& item : items) {
        if (compareBuilds(item.build, running) <= 0) {
            continue;
        }
        // A skipped build that is not a build number is ignored; a valid one hides that build and
        // every older one, so skipping "30" also hides "29".
        if (skippedBuild && isBuildNumber(*skippedBuild) && compareBuilds(item.build, *skippedBuild) <= 0) {
            continue;
        }
        // Only a strictly greater build replaces the pick, so among equal builds such as "2" and
        // "2.0" the first one listed wins.
        if (newest == nullptr || compareBuilds(item.build, newest->build) > 0) {
            newest = &item;
        }
    }
    return newest ? std::optional<UpdateItem>(*newest) : std::nullopt;
}

std::chrono::milliseconds nextAutomaticCheckDelay(std::optional<double> lastCheckSeconds, double nowSeconds,
                                                  std::chrono::seconds interval) {
    if (!lastCheckSeconds) {
        return std::chrono::milliseconds(0);
    }
    // Example: a last check 3,600 s ago with a 24 h interval leaves 82,800 s, returned as
    // 82,800,000 ms; a last check in the future clamps elapsed to 0 and gives the full interval.
    const double elapsed = std::max(0.0, nowSeconds - *lastCheckSeconds);
    const double left = std::chrono::duration<double>(interval).count() - elapsed;
    // Written as !(left > 0) so that a NaN from a bad stored time also means check now.
    if (!(left > 0)) {
        return std::chrono::milliseconds(0);
    }
    return std::chrono::milliseconds(static_cast<std::int64_t>(left * 1000.0));
}

std::string packageFileName(const UpdateItem& item) {
    std::string_view address = item.packageURL;
    // npos is the largest size, so min cuts at whichever of "?" and "#" comes first, or keeps the
    // whole address when neither occurs.
    address = address.substr(0, std::min(address.find('?'), address.find('#')));
    const auto scheme = address.find("://");
    // Without the scheme, a bare host has no slash left and falls back to the build name instead
    // of becoming the file name.
    if (scheme != std::string_view::npos) {
        address.remove_prefix(scheme + 3);
    }
    const auto slash = address.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? std::string_view() : address.substr(slash + 1);
    if (isPlainFileName(last)) {
        return std::string(last);
    }
    return "Halvorin-" + item.build + ".package";
}

} // namespace halvorin
