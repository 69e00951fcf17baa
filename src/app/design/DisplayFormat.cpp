/*
 * Formats numbers as locale-free ASCII strings. Each function returns an em dash instead of
 * converting a value that a 64-bit integer cannot hold or that is not finite.
 */
#include "design/DisplayFormat.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace halvorin {
namespace {

constexpr const char* kMissing = "—";

// Doubles strictly inside this bound convert to a 64-bit integer.
constexpr double kInt64Bound = 9223372036854775808.0;

bool fitsInt64(double value) {
    return std::isfinite(value) && value > -kInt64Bound && value < kInt64Bound;
}

} // namespace

std::string DisplayFormat::percent(double value) {
    // The range is checked on the rounded value before llround converts it. 87.5 gives "88%" and
    // −0.4 gives "0%".
    if (!fitsInt64(std::round(value))) {
        return kMissing;
    }
    return std::to_string(std::llround(value)) + "%";
}

std::string DisplayFormat::memory(double mebibytes) {
    if (!std::isfinite(mebibytes)) {
        return kMissing;
    }
    // 1536 MiB gives "1.5 GiB". 1023.9 MiB stays below the threshold and truncates to "1023 MiB".
    if (mebibytes >= 1024) {
        // Large enough for any finite double in fixed notation with one decimal, whose integer
        // part can run past 300 digits.
        char buffer[400];
        const auto result =
            std::to_chars(buffer, buffer + sizeof buffer, mebibytes / 1024, std::chars_format::fixed, 1);
        if (result.ec != std::errc()) {
            return kMissing;
        }
        return std::string(buffer, result.ptr) + " GiB";
    }
    const double whole = std::trunc(mebibytes);
    if (!fitsInt64(whole)) {
        return kMissing;
    }
    return std::to_string(static_cast<std::int64_t>(whole)) + " MiB";
}

std::string DisplayFormat::duration(std::optional<std::int64_t> seconds) {
    if (!seconds) {
        return kMissing;
    }
    const std::int64_t t = *seconds;
    const std::int64_t hours = t / 3600;
    // Minutes are the remainder within the hour. 7500 s is 2 h, and 7500 − 7200 = 300 s is 5 m, so
    // the text is "2h 5m".
    const std::int64_t minutes = (t - hours * 3600) / 60;
    if (t < 3600) {
        return std::to_string(minutes) + "m";
    }
    if (t < 86400) {
        return std::to_string(hours) + "h " + std::to_string(minutes) + "m";
    }
    // From one day up the minutes are dropped. 273600 s is 76 h, which reads "3d 4h".
    return std::to_string(hours / 24) + "d " + std::to_string(hours % 24) + "h";
}

} // namespace halvorin
