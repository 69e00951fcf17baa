/*
 * Tests the display helpers: the layout mode picked when the window is resized, parsing of stored
 * raw values for preference enums, the JSON for saved window frames, the percent, memory and
 * duration texts, hex colour parsing and the palette. Most groups are value-parameterized tables
 * whose rows are named through CaseName from their name field.
 */
#include "DisplayPreferences.h"
#include "design/AppPalette.h"
#include "design/Color.h"
#include "design/DisplayFormat.h"
#include "support/CaseName.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace halvorin {
namespace {

using testsupport::CaseName;
using Mode = DashboardLayoutMode;

// Row fields: the layout before the resize, the new window size, and the layout expected after it.
struct ResizeCase {
    const char* name;
    Mode current;
    double width;
    double height;
    Mode expected;
};

class ResizedWindow : public ::testing::TestWithParam<ResizeCase> {};

// The thresholds show the hysteresis. A width of 540 or less gives micro from detailed or mini.
// Detailed stays detailed while the window is at least 900 wide and 580 high. Mini and micro enter
// detailed only at 1000×640 or more. Micro turns into mini from a width of 600, whatever the
// height. So 999×900 stays mini, while 900×580 keeps detailed.
TEST_P(ResizedWindow, picksTheLayoutWithHysteresis) {
    const ResizeCase& row = GetParam();
    EXPECT_EQ(modeForResizedWindow(row.current, row.width, row.height), row.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Boundaries, ResizedWindow,
    ::testing::Values(ResizeCase{"detailedAtMicroWidthGoesMicro", Mode::detailed, 540, 900, Mode::micro},
                      ResizeCase{"detailedJustWiderGoesMini", Mode::detailed, 541, 900, Mode::mini},
                      ResizeCase{"detailedStaysAtItsLowerCorner", Mode::detailed, 900, 580, Mode::detailed},
                      ResizeCase{"detailedNarrowerThan900GoesMini", Mode::detailed, 899, 800, Mode::mini},
                      ResizeCase{"detailedShorterThan580GoesMini", Mode::detailed, 1200, 579, Mode::mini},
                      ResizeCase{"miniEntersDetailedAtItsCorner", Mode::mini, 1000, 640, Mode::detailed},
                      ResizeCase{"miniStaysBelow1000Wide", Mode::mini, 999, 900, Mode::mini},
                      ResizeCase{"miniStaysBelow640High", Mode::mini, 1000, 639, Mode::mini},
                      ResizeCase{"miniAtMicroWidthGoesMicro", Mode::mini, 540, 700, Mode::micro},
                      ResizeCase{"miniJustWiderThanMicroStays", Mode::mini, 541, 700, Mode::mini},
                      ResizeCase{"microStaysBelow600", Mode::micro, 599, 900, Mode::micro},
                      ResizeCase{"microGoesMiniAt600EvenWhenLow", Mode::micro, 600, 300, Mode::mini},
                      ResizeCase{"microEntersDetailedAtItsCorner", Mode::micro, 1000, 640, Mode::detailed},
                      ResizeCase{"microJustTooLowForDetailedGoesMini", Mode::micro, 1000, 639, Mode::mini}),
    CaseName{});

// Parsing needs an exact, case-sensitive match with no trimming, and an empty string gives
// nullopt. Each mode and metric kind parses back from its own rawValue. The system appearance maps
// to no colour scheme.
TEST(RawValues, nameACaseOnlyWhenExact) {
    EXPECT_EQ(dashboardLayoutModeFromRawValue("mini"), Mode::mini);
    EXPECT_EQ(dashboardLayoutModeFromRawValue("Mini"), std::nullopt);
    EXPECT_EQ(dashboardLayoutModeFromRawValue(" mini"), std::nullopt);
    EXPECT_EQ(dashboardLayoutModeFromRawValue(""), std::nullopt);
    EXPECT_EQ(appAppearanceFromRawValue("dark"), AppAppearance::dark);
    EXPECT_EQ(miniMetricKindFromRawValue("temperature"), MiniMetricKind::temperature);
    EXPECT_EQ(processDisplayModeFromRawValue("raw"), ProcessDisplayMode::raw);
    EXPECT_EQ(processDisplayModeFromRawValue("Raw"), std::nullopt);
    for (Mode mode : kAllDashboardLayoutModes) {
        EXPECT_EQ(dashboardLayoutModeFromRawValue(rawValue(mode)), mode);
    }
    for (MiniMetricKind kind : kAllMiniMetricKinds) {
        EXPECT_EQ(miniMetricKindFromRawValue(rawValue(kind)), kind);
    }
    EXPECT_STREQ(displayTitle(Mode::micro), "초미니");
    EXPECT_STREQ(displayTitle(MiniMetricKind::utilization), "GPU 사용률");
    EXPECT_EQ(colorScheme(AppAppearance::system), std::nullopt);
    EXPECT_EQ(colorScheme(AppAppearance::dark), ColorScheme::dark);
}

// Whole numbers are written with ".0", the keys come in the order x, y, width, height, and
// decoding the text gives back an equal map.
TEST(StoredWindowFrameJson, writesTheFourKeysInOrderAndReadsThemBack) {
    const StoredWindowFrames frames{{"mini", StoredWindowFrame{10, 20.5, 640, 480}}};
    const std::string text = encodeStoredWindowFrames(frames);
    EXPECT_EQ(text, R"({"mini":{"x":10.0,"y":20.5,"width":640.0,"height":480.0}})");
    EXPECT_EQ(decodeStoredWindowFrames(text), frames);
}

// Key order does not matter, unknown keys are dropped, and integer JSON numbers are read as
// doubles.
TEST(StoredWindowFrameJson, ignoresOtherKeysAndAcceptsIntegers) {
    EXPECT_EQ(decodeStoredWindowFrames(R"({"micro":{"height":3,"width":4,"y":2,"x":1,"extra":"kept out"}})"),
              (StoredWindowFrames{{"micro", StoredWindowFrame{1, 2, 4, 3}}}));
}

// One frame that lacks a key, a number given as a string, or a top-level array throws JsonError
// for the whole map; no partial map is returned.
TEST(StoredWindowFrameJson, oneFrameWithoutAKeyFailsTheWholeMap) {
    EXPECT_THROW(
        decodeStoredWindowFrames(R"({"mini":{"x":1,"y":2,"width":3,"height":4},"micro":{"x":1,"y":2,"width":3}})"),
        JsonError);
    EXPECT_THROW(decodeStoredWindowFrames(R"({"mini":{"x":"1","y":2,"width":3,"height":4}})"), JsonError);
    EXPECT_THROW(decodeStoredWindowFrames(R"([])"), JsonError);
}

// NaN has no JSON form, so encoding throws instead of writing it.
TEST(StoredWindowFrameJson, refusesToWriteANumberThatIsNotFinite) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THROW(encodeStoredWindowFrames({{"mini", StoredWindowFrame{nan, 0, 1, 1}}}), JsonError);
}

struct TextCase {
    const char* name;
    double value;
    const char* expected;
};

class PercentText : public ::testing::TestWithParam<TextCase> {};
// Rounds half away from zero, not to even: 2.5 gives "3%" and -0.5 gives "-1%". NaN, infinity and
// values beyond the int64 range (1e19) give a dash.
TEST_P(PercentText, roundsHalvesAwayFromZero) {
    EXPECT_EQ(DisplayFormat::percent(GetParam().value), GetParam().expected);
}
INSTANTIATE_TEST_SUITE_P(Table, PercentText,
                         ::testing::Values(TextCase{"zero", 0, "0%"}, TextCase{"halfGoesUp", 0.5, "1%"},
                                           TextCase{"justBelowHalfGoesDown", 42.49, "42%"},
                                           TextCase{"ninetyNineAndAHalf", 99.5, "100%"},
                                           TextCase{"negativeHalfGoesDown", -0.5, "-1%"},
                                           TextCase{"twoAndAHalfIsNotBankers", 2.5, "3%"},
                                           TextCase{"notANumber", std::nan(""), "—"},
                                           TextCase{"infinite", std::numeric_limits<double>::infinity(), "—"},
                                           TextCase{"outsideInt64", 1e19, "—"}),
                         CaseName{});

class MemoryText : public ::testing::TestWithParam<TextCase> {};
// Below 1024 the value is truncated toward zero and shown in MiB. From 1024 it is divided by 1024
// and printed with one decimal: 1280 gives 1.25, which printf rounds to "1.2 GiB". Very large
// negatives and NaN give a dash.
TEST_P(MemoryText, switchesToGiBAt1024) {
    EXPECT_EQ(DisplayFormat::memory(GetParam().value), GetParam().expected);
}
INSTANTIATE_TEST_SUITE_P(
    Table, MemoryText,
    ::testing::Values(TextCase{"zero", 0, "0 MiB"}, TextCase{"truncates", 512.9, "512 MiB"},
                      TextCase{"justBelowAGiB", 1023.9, "1023 MiB"}, TextCase{"exactlyAGiB", 1024, "1.0 GiB"},
                      TextCase{"twoGiB", 2048, "2.0 GiB"}, TextCase{"twentyFourGiB", 24576, "24.0 GiB"},
                      TextCase{"negativeTruncatesTowardZero", -5.7, "-5 MiB"},
                      // 1.25 GiB is exact in binary; printf's nearest-even gives 1.2.
                      TextCase{"exactHalfRoundsAsPrintfDoes", 1280, "1.2 GiB"},
                      TextCase{"notANumber", std::nan(""), "—"}, TextCase{"hugeNegative", -1e300, "—"}),
    CaseName{});

struct DurationCase {
    const char* name;
    std::optional<std::int64_t> seconds;
    const char* expected;
};
class DurationText : public ::testing::TestWithParam<DurationCase> {};
// Under 3600 seconds only minutes are shown, under 86400 hours and minutes, otherwise days and
// hours, each truncated: 90000 gives "1d 1h". Negatives stay in minutes and truncate toward zero
// (-61 gives "-1m"), and nullopt gives a dash.
TEST_P(DurationText, truncatesIntoItsBand) {
    EXPECT_EQ(DisplayFormat::duration(GetParam().seconds), GetParam().expected);
}
INSTANTIATE_TEST_SUITE_P(
    Table, DurationText,
    ::testing::Values(DurationCase{"none", std::nullopt, "—"}, DurationCase{"zero", 0, "0m"},
                      DurationCase{"underAMinute", 59, "0m"}, DurationCase{"aMinute", 60, "1m"},
                      DurationCase{"underAnHour", 3599, "59m"}, DurationCase{"anHour", 3600, "1h 0m"},
                      DurationCase{"anHourAndAMinute", 3660, "1h 1m"}, DurationCase{"underADay", 86399, "23h 59m"},
                      DurationCase{"aDay", 86400, "1d 0h"}, DurationCase{"aDayAndAnHour", 90000, "1d 1h"},
                      DurationCase{"negativeStaysInMinutes", -61, "-1m"}),
    CaseName{});

struct HexCase {
    const char* name;
    const char* text;
    Color expected;
};
// kFallback is what any text of the wrong length yields; kAccent is 62D4C5 with each byte divided
// by 255.
constexpr Color kFallback{0.40, 0.84, 0.78};
constexpr Color kAccent{0x62 / 255.0, 0xD4 / 255.0, 0xC5 / 255.0};

class HexColor : public ::testing::TestWithParam<HexCase> {};
// Surrounding whitespace and a leading '#' are dropped, and the rest must be exactly six
// characters or the fallback is used. Then only the leading run of hex digits is read as one
// number and split into red, green and blue bytes. "12ZZ34" reads 0x12, so only blue is set.
// "0x12AB" reads 0x12AB, giving green 0x12 and blue 0xAB. A Hangul character counts as one of the
// six and stops the read, giving black.
TEST_P(HexColor, readsSixDigitsOrFallsBack) {
    EXPECT_EQ(Color::hex(GetParam().text), GetParam().expected);
}
INSTANTIATE_TEST_SUITE_P(
    Table, HexColor,
    ::testing::Values(HexCase{"plain", "62D4C5", kAccent}, HexCase{"withHash", "#62D4C5", kAccent},
                      HexCase{"lowerCaseInSpacesAndLineBreak", "  62d4c5\n", kAccent},
                      HexCase{"fiveCharacters", "62D4C", kFallback}, HexCase{"empty", "", kFallback},
                      HexCase{"eightCharacters", "62D4C5FF", kFallback},
                      HexCase{"noHexadecimalDigitIsBlack", "ZZZZZZ", Color{0, 0, 0}},
                      HexCase{"onlyTheLeadingRunIsRead", "12ZZ34", Color{0, 0, 0x12 / 255.0}},
                      HexCase{"prefixCountsAsCharacters", "0x12AB", Color{0, 0x12 / 255.0, 0xAB / 255.0}},
                      HexCase{"innerSpaceStays", "62 4C5", Color{0, 0, 0x62 / 255.0}},
                      HexCase{"hangulCountsAsALetter", "가62D4C", Color{0, 0, 0}}),
    CaseName{});

// Palette colours are compared exactly by component, and green is fully opaque.
TEST(AppPaletteColours, areTheFiveNamedColours) {
    EXPECT_EQ(AppPalette::teal, (Color{0.34, 0.86, 0.76}));
    EXPECT_EQ(AppPalette::red, (Color{1.0, 0.38, 0.36}));
    EXPECT_EQ(AppPalette::green.qColor().alphaF(), 1.0);
}

} // namespace
} // namespace halvorin
