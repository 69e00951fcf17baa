// The settings screens' pure rules: pairing codes, new alert rules, the minute bindings and the stepper's steps.

#include "views/settings/AlertRuleEditing.h"
#include "views/settings/MobilePairingCode.h"
#include "views/settings/SettingsForm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace halvorin {
namespace {

// One row of the pairing-code table: the text as typed, the expected normalized code and its
// dash-grouped display form; name becomes the gtest case name through the instantiation's lambda.
struct PairingCase {
    const char* name;
    const char* typed;
    const char* normalized;
    const char* formatted;
};

class PairingCode : public ::testing::TestWithParam<PairingCase> {};

// Both functions get the raw typed text, so formatting is checked to normalize on its own: "abcde"
// must normalize to "ABCDE" and format as "ABCD-E".
TEST_P(PairingCode, NormalisesAndGroups) {
    const auto& c = GetParam();
    EXPECT_EQ(normalizedMobilePairingCode(QString::fromUtf8(c.typed)), QString::fromUtf8(c.normalized));
    EXPECT_EQ(formattedMobilePairingCode(QString::fromUtf8(c.typed)), QString::fromUtf8(c.formatted));
}

INSTANTIATE_TEST_SUITE_P(
    Codes, PairingCode,
    ::testing::Values(PairingCase{"empty", "", "", ""}, PairingCase{"fourLettersOneGroup", "abcd", "ABCD", "ABCD"},
                      PairingCase{"fifthLetterStartsAGroup", "abcde", "ABCDE", "ABCD-E"},
                      PairingCase{"spacesAndDashesDropped", "ab cd-ef gh jk lm", "ABCDEFGHJKLM", "ABCD-EFGH-JKLM"},
                      PairingCase{"digitsOfTheAlphabetKept", "2345 6789 abcd", "23456789ABCD", "2345-6789-ABCD"},
                      PairingCase{"zeroOneIAndODropped", "0O1Iabcd", "ABCD", "ABCD"},
                      PairingCase{"cutAtTwelve", "ABCDEFGHJKLMNPQRSTUV", "ABCDEFGHJKLM", "ABCD-EFGH-JKLM"},
                      PairingCase{"trailingDashLeavesNoEmptyGroup", "ABCD-", "ABCD", "ABCD"},
                      PairingCase{"hangulAndFullWidthDropped", "가나ＡＢ23", "23", "23"},
                      PairingCase{"sharpSUpperCasesToTwoLetters", "straße", "STRASSE", "STRA-SSE"},
                      PairingCase{"letterWithACombiningAccentDroppedWhole", "a\u0301bcd", "BCD", "BCD"},
                      PairingCase{"digitWithAKeycapDroppedWhole", "ab2\u20E3cd", "ABCD", "ABCD"}),
    [](const auto& p) { return std::string(p.param.name); });

// The defaults a freshly made rule of one kind must carry; nullopt where the kind has no metric or
// no threshold.
struct NewRuleCase {
    const char* name;
    ExperimentAlertRuleKind kind;
    std::optional<std::string> metricName;
    std::optional<double> threshold;
    double durationSeconds;
    double cooldownSeconds;
};

class NewRule : public ::testing::TestWithParam<NewRuleCase> {};

// The clock is fixed at a fractional second so updatedAt is checked to come from the clock
// exactly, fraction included. The id must be 36 characters and survive a parse and print through
// UUID unchanged, which holds only when newAlertRule writes the same upper-case form UUID itself
// prints.
TEST_P(NewRule, HasTheKindsDefaults) {
    const auto& c = GetParam();
    const ManualClock clock(1'700'000'123.5);
    const ExperimentAlertRule rule = newAlertRule(c.kind, clock);
    EXPECT_EQ(rule.kind, c.kind);
    EXPECT_TRUE(rule.isEnabled);
    EXPECT_FALSE(rule.isDeleted);
    EXPECT_FALSE(rule.serverID.has_value());
    EXPECT_FALSE(rule.runID.has_value());
    EXPECT_EQ(rule.metricName, c.metricName);
    EXPECT_EQ(rule.threshold, c.threshold);
    EXPECT_EQ(rule.durationSeconds, c.durationSeconds);
    EXPECT_EQ(rule.cooldownSeconds, c.cooldownSeconds);
    EXPECT_EQ(rule.updatedAt, Date{1'700'000'123.5});
    // ASSERT rather than EXPECT stops the test before the parse below when the length is already
    // wrong.
    ASSERT_EQ(rule.id.size(), 36u);
    EXPECT_EQ(UUID::fromString(rule.id)->uuidString(), rule.id) << "upper-case canonical form";
}

using K = ExperimentAlertRuleKind;
// Most kinds share a 900-second duration and a 600-second cooldown; the cases named for their
// difference are etaWithin (600 s), serverIdle (1800 s, with a 21600-second or six-hour cooldown)
// and serverRecovered (cooldown 0). Only the metric kinds get the metric name "loss"; they and the
// temperature and VRAM kinds get a threshold.
INSTANTIATE_TEST_SUITE_P(
    Kinds, NewRule,
    ::testing::Values(NewRuleCase{"succeeded", K::succeeded, std::nullopt, std::nullopt, 900, 600},
                      NewRuleCase{"failed", K::failed, std::nullopt, std::nullopt, 900, 600},
                      NewRuleCase{"metricAbove", K::metricAbove, "loss", 0.1, 900, 600},
                      NewRuleCase{"metricBelow", K::metricBelow, "loss", 0.1, 900, 600},
                      NewRuleCase{"stalled", K::stalled, std::nullopt, std::nullopt, 900, 600},
                      NewRuleCase{"etaWithinWaitsTenMinutes", K::etaWithin, std::nullopt, std::nullopt, 600, 600},
                      NewRuleCase{"temperatureAbove", K::temperatureAbove, std::nullopt, 82.0, 900, 600},
                      NewRuleCase{"vramAbove", K::vramAbove, std::nullopt, 95.0, 900, 600},
                      NewRuleCase{"serverIdleHalfHourSixHours", K::serverIdle, std::nullopt, std::nullopt, 1800, 21600},
                      NewRuleCase{"serverDisconnected", K::serverDisconnected, std::nullopt, std::nullopt, 900, 600},
                      NewRuleCase{"serverRecoveredNoCooldown", K::serverRecovered, std::nullopt, std::nullopt, 900, 0}),
    [](const auto& p) { return std::string(p.param.name); });

// Two rules of the same kind made against the same clock must still differ, so the id cannot come
// from the kind and the time alone.
TEST(NewRule, EachRuleGetsItsOwnID) {
    const ManualClock clock;
    EXPECT_NE(newAlertRule(K::failed, clock).id, newAlertRule(K::failed, clock).id);
}

struct MinutesCase {
    const char* name;
    double seconds;
    int minutes;
};

class MinuteBinding : public ::testing::TestWithParam<MinutesCase> {};

// Conversion truncates toward zero: 90 s reads 1 and -90 s reads -1, not -2.
TEST_P(MinuteBinding, TruncatesTowardZero) {
    EXPECT_EQ(minutesFromSeconds(GetParam().seconds), GetParam().minutes);
}

// Non-finite input reads 0, and values beyond the range of int saturate at its largest or smallest
// value rather than overflowing.
INSTANTIATE_TEST_SUITE_P(
    Seconds, MinuteBinding,
    ::testing::Values(MinutesCase{"wholeMinutes", 900, 15}, MinutesCase{"ninetySecondsReadsOne", 90, 1},
                      MinutesCase{"underAMinuteReadsZero", 59.9, 0}, MinutesCase{"negativeTowardZero", -90, -1},
                      MinutesCase{"notANumberReadsZero", std::numeric_limits<double>::quiet_NaN(), 0},
                      MinutesCase{"infinityReadsZero", std::numeric_limits<double>::infinity(), 0},
                      MinutesCase{"hugeReadsLargestInteger", 1e30, std::numeric_limits<int>::max()},
                      MinutesCase{"hugeNegativeReadsSmallestInteger", -1e30, std::numeric_limits<int>::min()}),
    [](const auto& p) { return std::string(p.param.name); });

// Writing back multiplies by sixty: 6 gives 360, and 1440, the stepper's upper bound, gives 86400,
// one day.
TEST(MinuteBinding, WritesMinutesTimesSixty) {
    EXPECT_EQ(secondsFromMinutes(6), 360);
    EXPECT_EQ(secondsFromMinutes(1440), 86400);
}

struct StepCase {
    const char* name;
    int current;
    int delta;
    int minimum;
    int maximum;
    int expected;
};

class StepperStep : public ::testing::TestWithParam<StepCase> {};

// The delta is added and the sum clamped to the inclusive bounds, so a value already out of range
// steps and then clamps: 2000 - 5 = 1995 becomes 1440, and -30 + 5 = -25 becomes 0.
TEST_P(StepperStep, MovesThenClamps) {
    const auto& c = GetParam();
    EXPECT_EQ(steppedValue(c.current, c.delta, c.minimum, c.maximum), c.expected);
}

// Steps are added to the current value, not snapped to multiples of five, so 1 + 5 gives 6. The
// last case needs the largest int plus 5 to clamp to 1440 instead of wrapping negative. The lowest
// bound is 1 in the duration cases and 0 in the cooldown and out-of-range ones.
INSTANTIATE_TEST_SUITE_P(
    Steps, StepperStep,
    ::testing::Values(StepCase{"upByIncrement", 15, 5, 1, 1440, 20}, StepCase{"downByIncrement", 15, -5, 1, 1440, 10},
                      StepCase{"downStopsAtOne", 3, -5, 1, 1440, 1}, StepCase{"upStopsAt1440", 1438, 5, 1, 1440, 1440},
                      StepCase{"cooldownDownStopsAtZero", 5, -5, 0, 1440, 0},
                      StepCase{"aboveRangeStepsDownIntoIt", 2000, -5, 0, 1440, 1440},
                      StepCase{"belowRangeStepsUpIntoIt", -30, 5, 0, 1440, 0},
                      StepCase{"oddValueStepsFromItself", 1, 5, 0, 1440, 6},
                      StepCase{"noOverflowAtIntegerEnd", std::numeric_limits<int>::max(), 5, 0, 1440, 1440}),
    [](const auto& p) { return std::string(p.param.name); });

} // namespace
} // namespace halvorin
