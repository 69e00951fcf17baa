/*
 * Tests the timestamp reader and writer with table-driven cases. Each ReadCase text goes through
 * parseISO8601Timestamp and must either fail or give the expected seconds since 1970. Each
 * WriteCase value goes through Date::fromSecondsSince1970 and is then written by
 * formatInternetDateTime in both fraction modes. A separate test checks that parseInternetDateTime
 * accepts only the form its FractionalSeconds mode names. testsupport::CaseName turns each row's
 * name field into the case name, so a failure reports which row broke.
 */
#include "core/ISO8601.h"

#include "support/CaseName.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

namespace halvorin {
namespace {

// Seconds since 1970 for 2025-03-01T12:34:56Z; most read rows and some write rows add a fraction
// or an offset to this base.
constexpr double k20250301T123456Z = 1740832496.0;

struct ReadCase {
    const char* name;
    const char* text;
    std::optional<double> secondsSince1970; // nothing when the text must not read
};

class TimestampReading : public ::testing::TestWithParam<ReadCase> {};

TEST_P(TimestampReading, readsInternetDateTimeWithOrWithoutFraction) {
    const auto date = parseISO8601Timestamp(GetParam().text);
    // Presence is compared first, so a text that reads when it must not (or the reverse) fails
    // here before the optional value is dereferenced.
    ASSERT_EQ(date.has_value(), GetParam().secondsSince1970.has_value());
    if (date) {
        // EXPECT_DOUBLE_EQ allows a few ulps, since a fraction such as .789 added to a ten-digit
        // second count has no exact double.
        EXPECT_DOUBLE_EQ(date->secondsSince1970, *GetParam().secondsSince1970);
    }
}

// Offsets are subtracted to reach UTC: +09:00 gives the base minus 32400 seconds and -05:00 gives
// the base plus 18000. The rejected rows pin a strict grammar: an upper-case T, a mandatory Z or
// colon-separated offset, at least one fraction digit, a real calendar date, hours below 24, no
// second 60, offsets below 24 hours, and nothing before or after the text.
INSTANTIATE_TEST_SUITE_P(
    Cases, TimestampReading,
    ::testing::Values(
        ReadCase{"utcWithoutFraction", "2025-03-01T12:34:56Z", k20250301T123456Z},
        ReadCase{"utcWithMilliseconds", "2025-03-01T12:34:56.789Z", k20250301T123456Z + 0.789},
        ReadCase{"microsecondsAsPythonWritesThem", "2025-03-01T12:34:56.000250Z", k20250301T123456Z + 0.00025},
        ReadCase{"oneFractionDigit", "2025-03-01T12:34:56.5Z", k20250301T123456Z + 0.5},
        ReadCase{"eastOffsetIsSubtracted", "2025-03-01T12:34:56+09:00", k20250301T123456Z - 9 * 3600},
        ReadCase{"westOffsetWithFraction", "2025-03-01T12:34:56.25-05:00", k20250301T123456Z + 5 * 3600 + 0.25},
        ReadCase{"halfHourOffset", "2025-03-01T12:34:56+05:30", k20250301T123456Z - 5.5 * 3600},
        ReadCase{"negativeZeroOffset", "2025-03-01T12:34:56-00:00", k20250301T123456Z},
        ReadCase{"leapDay", "2024-02-29T23:59:59Z", 1709251199.0},
        ReadCase{"beforeTheEpoch", "1969-12-31T23:59:59Z", -1.0},
        ReadCase{"offsetCrossesIntoThePreviousDay", "2025-03-12T01:00:00+09:00", 1741708800.0},
        ReadCase{"noLetterT", "2025-03-01 12:34:56Z", std::nullopt},
        ReadCase{"lowerCaseT", "2025-03-01t12:34:56Z", std::nullopt},
        ReadCase{"noTimeZone", "2025-03-01T12:34:56", std::nullopt},
        ReadCase{"noTimeZoneWithFraction", "2025-03-01T12:34:56.789", std::nullopt},
        ReadCase{"offsetWithoutColon", "2025-03-01T12:34:56+0900", std::nullopt},
        ReadCase{"fractionWithoutDigits", "2025-03-01T12:34:56.Z", std::nullopt},
        ReadCase{"dateOnly", "2025-03-01", std::nullopt}, ReadCase{"basicFormat", "20250301T123456Z", std::nullopt},
        ReadCase{"notALeapYear", "2025-02-29T00:00:00Z", std::nullopt},
        ReadCase{"monthThirteen", "2025-13-01T00:00:00Z", std::nullopt},
        ReadCase{"hour24", "2025-03-01T24:00:00Z", std::nullopt},
        ReadCase{"leapSecond", "2016-12-31T23:59:60Z", std::nullopt},
        ReadCase{"offsetBeyond23Hours", "2025-03-01T12:34:56+24:00", std::nullopt},
        ReadCase{"surroundingBlank", " 2025-03-01T12:34:56Z", std::nullopt},
        ReadCase{"trailingText", "2025-03-01T12:34:56Zjunk", std::nullopt},
        ReadCase{"signedDigits", "2025-+3-01T12:34:56Z", std::nullopt}, ReadCase{"empty", "", std::nullopt}),
    testsupport::CaseName{});

// Each mode reads one fixed form: included demands a fraction and omitted forbids one, while
// parseISO8601Timestamp above takes either.
TEST(TimestampForms, eachFormReadsOnlyItself) {
    EXPECT_FALSE(parseInternetDateTime("2025-03-01T12:34:56Z", FractionalSeconds::included));
    EXPECT_FALSE(parseInternetDateTime("2025-03-01T12:34:56.250Z", FractionalSeconds::omitted));
    EXPECT_TRUE(parseInternetDateTime("2025-03-01T12:34:56Z", FractionalSeconds::omitted));
    EXPECT_TRUE(parseInternetDateTime("2025-03-01T12:34:56.250Z", FractionalSeconds::included));
}

struct WriteCase {
    const char* name;
    double secondsSince1970;
    const char* withFraction;
    const char* withoutFraction;
};

class TimestampWriting : public ::testing::TestWithParam<WriteCase> {};

TEST_P(TimestampWriting, writesUTCRoundedToTheMillisecond) {
    const Date date = Date::fromSecondsSince1970(GetParam().secondsSince1970);
    EXPECT_EQ(formatInternetDateTime(date, FractionalSeconds::included), GetParam().withFraction);
    EXPECT_EQ(formatInternetDateTime(date, FractionalSeconds::omitted), GetParam().withoutFraction);
}

// Edge rows: NaN writes as the epoch, infinity clamps to the last millisecond of year 9999, and
// -1e300 clamps to the first instant of year 1. -0.5 lands half a second before midnight on
// 1969-12-31.
INSTANTIATE_TEST_SUITE_P(
    Cases, TimestampWriting,
    ::testing::Values(
        WriteCase{"quarterSecond", 1772352930.25, "2026-03-01T08:15:30.250Z", "2026-03-01T08:15:30Z"},
        WriteCase{"parsedMillisecondsComeBack", k20250301T123456Z + 0.789, "2025-03-01T12:34:56.789Z",
                  "2025-03-01T12:34:56Z"},
        WriteCase{"roundingCarriesIntoTheNextDay", 1709251199.9996, "2024-03-01T00:00:00.000Z", "2024-03-01T00:00:00Z"},
        WriteCase{"beforeTheEpoch", -0.5, "1969-12-31T23:59:59.500Z", "1969-12-31T23:59:59Z"},
        WriteCase{"notANumberIsTheEpoch", std::nan(""), "1970-01-01T00:00:00.000Z", "1970-01-01T00:00:00Z"},
        WriteCase{"infinityIsClampedToYear9999", std::numeric_limits<double>::infinity(), "9999-12-31T23:59:59.999Z",
                  "9999-12-31T23:59:59Z"},
        WriteCase{"farPastIsClampedToYear1", -1e300, "0001-01-01T00:00:00.000Z", "0001-01-01T00:00:00Z"}),
    testsupport::CaseName{});

} // namespace
} // namespace halvorin
