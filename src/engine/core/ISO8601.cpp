/*
 * Parses and writes RFC 3339 date-times with std::chrono calendar arithmetic. Parsing moves one
 * cursor through the text, reads each field only when the one before it was read, and requires the
 * whole text to be used. The civil day becomes seconds since 1970 through sys_days, then time and
 * offset are added in whole seconds and the fraction last. Writing rounds to milliseconds and maps
 * the day count back through year_month_day.
 */
#include "core/ISO8601.h"

#include "core/Numbers.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace halvorin {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// Reads `count` ASCII digits at `pos` and advances past them.
std::optional<int> digits(std::string_view text, std::size_t& pos, std::size_t count) {
    // pos never passes the end, so the subtraction cannot wrap; too few characters left fails
    // before any is read.
    if (text.size() - pos < count) {
        return std::nullopt;
    }
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    pos += count;
    return value;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
    if (pos < text.size() && text[pos] == c) {
        ++pos;
        return true;
    }
    return false;
}

// Seconds from 1970-01-01 to the start of the given civil day, or nothing for a day that does not exist.
std::optional<std::int64_t> dayStart(int year, int month, int day) {
    // year_month_day::ok rejects days past the month's end, leap days included: 2024-02-29 passes,
    // 2025-02-29 fails.
    const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                           std::chrono::day{static_cast<unsigned>(day)}};
    if (!date.ok()) {
        return std::nullopt;
    }
    // sys_days counts days from 1970-01-01, so 1970-01-02 gives 1 × 86400 = 86400 seconds.
    return static_cast<std::int64_t>(std::chrono::sys_days{date}.time_since_epoch().count()) * kSecondsPerDay;
}

// "Z" gives 0; "+HH:MM" and "-HH:MM" give the offset east of UTC in seconds. Consumes the rest of the text.
std::optional<std::int64_t> zoneOffset(std::string_view text, std::size_t& pos) {
    if (expect(text, pos, 'Z')) {
        return 0;
    }
    int sign = 0;
    if (expect(text, pos, '+')) {
        sign = 1;
    } else if (expect(text, pos, '-')) {
        sign = -1;
    } else {
        return std::nullopt;
    }
    const auto hours = digits(text, pos, 2);
    if (!hours || !expect(text, pos, ':')) {
        return std::nullopt;
    }
    const auto minutes = digits(text, pos, 2);
    if (!minutes || *hours > 23 || *minutes > 59) {
        return std::nullopt;
    }
    return sign * (*hours * 3600 + *minutes * 60);
}

// The fraction after the seconds' full stop, as a value in [0, 1].
std::optional<double> fraction(std::string_view text, std::size_t& pos) {
    if (!expect(text, pos, '.')) {
        return std::nullopt;
    }
    const std::size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        ++pos;
    }
    if (pos == start) {
        return std::nullopt;
    }
    return parseDouble("0." + std::string(text.substr(start, pos - start)));
}

} // namespace

std::optional<Date> parseInternetDateTime(std::string_view text, FractionalSeconds form) {
    std::size_t pos = 0;
    const auto year = digits(text, pos, 4);
    const bool dateSeparated = year && expect(text, pos, '-');
    const auto month = dateSeparated ? digits(text, pos, 2) : std::nullopt;
    const auto day = month && expect(text, pos, '-') ? digits(text, pos, 2) : std::nullopt;
    const auto hour = day && expect(text, pos, 'T') ? digits(text, pos, 2) : std::nullopt;
    const auto minute = hour && expect(text, pos, ':') ? digits(text, pos, 2) : std::nullopt;
    const auto second = minute && expect(text, pos, ':') ? digits(text, pos, 2) : std::nullopt;
    // A field that fails leaves every later one empty, so a present second proves that year,
    // month, day, hour and minute are present before they are dereferenced here and below.
    if (!second || *hour > 23 || *minute > 59 || *second > 59) {
        return std::nullopt;
    }
    double fractionOfSecond = 0;
    // In the omitted form a full stop is left unread and the zone offset then fails on it, which
    // is how each form refuses the other's text.
    if (form == FractionalSeconds::included) {
        const auto value = fraction(text, pos);
        if (!value) {
            return std::nullopt;
        }
        fractionOfSecond = *value;
    }
    const auto offset = zoneOffset(text, pos);
    const auto start = dayStart(*year, *month, *day);
    if (!offset || !start || pos != text.size()) {
        return std::nullopt;
    }
    // Subtracting the offset gives UTC: "1970-01-02T01:00:00+02:00" is 86400 + 3600 − 7200 = 82800
    // seconds, 1970-01-01T23:00:00Z.
    const std::int64_t wholeSeconds = *start + *hour * 3600 + *minute * 60 + *second - *offset;
    return Date::fromSecondsSince1970(static_cast<double>(wholeSeconds) + fractionOfSecond);
}

std::optional<Date> parseISO8601Timestamp(std::string_view text) {
    // A text without a fraction fails the included form at its missing full stop and then reads as
    // omitted.
    if (auto date = parseInternetDateTime(text, FractionalSeconds::included)) {
        return date;
    }
    return parseInternetDateTime(text, FractionalSeconds::omitted);
}

std::string formatInternetDateTime(Date date, FractionalSeconds form) {
    // 0001-01-01T00:00:00Z and 9999-12-31T23:59:59.999Z.
    constexpr double kEarliest = -62135596800.0;
    constexpr double kLatest = 253402300799.999;
    double seconds = std::isnan(date.secondsSince1970) ? 0.0 : date.secondsSince1970;
    // kLatest ends at .999 so that rounding to milliseconds below cannot carry into the year
    // 10000.
    seconds = std::fmin(std::fmax(seconds, kEarliest), kLatest);

    // Rounding first lets the carry reach the seconds: 59.9996 s becomes 60000 ms and is written
    // as 00:01:00.
    const auto milliseconds = static_cast<std::int64_t>(std::llround(seconds * 1000.0));
    const std::int64_t millisecondsPerDay = kSecondsPerDay * 1000;
    std::int64_t days = milliseconds / millisecondsPerDay;
    // Division truncates toward zero, so a negative instant is moved down one day: -1 ms gives
    // days 0 and ofDay -1, then -1 and 86399999, written 1969-12-31T23:59:59.999Z.
    std::int64_t ofDay = milliseconds % millisecondsPerDay;
    if (ofDay < 0) {
        ofDay += millisecondsPerDay;
        --days;
    }
    const std::chrono::year_month_day civil{std::chrono::sys_days{std::chrono::days{days}}};
    const std::int64_t secondOfDay = ofDay / 1000;

    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(civil.year()),
                  static_cast<unsigned>(civil.month()), static_cast<unsigned>(civil.day()),
                  static_cast<int>(secondOfDay / 3600), static_cast<int>(secondOfDay / 60 % 60),
                  static_cast<int>(secondOfDay % 60));
    std::string text(buffer);
    if (form == FractionalSeconds::included) {
        std::snprintf(buffer, sizeof buffer, ".%03d", static_cast<int>(ofDay % 1000));
        text += buffer;
    }
    return text + "Z";
}

} // namespace halvorin
