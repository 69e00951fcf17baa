/*
 * Tests the detail view's rules as pure functions, driven by parameter tables whose rows carry
 * their own name for the test's title. Most rows pin a formula at its edges: the floors and clamps
 * of scaled sizes, rounding and truncation in texts, and the thresholds where a tint or a choice
 * changes. Fixture devices and snapshots come from the sample helpers and are then edited field by
 * field, so each case states only what it depends on. Locale-dependent text is checked under a
 * fixed Korean locale.
 */
#include "views/detail/DetailRules.h"
#include "DetailSamples.h"
#include "design/AdaptiveGridLayout.h"
#include "design/AppPalette.h"
#include "design/MetricLine.h"
#include "design/PopupFrame.h"
#include "design/StatusDot.h"
#include "design/TextStyles.h"
#include "support/CaseName.h"
#include "views/detail/ProcessTable.h"
#include "views/detail/UtilizationChart.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

namespace halvorin::detail {
namespace {

using testsupport::CaseName;
namespace samples = testsupport::detail;

// Fixes number grouping, letter case folding and the time-of-day wording for every locale-taking
// function below, so results do not depend on the machine's locale.
const QLocale kKorean(QLocale::Korean, QLocale::SouthKorea);
// Quiet NaN, fed in to check that each function turns a value that is not finite into a dash, zero
// or a default, rather than passing it on.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Card sizes: the three columns of the size table, each size max(k × s, floor).
struct SizeCase {
    const char* name;
    double scale;
    GPUCardMetrics expected;
};
// Every metric is compared within 1e-9, so a floor or scale factor off by even a fraction fails,
// and the message gives the index in the list below.
class CardSizes : public ::testing::TestWithParam<SizeCase> {};
TEST_P(CardSizes, followTheScaleAboveTheirFloors) {
    const GPUCardMetrics got = GPUCardMetrics::at(GetParam().scale);
    const GPUCardMetrics& want = GetParam().expected;
    const double gotValues[] = {got.sectionSpacing,   got.horizontalMargin, got.topMargin,       got.bottomMargin,
                                got.avatarFont,       got.avatarWidth,      got.titleSpacing,    got.indexStateSpacing,
                                got.indexFont,        got.stateFont,        got.nameFont,        got.utilizationFont,
                                got.chartHeight,      got.chartLineWidth,   got.lastPointSize,   got.metricRowsSpacing,
                                got.metricRowSpacing, got.metricTitleFont,  got.metricValueFont, got.barHeight,
                                got.footerSpacing,    got.footerFont,       got.uuidFont};
    const double wantValues[] = {
        want.sectionSpacing,    want.horizontalMargin, want.topMargin,         want.bottomMargin,    want.avatarFont,
        want.avatarWidth,       want.titleSpacing,     want.indexStateSpacing, want.indexFont,       want.stateFont,
        want.nameFont,          want.utilizationFont,  want.chartHeight,       want.chartLineWidth,  want.lastPointSize,
        want.metricRowsSpacing, want.metricRowSpacing, want.metricTitleFont,   want.metricValueFont, want.barHeight,
        want.footerSpacing,     want.footerFont,       want.uuidFont};
    for (std::size_t i = 0; i < std::size(gotValues); ++i) {
        EXPECT_NEAR(gotValues[i], wantValues[i], 1e-9) << "size " << i;
    }
    EXPECT_EQ(got.showsName, want.showsName);
    EXPECT_EQ(got.showsUUIDTail, want.showsUUIDTail);
}
INSTANTIATE_TEST_SUITE_P(
    Table, CardSizes,
    ::testing::Values(
        SizeCase{"smallestScaleSitsOnSeveralFloors", 0.65, {9.1, 1.95, 3.9, 10.4, 10,  12,    1.95, 4.55, 11,
                                                            8,   9,    18,  35.1, 1.3, 14.3,  6,    3.25, 8,
                                                            8,   3.9,  9.1, 9,    8,   false, false}},
        SizeCase{"defaultScale", 1.0, {14, 3,  6, 16, 13, 18, 3, 7,  14, 10, 11,   23,  54,
                                       2,  22, 9, 5,  10, 11, 6, 14, 11, 10, true, true}},
        SizeCase{"largestScale", 1.2, {16.8, 3.6,  7.2,  19.2, 15.6, 21.6, 3.6, 8.4,  16.8, 12, 13.2, 27.6, 64.8,
                                       2.4,  26.4, 10.8, 6,    12,   13.2, 7.2, 16.8, 13.2, 12, true, true}}),
    CaseName{});

struct ThresholdCase {
    const char* name;
    double scale;
    bool showsName;
    bool showsUUIDTail;
};
// Pairs a value just at each threshold with one just below it: the name shows from 0.85, the UUID
// tail only from 0.9, so between them a card has a name but no tail.
class CardDetails : public ::testing::TestWithParam<ThresholdCase> {};
TEST_P(CardDetails, dropNameAndUUIDTailOnSmallCards) {
    const auto metrics = GPUCardMetrics::at(GetParam().scale);
    EXPECT_EQ(metrics.showsName, GetParam().showsName);
    EXPECT_EQ(metrics.showsUUIDTail, GetParam().showsUUIDTail);
}
INSTANTIATE_TEST_SUITE_P(Table, CardDetails,
                         ::testing::Values(ThresholdCase{"nameFromPoint85", 0.85, true, false},
                                           ThresholdCase{"noNameBelowPoint85", 0.84, false, false},
                                           ThresholdCase{"uuidTailFromPoint9", 0.9, true, true},
                                           ThresholdCase{"noUUIDTailBelowPoint9", 0.89, true, false}),
                         CaseName{});

// Starts from sample GPU 0 at 50% and overrides only the three readings the power and temperature
// texts use; a nullopt argument clears that reading.
GPUDevice gpuWith(std::optional<double> draw, std::optional<double> limit, std::optional<double> temperature) {
    GPUDevice gpu = samples::sampleGPU(0, 50);
    gpu.powerDrawWatts = draw;
    gpu.powerLimitWatts = limit;
    gpu.temperatureCelsius = temperature;
    return gpu;
}

struct CardTextCase {
    const char* name;
    GPUDevice gpu;
    const char* power;
    double powerFraction;
    const char* temperature;
};
class CardTexts : public ::testing::TestWithParam<CardTextCase> {};
TEST_P(CardTexts, showEveryReadingOrADash) {
    // The second argument is the job count, which these cases do not check.
    const auto texts = GPUCardTexts::of(GetParam().gpu, 3);
    EXPECT_EQ(texts.power, GetParam().power);
    EXPECT_DOUBLE_EQ(texts.powerFraction, GetParam().powerFraction);
    EXPECT_EQ(texts.temperature, GetParam().temperature);
}
INSTANTIATE_TEST_SUITE_P(
    Table, CardTexts,
    ::testing::Values(
        CardTextCase{"drawAndLimitTruncated", gpuWith(287.9, 450, 64.7), "287 / 450 W", 287.9 / 450, "64°C"},
        CardTextCase{"drawWithoutLimitHasAnEmptyBar", gpuWith(287.9, std::nullopt, 64), "287 W", 0, "64°C"},
        CardTextCase{"noDrawIsADash", gpuWith(std::nullopt, 450, std::nullopt), "—", 0, "—"},
        CardTextCase{"zeroLimitHasAnEmptyBar", gpuWith(100, 0, 30), "100 / 0 W", 0, "30°C"},
        CardTextCase{"drawAboveLimitFillsTheBar", gpuWith(500, 450, 30), "500 / 450 W", 1, "30°C"},
        CardTextCase{"notFiniteDrawIsADash", gpuWith(kNaN, 450, kNaN), "—", 0, "—"}),
    CaseName{});

// Sample GPU 3 at 87% gives the index and BUSY texts, and three jobs appear in both the tooltip
// and the accessible label.
TEST(CardTexts, writeIndexStateMemoryTailAndTooltip) {
    GPUDevice gpu = samples::sampleGPU(3, 87);
    gpu.uuid = "GPU-12345678-aaaa-bbbb-cccc-0123456789ab";
    gpu.memoryUsedMiB = 1536;
    gpu.memoryTotalMiB = 2048;
    const auto texts = GPUCardTexts::of(gpu, 3);
    EXPECT_EQ(texts.index, "GPU 3");
    EXPECT_EQ(texts.state, "BUSY");
    EXPECT_EQ(texts.stateTint, Tint::amber);
    EXPECT_EQ(texts.utilization, "87%");
    // 1536 MiB of 2048 is shown in GiB with one decimal (1.5 of 2.0), and the fraction is 1536 /
    // 2048 = 0.75.
    EXPECT_EQ(texts.memory, "1.5 GiB / 2.0 GiB");
    EXPECT_DOUBLE_EQ(texts.memoryFraction, 0.75);
    // The tail is the final twelve-character group of the UUID.
    EXPECT_EQ(texts.uuidTail, "0123456789ab");
    EXPECT_EQ(texts.tooltip, "3개 작업 · 클릭하여 보기");
    EXPECT_EQ(texts.accessibleLabel, "GPU 3, 87%, 3개 작업");

    gpu.memoryUsedMiB = 900;
    gpu.memoryTotalMiB = 1000;
    // 900 of 1000 MiB stays in MiB, since neither amount reaches 1024 MiB.
    EXPECT_EQ(GPUCardTexts::of(gpu, 0).memory, "900 MiB / 1000 MiB");
    EXPECT_EQ(GPUCardTexts::of(gpu, 0).tooltip, "0개 작업 · 클릭하여 보기");
    // A UUID without a twelve-character final group is returned whole.
    EXPECT_EQ(uuidTail("GPU-short"), "GPU-short");
}

TEST(CardTexts, colourTheStateAndItsSymbol) {
    GPUDevice idle = samples::sampleGPU(0, 0);
    GPUDevice maxed = samples::sampleGPU(0, 95);
    const auto idleTexts = GPUCardTexts::of(idle, 0);
    // Utilization 0 is IDLE with a secondary state tint but a blue avatar; 95 is MAX, and there
    // the state and the avatar both turn red.
    const auto maxTexts = GPUCardTexts::of(maxed, 0);
    EXPECT_EQ(idleTexts.state, "IDLE");
    EXPECT_EQ(idleTexts.stateTint, Tint::secondary);
    EXPECT_EQ(idleTexts.avatarTint, Tint::blue);
    EXPECT_EQ(maxTexts.state, "MAX");
    EXPECT_EQ(maxTexts.stateTint, Tint::red);
    EXPECT_EQ(maxTexts.avatarTint, Tint::red);
}

// Summary tiles.
HostSnapshot snapshotOf(std::vector<double> utilizations, std::vector<std::optional<double>> temperatures) {
    std::vector<GPUDevice> gpus;
    for (std::size_t i = 0; i < utilizations.size(); ++i) {
        GPUDevice gpu = samples::sampleGPU(int(i), utilizations[i]);
        gpu.temperatureCelsius = i < temperatures.size() ? temperatures[i] : std::nullopt;
        gpus.push_back(gpu);
    }
    return HostSnapshot(samples::fixedUUID(1), "host", Date{samples::kNow}, 87, gpus, {});
}

struct TileCase {
    const char* name;
    std::vector<double> utilizations;
    std::vector<std::optional<double>> temperatures;
    const char* utilizationValue;
    const char* utilizationDetail;
    Tint utilizationTint;
    const char* temperatureValue;
    Tint temperatureTint;
};
class SummaryTiles : public ::testing::TestWithParam<TileCase> {};
TEST_P(SummaryTiles, compareUnroundedValues) {
    // Tile 0 is utilization (average, then the top value and idle count in its detail) and tile 2
    // is temperature.
    const auto tiles = summaryTiles(snapshotOf(GetParam().utilizations, GetParam().temperatures));
    EXPECT_EQ(tiles[0].value, GetParam().utilizationValue);
    EXPECT_EQ(tiles[0].detail, GetParam().utilizationDetail);
    EXPECT_EQ(tiles[0].tint, GetParam().utilizationTint);
    EXPECT_EQ(tiles[2].value, GetParam().temperatureValue);
    EXPECT_EQ(tiles[2].tint, GetParam().temperatureTint);
}
INSTANTIATE_TEST_SUITE_P(
    Table, SummaryTiles,
    ::testing::Values(
        TileCase{"threeBusyGPUs", {60, 80, 100}, {50}, "80%", "최고 100% · 유휴 0", Tint::amber, "50°C", Tint::green},
        TileCase{"noGPUs", {}, {}, "0%", "최고 0% · 유휴 0", Tint::teal, "—", Tint::secondary},
        TileCase{"averageOf94Point6IsWritten95ButAmber",
                 {94.6},
                 {82.0},
                 "95%",
                 "최고 95% · 유휴 0",
                 Tint::amber,
                 "82°C",
                 Tint::red},
        TileCase{"exactly95IsRed", {95}, {81.9}, "95%", "최고 95% · 유휴 0", Tint::red, "81°C", Tint::amber},
        TileCase{"exactly70IsAmber", {70}, {70.0}, "70%", "최고 70% · 유휴 0", Tint::amber, "70°C", Tint::amber},
        TileCase{"justBelow70IsTeal", {69.99}, {69.99}, "70%", "최고 70% · 유휴 0", Tint::teal, "69°C", Tint::green},
        TileCase{"idleGPUsAreCounted",
                 {0, 1, 50},
                 {std::nullopt, 40},
                 "17%",
                 "최고 50% · 유휴 2",
                 Tint::teal,
                 "40°C",
                 Tint::green}),
    CaseName{});

TEST(SummaryTiles, countJobsAndProcessesAndShowMemory) {
    // Two GPUs and eight processes from the sample snapshot; tile 1 is memory and tile 3 the job
    // groups.
    const auto snapshot = samples::sampleSnapshot(2, 8);
    const auto tiles = summaryTiles(snapshot);
    EXPECT_EQ(tiles[1].title, "VRAM");
    EXPECT_EQ(tiles[1].tint, Tint::blue);
    EXPECT_EQ(tiles[1].detail, "/ 160.0 GiB");
    // Four ranks of one job, two of another, two single processes.
    EXPECT_EQ(tiles[3].value, "4 그룹");
    EXPECT_EQ(tiles[3].detail, "8 프로세스");
    EXPECT_EQ(tiles[3].tint, Tint::teal);
}

struct GridScaleCase {
    const char* name;
    double cardScale;
    double scale, minimum, maximum, horizontal, vertical, section;
};
class DetailGrid : public ::testing::TestWithParam<GridScaleCase> {};
TEST_P(DetailGrid, clampsTheScaleAndSizesTheGrid) {
    // The card scale is clamped to [0.65, 1.2] with NaN taken as 1; the column widths and
    // horizontal spacing scale straight from 290, 430 and 26, but at 0.65 the vertical spacing 18
    // × 0.65 = 11.7 is raised to 12 and the section spacing 7.8 to 9.
    const auto got = DetailGridMetrics::at(GetParam().cardScale);
    EXPECT_NEAR(got.scale, GetParam().scale, 1e-9);
    EXPECT_NEAR(got.grid.minimumColumnWidth, GetParam().minimum, 1e-9);
    EXPECT_NEAR(got.grid.maximumColumnWidth, GetParam().maximum, 1e-9);
    EXPECT_NEAR(got.grid.horizontalSpacing, GetParam().horizontal, 1e-9);
    EXPECT_NEAR(got.grid.verticalSpacing, GetParam().vertical, 1e-9);
    EXPECT_NEAR(got.sectionSpacing, GetParam().section, 1e-9);
}
INSTANTIATE_TEST_SUITE_P(Table, DetailGrid,
                         ::testing::Values(GridScaleCase{"smallest", 0.65, 0.65, 188.5, 279.5, 16.9, 12, 9},
                                           GridScaleCase{"default", 1.0, 1.0, 290, 430, 26, 18, 12},
                                           GridScaleCase{"largest", 1.2, 1.2, 348, 516, 31.2, 21.6, 14.4},
                                           GridScaleCase{"belowIsRaised", 0.5, 0.65, 188.5, 279.5, 16.9, 12, 9},
                                           GridScaleCase{"aboveIsLowered", 1.5, 1.2, 348, 516, 31.2, 21.6, 14.4},
                                           GridScaleCase{"notANumberIsDrawnAtOne", kNaN, 1.0, 290, 430, 26, 18, 12}),
                         CaseName{});

struct ArrangementCase {
    const char* name;
    double width;
    std::vector<double> heights;
    int columns;
    double columnWidth;
    std::vector<QRectF> frames;
    double height;
};
class GridArrangement : public ::testing::TestWithParam<ArrangementCase> {};
TEST_P(GridArrangement, fitsColumnsAndCentresThem) {
    // Minimum and maximum column width, then horizontal and vertical spacing, as at scale 1.
    const AdaptiveGridMetrics metrics{290, 430, 26, 18};
    const auto got = arrangeAdaptiveGrid(GetParam().width, GetParam().heights, metrics);
    EXPECT_EQ(got.columns, GetParam().columns);
    EXPECT_NEAR(got.columnWidth, GetParam().columnWidth, 1e-9);
    ASSERT_EQ(got.frames.size(), GetParam().frames.size());
    for (std::size_t i = 0; i < got.frames.size(); ++i) {
        EXPECT_EQ(got.frames[i], GetParam().frames[i]) << "item " << i;
    }
    EXPECT_NEAR(got.height, GetParam().height, 1e-9);
}
INSTANTIATE_TEST_SUITE_P(
    Table, GridArrangement,
    ::testing::Values(
        ArrangementCase{"narrowerThanOneColumnStillHasOne", 200, {100}, 1, 200, {{0, 0, 200, 100}}, 100},
        ArrangementCase{"twoColumnsExactlyFit",
                        606,
                        {100, 120, 90},
                        2,
                        290,
                        {{0, 0, 290, 100}, {316, 0, 290, 120}, {0, 138, 290, 90}},
                        228},
        ArrangementCase{
            "widthBetweenColumnsGrowsThem", 700, {100, 100}, 2, 337, {{0, 0, 337, 100}, {363, 0, 337, 100}}, 100},
        ArrangementCase{"threeColumnsShareTheWidth",
                        1000,
                        {50, 50, 50},
                        3,
                        316,
                        {{0, 0, 316, 50}, {342, 0, 316, 50}, {684, 0, 316, 50}},
                        50},
        ArrangementCase{"maximumColumnsAreCentred", 900, {10, 10}, 2, 430, {{7, 0, 430, 10}, {463, 0, 430, 10}}, 10},
        ArrangementCase{"noItems", 900, {}, 2, 430, {}, 0}),
    CaseName{});

TEST(GridArrangement, centresColumnsThatReachTheirMaximum) {
    // One column 430 wide in 500: 35 on each side.
    const auto got = arrangeAdaptiveGrid(500, {10}, AdaptiveGridMetrics{290, 430, 26, 18});
    ASSERT_EQ(got.columns, 1);
    EXPECT_EQ(got.frames.front(), QRectF(35, 0, 430, 10));
}

// The jobs popover.
struct HeightCase {
    const char* name;
    std::size_t jobs;
    bool compact;
    double height;
};
class PopoverHeight : public ::testing::TestWithParam<HeightCase> {};
TEST_P(PopoverHeight, growsPerJobUpToItsCap) {
    EXPECT_DOUBLE_EQ(jobListHeight(GetParam().jobs, GetParam().compact), GetParam().height);
}
// Full rows are 112 each, with at least one row even for no jobs, up to 380; compact rows are 96
// each, up to 270, so three compact jobs (288) already reach the cap.
INSTANTIATE_TEST_SUITE_P(Table, PopoverHeight,
                         ::testing::Values(HeightCase{"noJobsKeepsOneRow", 0, false, 112},
                                           HeightCase{"oneJob", 1, false, 112}, HeightCase{"threeJobs", 3, false, 336},
                                           HeightCase{"fourJobsAreCapped", 4, false, 380},
                                           HeightCase{"manyJobsAreCapped", 40, false, 380},
                                           HeightCase{"oneCompactJob", 1, true, 96},
                                           HeightCase{"twoCompactJobs", 2, true, 192},
                                           HeightCase{"threeCompactJobsAreCapped", 3, true, 270}),
                         CaseName{});

// The full command is offered only when the command exists, the second argument is false, and the
// command differs from the concise one; without a command the tooltip falls back to the process
// name.
TEST(PopoverRows, offerTheFullCommandOnlyWhenItSaysMore) {
    GPUProcessRecord process = samples::sampleProcess(0, 7, "alice", "resnet50", 0, 100);
    EXPECT_TRUE(showsFullCommand(process, false));
    EXPECT_FALSE(showsFullCommand(process, true));
    process.command = std::nullopt;
    EXPECT_FALSE(showsFullCommand(process, false));
    EXPECT_EQ(commandTooltip(process), "python");
    process.command = conciseCommand(process);
    EXPECT_FALSE(showsFullCommand(process, false));
    process.user = std::nullopt;
    process.elapsedSeconds = std::nullopt;
    // A missing user and a missing elapsed time each become a dash in the meta texts.
    EXPECT_EQ(processMetaTexts(process), (std::array<std::string, 3>{"PID 7", "사용자 —", "—"}));
}

// The process search.
GPUProcessRecord searchable() {
    GPUProcessRecord process;
    process.gpuIndex = 2;
    process.pid = 4312;
    process.processName = "python";
    process.user = "alice";
    process.command = "python train.py --lr 0.1";
    process.workingDirectory = "/srv/Ünïcode";
    return process;
}

struct SearchCase {
    const char* name;
    const char* search;
    bool matches;
};
class ProcessSearch : public ::testing::TestWithParam<SearchCase> {};
TEST_P(ProcessSearch, looksThroughTheWholeSearchLine) {
    // The search text is matched as one substring of the joined search line, case-folded under the
    // Korean locale.
    EXPECT_EQ(processMatchesSearch(searchable(), QString::fromUtf8(GetParam().search), kKorean), GetParam().matches);
}
INSTANTIATE_TEST_SUITE_P(Table, ProcessSearch,
                         ::testing::Values(SearchCase{"emptyPassesEverything", "", true},
                                           SearchCase{"adjacentFieldsMatchAcrossTheSpace", "alice python", true},
                                           SearchCase{"fieldsOutOfOrderDoNot", "python alice", false},
                                           SearchCase{"letterCaseIsIgnored", "ALICE", true},
                                           SearchCase{"trailingSpaceMatchesTheSeparator", "alice ", true},
                                           SearchCase{"spacesAreNotTrimmed", " alice", false},
                                           SearchCase{"fullCommandCounts", "--lr 0.1", true},
                                           SearchCase{"pidDigits", "431", true},
                                           SearchCase{"gpuIndexIsLast", "4312 2", true},
                                           SearchCase{"workingFolderWithCaseFolding", "ünïCODE", true},
                                           SearchCase{"accentsCount", "unicode", false},
                                           SearchCase{"noMatch", "bob", false}),
                         CaseName{});

TEST(ProcessSearch, leavesAbsentFieldsOutOfTheLine) {
    GPUProcessRecord process;
    process.gpuIndex = -1;
    process.pid = 12;
    process.processName = "python";
    // Missing user, command and folder are left out along with their spaces, leaving process name,
    // PID and GPU index, with −1 written as it is.
    EXPECT_EQ(processSearchLine(process), "python 12 -1");
    EXPECT_EQ(processSearchLine(searchable()), "alice python python train.py --lr 0.1 /srv/Ünïcode 4312 2");
}

struct TableHeightCase {
    const char* name;
    std::int64_t processes;
    double height;
};
class GroupTableHeight : public ::testing::TestWithParam<TableHeightCase> {};
TEST_P(GroupTableHeight, isBoundedBothWays) {
    EXPECT_DOUBLE_EQ(groupTableHeight(GetParam().processes), GetParam().height);
}
// The middle cases fit 34 × (processes + 1): 3 gives 136, 5 gives 204; 1 would give 68 and is
// raised to 110, and 9 would give 340 and is capped at 320.
INSTANTIATE_TEST_SUITE_P(Table, GroupTableHeight,
                         ::testing::Values(TableHeightCase{"oneIsRaised", 1, 110}, TableHeightCase{"three", 3, 136},
                                           TableHeightCase{"five", 5, 204}, TableHeightCase{"nineIsCapped", 9, 320},
                                           TableHeightCase{"tenIsCapped", 10, 320}),
                         CaseName{});

// Experiment runs.
struct KoreanDurationCase {
    const char* name;
    double seconds;
    const char* text;
};
class KoreanDuration : public ::testing::TestWithParam<KoreanDurationCase> {};
// 59.4 s rounds to 59 s, but 59.5 s rounds to 60 and becomes a minute; leftover seconds are
// dropped once minutes show (3599 s is 59 min, 7325 s is 2 h 2 min), hours never roll into days,
// negatives are 0 s, and NaN or a value too large are a dash.
TEST_P(KoreanDuration, roundsHalvesAwayFromZero) {
    EXPECT_EQ(formatDuration(GetParam().seconds), GetParam().text);
}
INSTANTIATE_TEST_SUITE_P(
    Table, KoreanDuration,
    ::testing::Values(KoreanDurationCase{"justUnderHalfAMinuteEarlier", 59.4, "59초"},
                      KoreanDurationCase{"halfRoundsUpToAMinute", 59.5, "1분"},
                      KoreanDurationCase{"underAnHour", 3599, "59분"}, KoreanDurationCase{"anHour", 3600, "1시간 0분"},
                      KoreanDurationCase{"twoHoursTwoMinutes", 7325, "2시간 2분"},
                      KoreanDurationCase{"hoursDoNotBecomeDays", 90000, "25시간 0분"},
                      KoreanDurationCase{"anHourAndAHalf", 5400, "1시간 30분"},
                      KoreanDurationCase{"oneSecond", 1, "1초"}, KoreanDurationCase{"negativeIsZero", -12, "0초"},
                      KoreanDurationCase{"notANumber", kNaN, "—"}, KoreanDurationCase{"outOfRange", 1e300, "—"}),
    CaseName{});

struct SignificantCase {
    const char* name;
    double value;
    const char* text;
};
class ThreeSignificantDigits : public ::testing::TestWithParam<SignificantCase> {};
TEST_P(ThreeSignificantDigits, keepTrailingZerosAndNoExponent) {
    EXPECT_EQ(threeSignificantDigits(GetParam().value, kKorean).toStdString(), GetParam().text);
}
// 9.996 rounds up to 10.0, so the digit count shifts and still three significant digits remain;
// 123456 shows no exponent and takes the Korean locale's grouping separator.
INSTANTIATE_TEST_SUITE_P(Table, ThreeSignificantDigits,
                         ::testing::Values(SignificantCase{"fraction", 0.12345, "0.123"},
                                           SignificantCase{"integerGetsZeros", 2, "2.00"},
                                           SignificantCase{"small", 0.0001, "0.000100"},
                                           SignificantCase{"roundingCarriesADigit", 9.996, "10.0"},
                                           SignificantCase{"large", 123456, "123,000"},
                                           SignificantCase{"negative", -0.31234, "-0.312"},
                                           SignificantCase{"zero", 0, "0.00"}, SignificantCase{"notFinite", kNaN, "—"}),
                         CaseName{});

TEST(RunMetrics, showTheFirstFourByNameWithUpperCaseFirst) {
    // A std::map orders keys bytewise, so the capitalized key sorts before all lower-case ones,
    // and val_loss, last, is the one left out; each value is written with three significant
    // digits.
    const std::map<std::string, double> metrics{
        {"val_loss", 0.2}, {"loss", 0.31234}, {"acc", 0.9}, {"Epoch", 3}, {"lr", 0.0001}};
    const auto shown = shownMetrics(metrics, kKorean);
    ASSERT_EQ(shown.size(), 4u);
    EXPECT_EQ(shown[0], "Epoch 3.00");
    EXPECT_EQ(shown[1], "acc 0.900");
    EXPECT_EQ(shown[2], "loss 0.312");
    EXPECT_EQ(shown[3], "lr 0.000100");
}

struct StatusCase {
    const char* name;
    ExperimentRunStatus status;
    const char* symbol;
    const char* label;
    Tint tint;
};
class RunStatus : public ::testing::TestWithParam<StatusCase> {};
TEST_P(RunStatus, hasItsSymbolLabelAndColour) {
    const auto shown = runStatusPresentation(GetParam().status);
    EXPECT_STREQ(shown.symbol, GetParam().symbol);
    EXPECT_STREQ(shown.label, GetParam().label);
    EXPECT_EQ(shown.tint, GetParam().tint);
}
// Each status has its own symbol name, label and tint; a run stalled is amber and an ended one
// secondary, apart from failed red.
INSTANTIATE_TEST_SUITE_P(
    Table, RunStatus,
    ::testing::Values(
        StatusCase{"running", ExperimentRunStatus::running, "waveform.path.ecg", "진행 중", Tint::accent},
        StatusCase{"succeeded", ExperimentRunStatus::succeeded, "checkmark.circle.fill", "완료", Tint::green},
        StatusCase{"failed", ExperimentRunStatus::failed, "xmark.circle.fill", "실패", Tint::red},
        StatusCase{"stalled", ExperimentRunStatus::stalled, "pause.circle.fill", "멈춤 감지", Tint::amber},
        StatusCase{"ended", ExperimentRunStatus::ended, "stop.circle", "종료됨", Tint::secondary}),
    CaseName{});

TEST(RunTexts, writeProgressAndRelativeTime) {
    // 0.473 gives 47%, and 0.005, half a percent, rounds up to 1%.
    EXPECT_EQ(progressPercent(0.473, kKorean), "47%");
    EXPECT_EQ(progressPercent(1.0, kKorean), "100%");
    EXPECT_EQ(progressPercent(0.005, kKorean), "1%");
    const Date now{samples::kNow};
    EXPECT_EQ(relativeTimeText(now.adding(-42), now), "42초 전");
    EXPECT_EQ(relativeTimeText(now.adding(-120), now), "2분 전");
    // 7300 s is written as 2 hours, whole units only, and a time 30 s in the future is shown as 0
    // seconds ago.
    EXPECT_EQ(relativeTimeText(now.adding(-7300), now), "2시간 전");
    EXPECT_EQ(relativeTimeText(now.adding(-86400 * 3), now), "3일 전");
    EXPECT_EQ(relativeTimeText(now.adding(30), now), "0초 전");
}

TEST(HeaderTexts, showTheHostLatencyAndCaptureTime) {
    const auto server = samples::sampleServer();
    const auto snapshot = samples::sampleSnapshot(1, 0);
    // With no snapshot only the server's own name shows; with one, the host name, latency and
    // capture time appear, the time in the locale's 12-hour form.
    EXPECT_EQ(hostLine(server, nullptr, kKorean), "lab-a100");
    // Captured 22:13:18 UTC; the tests run in UTC.
    EXPECT_EQ(hostLine(server, &snapshot, kKorean), "a100-node-01  •  87 ms  •  업데이트 오후 10:13:18");
    EXPECT_STREQ(phaseText(ConnectionPhase::idle), "대기 중");
    EXPECT_STREQ(phaseText(ConnectionPhase::connecting), "연결 중");
    EXPECT_STREQ(phaseText(ConnectionPhase::online), "온라인");
    EXPECT_STREQ(phaseText(ConnectionPhase::offline), "오프라인");
}

// The chart's marks and the bar.
TEST(ChartPositions, spanTheDatesAndAFixedPercentScale) {
    // The plot spans x 10 to 210 and y 20 to 70; dates map across the first-to-last span and
    // utilization across a fixed 0 to 100 scale, so date 150 at 50% lands at x 110 and y 70 − 25 =
    // 45.
    const QRectF plot(10, 20, 200, 50);
    const GPUHistoryPoint first{Date{100}, 0, 0};
    const GPUHistoryPoint middle{Date{150}, 50, 0};
    const GPUHistoryPoint last{Date{200}, 100, 0};
    EXPECT_EQ(chartPosition(plot, first, first.date, last.date), QPointF(10, 70));
    EXPECT_EQ(chartPosition(plot, middle, first.date, last.date), QPointF(110, 45));
    EXPECT_EQ(chartPosition(plot, last, first.date, last.date), QPointF(210, 20));
    EXPECT_NEAR(dotDiameter(22), 5.29, 0.01);
}

struct BarCase {
    const char* name;
    double fraction;
    double width;
};
class MetricLineFill : public ::testing::TestWithParam<BarCase> {};
TEST_P(MetricLineFill, isClamped) {
    // The fraction is clamped to [0, 1] before it is multiplied by the width, with NaN counting as
    // 0.
    EXPECT_DOUBLE_EQ(MetricLine::fillWidth(GetParam().fraction, 200), GetParam().width);
}
INSTANTIATE_TEST_SUITE_P(Table, MetricLineFill,
                         ::testing::Values(BarCase{"overFillsAll", 1.3, 200}, BarCase{"negativeFillsNothing", -0.2, 0},
                                           BarCase{"half", 0.5, 100}, BarCase{"zero", 0, 0},
                                           BarCase{"notANumberFillsNothing", kNaN, 0}),
                         CaseName{});

struct DotCase {
    const char* name;
    ConnectionPhase phase;
    QColor color;
    double glow;
};
class ConnectionDot : public ::testing::TestWithParam<DotCase> {};
TEST_P(ConnectionDot, glowsOnlyOnline) {
    // Idle takes the palette's window text colour at alpha 140, so the test sets that colour; only
    // online has a glow, of radius 4.
    QPalette palette;
    palette.setColor(QPalette::WindowText, QColor(20, 20, 20));
    EXPECT_EQ(StatusDot::color(GetParam().phase, palette).rgba(), GetParam().color.rgba());
    EXPECT_EQ(StatusDot::glowRadius(GetParam().phase), GetParam().glow);
}
INSTANTIATE_TEST_SUITE_P(
    Table, ConnectionDot,
    ::testing::Values(DotCase{"idleIsTheSecondaryGrey", ConnectionPhase::idle, QColor(20, 20, 20, 140), 0},
                      DotCase{"connectingIsAmber", ConnectionPhase::connecting, AppPalette::amber.qColor(), 0},
                      DotCase{"onlineIsGreenAndGlows", ConnectionPhase::online, AppPalette::green.qColor(), 4},
                      DotCase{"offlineIsRed", ConnectionPhase::offline, AppPalette::red.qColor(), 0}),
    CaseName{});

TEST(ToolTips, showServerTextAsWritten) {
    // Server text is HTML-escaped and wrapped in a paragraph that keeps its whitespace; an empty
    // text stays empty instead of becoming an empty paragraph.
    EXPECT_EQ(plainToolTip("python <b>x</b> & y"),
              "<p style=\"white-space:pre-wrap\">python &lt;b&gt;x&lt;/b&gt; &amp; y</p>");
    EXPECT_EQ(plainToolTip(""), "");

    ProcessTableModel model;
    GPUProcessRecord process = samples::sampleProcess(0, 7, "alice", "resnet50", 0, 100);
    process.command = "python <img src=x>";
    model.setProcesses({process});
    // The command column's tooltip goes through the same escaping, so markup in a command shows as
    // text.
    const QString tip = model.data(model.index(0, ProcessTableModel::commandColumn), Qt::ToolTipRole).toString();
    EXPECT_TRUE(tip.contains("&lt;img src=x&gt;")) << tip.toStdString();
}

// Popup placement, in global coordinates on a 1920 × 1080 screen.
struct PlacementCase {
    const char* name;
    QRect anchor;
    QSize size;
    QPoint at;
};
class PopupPlacement : public ::testing::TestWithParam<PlacementCase> {};
TEST_P(PopupPlacement, staysOnScreenNearItsAnchor) {
    // The popup is centred under its anchor with a gap of 6: an anchor at x 500 wide 300 has
    // centre 650, giving 650 − 230 = 420, and y 300 + 6 = 306.
    EXPECT_EQ(popupPlacement(GetParam().anchor, GetParam().size, QRect(0, 0, 1920, 1080)), GetParam().at);
}
INSTANTIATE_TEST_SUITE_P(
    Table, PopupPlacement,
    ::testing::Values(
        PlacementCase{"belowAndCentred", QRect(500, 100, 300, 200), QSize(460, 300), QPoint(420, 306)},
        PlacementCase{"aboveWhenNoRoomBelow", QRect(500, 800, 300, 200), QSize(460, 300), QPoint(420, 494)},
        PlacementCase{"keptInsideTheLeftEdge", QRect(0, 100, 100, 100), QSize(460, 300), QPoint(0, 206)},
        PlacementCase{"keptInsideTheRightEdge", QRect(1800, 100, 120, 100), QSize(460, 300), QPoint(1460, 206)},
        PlacementCase{"neitherSideFitsTakesTheLargerOne", QRect(500, 300, 300, 500), QSize(460, 600), QPoint(420, 0)}),
    CaseName{});

} // namespace
} // namespace halvorin::detail
