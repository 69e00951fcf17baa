// The dashboard's rules as tables: window sizes and keys, frames, card-scale steps, the micro flow and the mini
// metric texts and colours.

#include "views/dashboard/DashboardRules.h"
#include "app/detail/DetailSamples.h"
#include "design/AppPalette.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace halvorin::dashboard {
namespace {

using testsupport::detail::sampleGPU;

TEST(WindowSizes, targetsLimitsAndKeysFollowTheLayoutAndTheServerCount) {
    struct Case {
        DashboardLayoutMode mode;
        int servers;
        QSize target;
        const char* key;
    };
    // Mini windows are 720 wide and 360 tall up to two servers, then 90 taller per server until
    // 630 from five on (3 gives 450); micro windows are 480 wide and 240 tall up to one server,
    // then 50 taller per server (6 gives 490), stopping at 500. The key is the mode's raw value, a
    // dash and the server count.
    const Case cases[] = {
        {DashboardLayoutMode::detailed, 3, {1320, 860}, "detailed-3"},
        {DashboardLayoutMode::mini, 0, {720, 360}, "mini-0"},
        {DashboardLayoutMode::mini, 2, {720, 360}, "mini-2"},
        {DashboardLayoutMode::mini, 3, {720, 450}, "mini-3"},
        {DashboardLayoutMode::mini, 4, {720, 540}, "mini-4"},
        {DashboardLayoutMode::mini, 5, {720, 630}, "mini-5"},
        {DashboardLayoutMode::mini, 12, {720, 630}, "mini-12"},
        {DashboardLayoutMode::micro, 0, {480, 240}, "micro-0"},
        {DashboardLayoutMode::micro, 1, {480, 240}, "micro-1"},
        {DashboardLayoutMode::micro, 2, {480, 290}, "micro-2"},
        {DashboardLayoutMode::micro, 6, {480, 490}, "micro-6"},
        {DashboardLayoutMode::micro, 7, {480, 500}, "micro-7"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(targetWindowSize(c.mode, c.servers), c.target) << c.key;
        EXPECT_EQ(sizingKey(c.mode, c.servers), c.key);
    }
    // With true every mode's minimum is 420 × 220; with false each mode has its own, the detailed
    // one the largest.
    for (const auto mode : kAllDashboardLayoutModes) {
        EXPECT_EQ(minimumWindowSize(mode, true), QSize(420, 220)) << rawValue(mode);
    }
    EXPECT_EQ(minimumWindowSize(DashboardLayoutMode::detailed, false), QSize(1080, 700));
    EXPECT_EQ(minimumWindowSize(DashboardLayoutMode::mini, false), QSize(660, 310));
    EXPECT_EQ(minimumWindowSize(DashboardLayoutMode::micro, false), QSize(420, 220));
}

// Both bounds are inclusive and both must hold: one side short is enough for the frame not to be
// remembered.
TEST(WindowFrames, onlyFramesOfAtLeast300By180AreRemembered) {
    EXPECT_FALSE(isRememberedFrameSize({299, 500}));
    EXPECT_FALSE(isRememberedFrameSize({800, 179}));
    EXPECT_TRUE(isRememberedFrameSize({300, 180}));
}

TEST(WindowFrames, storedFramesConvertToAndFromQtCoordinatesFromThePrimaryScreen) {
    struct Case {
        const char* name;
        QRect primaryScreen;
        QRect qt;
        StoredWindowFrame stored;
    };
    // Stored frames keep x from the primary screen's left edge and y as the gap between the
    // window's bottom and the primary screen's bottom: for the primary at 1920, 0 sized 2560 ×
    // 1440, x is 100 − 1920 = −1820 and y is 1440 − (400 + 600) = 440.
    const Case cases[] = {
        // A window 720 × 360 whose top edge is 100 below the screen's top: its bottom is 620 above the screen's bottom.
        {"primary at the desktop's origin", {0, 0, 1920, 1080}, {200, 100, 720, 360}, {200, 620, 720, 360}},
        {"on a screen left of the primary", {0, 0, 1920, 1080}, {-1500, 1000, 500, 300}, {-1500, -220, 500, 300}},
        {"primary right of another screen", {1920, 0, 2560, 1440}, {100, 400, 800, 600}, {-1820, 440, 800, 600}},
        {"primary below another screen", {0, 1080, 1920, 1080}, {300, 1180, 800, 600}, {300, 380, 800, 600}},
    };
    // Each case is checked both ways, so the two conversions must undo each other exactly.
    for (const auto& c : cases) {
        EXPECT_EQ(storedFrameFromQtRect(c.qt, c.primaryScreen), c.stored) << c.name;
        EXPECT_EQ(qtRectFromStoredFrame(c.stored, c.primaryScreen), c.qt) << c.name;
    }
}

TEST(WindowFrames, clampMovesIntoTheVisibleFrameAndKeepsTheTopEdgeOfATallFrame) {
    const QRect visible(0, 30, 1920, 1050); // a panel of 30 at the top
    struct Case {
        const char* name;
        QRect frame;
        QRect expected;
    };
    // A frame is moved, never shrunk: off the right and bottom it goes to x 1920 − 720 = 1200 and
    // y 30 + 1050 − 360 = 720; a frame taller or wider than the visible area is pinned to its top
    // or left edge and keeps its size.
    const Case cases[] = {
        {"inside", {100, 100, 720, 360}, {100, 100, 720, 360}},
        {"off the right and bottom", {1500, 900, 720, 360}, {1200, 720, 720, 360}},
        {"above and left", {-50, 0, 720, 360}, {0, 30, 720, 360}},
        {"taller than the screen", {100, 200, 720, 1400}, {100, 30, 720, 1400}},
        {"wider than the screen", {300, 100, 2400, 500}, {0, 100, 2400, 500}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(clampIntoVisibleFrame(c.frame, visible), c.expected) << c.name;
    }
    // The top edge stays at 200 and the horizontal centre at 300 + 1320 / 2 = 960, so the 720-wide
    // frame starts at 960 − 360 = 600.
    EXPECT_EQ(resizedKeepingTopCentre(QRect(300, 200, 1320, 860), QSize(720, 360)), QRect(600, 200, 720, 360));
}

TEST(CardScale, stepsSnapToTheGridAndStopAtTheEnds) {
    struct Case {
        double scale;
        double delta;
        double expected;
    };
    // Results land on multiples of 0.05 between 0.65 and 1.2: 0.83 up gives 0.9 and down 0.8, not
    // 0.88 or 0.78; a step past either end stays at that end.
    const Case cases[] = {{1.0, -0.05, 0.95}, {1.0, 0.05, 1.05},  {0.65, -0.05, 0.65}, {1.2, 0.05, 1.2},
                          {0.83, 0.05, 0.9},  {0.83, -0.05, 0.8}, {0.93, -0.05, 0.9},  {0.93, 0.05, 1.0},
                          {0.7, -0.05, 0.65}, {1.15, 0.05, 1.2}};
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(steppedCardScale(c.scale, c.delta), c.expected) << c.scale << " by " << c.delta;
    }
    // Ten steps of −0.05 from 1.0 would reach 0.5; the lower end holds from the seventh step on.
    double scale = 1.0;
    for (int i = 0; i < 10; ++i) {
        scale = steppedCardScale(scale, -0.05);
    }
    EXPECT_DOUBLE_EQ(scale, 0.65);
    EXPECT_EQ(cardScalePercent(0.95), 95);
    // A NaN scale is reported as 100 percent.
    EXPECT_EQ(cardScalePercent(std::numeric_limits<double>::quiet_NaN()), 100);
}

TEST(CardScale, commandsAreEnabledOnlyInTheDetailedLayoutAndBeforeTheEnds) {
    struct Case {
        DashboardLayoutMode mode;
        double scale;
        bool smaller, larger, actual;
    };
    // Smaller and larger turn off at 0.65 and 1.2, actual size is on only away from 1.0, and
    // outside the detailed layout all three are off.
    const Case cases[] = {
        {DashboardLayoutMode::detailed, 1.0, true, true, false},
        {DashboardLayoutMode::detailed, 0.65, false, true, true},
        {DashboardLayoutMode::detailed, 1.2, true, false, true},
        {DashboardLayoutMode::mini, 0.8, false, false, false},
        {DashboardLayoutMode::micro, 0.8, false, false, false},
    };
    for (const auto& c : cases) {
        const auto commands = cardScaleCommands(c.mode, c.scale);
        EXPECT_EQ(commands.smaller, c.smaller) << rawValue(c.mode) << " " << c.scale;
        EXPECT_EQ(commands.larger, c.larger) << rawValue(c.mode) << " " << c.scale;
        EXPECT_EQ(commands.actualSize, c.actual) << rawValue(c.mode) << " " << c.scale;
    }
}

TEST(MicroFlow, packsTilesIntoFourColumnsAndStartsANewRowWhenOneDoesNotFit) {
    // Each tile's height is 40 plus its index, so the heights and row offsets in the expected
    // rects show which tiles share a row.
    const auto height = [](int index, double) {
        return 40.0 + index;
    };
    // 420 wide with the 10-point insets: 400, columns of 92.5 starting 102.5 apart.
    const auto quarter = microFlowArrangement(400, 10, 0, {1, 2, 3, 4}, height);
    // A span of 2 is 2 × 92.5 + 10 = 195 wide; the first row is as tall as its tallest tile, 41,
    // so the next row starts there, and the one after at 41 + 42 = 83, giving a board 83 + 43 =
    // 126 tall.
    ASSERT_EQ(quarter.placements.size(), 4u);
    EXPECT_EQ(quarter.placements[0].rect, QRectF(0, 0, 92.5, 40));
    EXPECT_EQ(quarter.placements[1].rect, QRectF(102.5, 0, 195, 41));
    EXPECT_EQ(quarter.placements[2].rect, QRectF(0, 41, 297.5, 42)); // three columns do not fit after column 3
    EXPECT_EQ(quarter.placements[3].rect, QRectF(0, 83, 400, 43));
    EXPECT_EQ(quarter.size, QSizeF(400, 126));

    // Leftover columns are not filled: after two single tiles only two of the four columns are
    // free, too few for a span of 3.
    const auto ones = microFlowArrangement(400, 10, 0, {1, 1, 3}, height);
    EXPECT_EQ(ones.placements[1].rect.topLeft(), QPointF(102.5, 0));
    EXPECT_EQ(ones.placements[2].rect.topLeft(), QPointF(0, 41)); // two columns stay empty
    // The third argument is a gap between rows: with 5 the second row starts at 41 + 5 = 46, and
    // 205 is two columns of 92.5 plus two 10-point gaps.
    const auto halves = microFlowArrangement(400, 10, 5, {2, 2, 1}, height);
    EXPECT_EQ(halves.placements[1].rect.topLeft(), QPointF(205, 0));
    EXPECT_EQ(halves.placements[2].rect.topLeft(), QPointF(0, 46));
    const auto full = microFlowArrangement(400, 10, 5, {4}, height);
    EXPECT_EQ(full.size, QSizeF(400, 45)); // the last tile filled its row: the gap after it counts
    // No tiles give a board of the full width and no height.
    EXPECT_EQ(microFlowArrangement(400, 10, 0, {}, height).size, QSizeF(400, 0));
    // A zero width still yields a board 1 wide, and a span of 0 takes a single column.
    const auto narrow = microFlowArrangement(0, 10, 0, {9, 0}, height);
    EXPECT_EQ(narrow.size.width(), 1);
    EXPECT_EQ(narrow.placements[0].rect.width(), 1 * 4 + 30); // span clamped to 4, columns of at least 1
    EXPECT_EQ(narrow.placements[1].rect.width(), 1);
}

TEST(MicroFlow, aTileSpansItsGPUCountUpToFour) {
    // A missing runtime, one without a snapshot and a snapshot of zero GPUs all span one column;
    // eight GPUs are capped at four.
    EXPECT_EQ(microColumnSpan(nullptr), 1);
    ServerRuntime runtime;
    EXPECT_EQ(microColumnSpan(&runtime), 1);
    for (const auto& [gpus, span] : std::vector<std::pair<int, int>>{{0, 1}, {1, 1}, {3, 3}, {4, 4}, {8, 4}}) {
        runtime.snapshot = testsupport::detail::sampleSnapshot(gpus, 0);
        EXPECT_EQ(microColumnSpan(&runtime), span) << gpus;
    }
}

TEST(MiniMetrics, valuesFractionsAndColoursFollowTheReadings) {
    struct Case {
        const char* name;
        MiniMetricKind kind;
        GPUDevice gpu;
        const char* value;
        double fraction;
        Color tint;
    };
    // Builds sample GPU 0 and applies one change, so each case differs from the sample in a single
    // reading.
    const auto gpu = [](auto change) {
        GPUDevice made = sampleGPU(0, 50);
        change(made);
        return made;
    };
    // The shown value is rounded but the colour reads the raw value: 94.5 % shows 95% yet stays
    // amber, red starting at 95, and memory at 94.9 % shows 95% in blue. Memory above its total is
    // capped at 100% and a fraction of 1; a zero total gives 0%. Power's fraction is draw over
    // limit, 0 without a limit; a missing reading shows a dash with fraction 0. Temperature is red
    // from 82° and its fraction is degrees over 100.
    const Case cases[] = {
        {"94.5 %", MiniMetricKind::utilization, gpu([](GPUDevice& g) { g.utilization = 94.5; }), "95%", 0.945,
         AppPalette::amber},
        {"95 %", MiniMetricKind::utilization, gpu([](GPUDevice& g) { g.utilization = 95; }), "95%", 0.95,
         AppPalette::red},
        {"70 %", MiniMetricKind::utilization, gpu([](GPUDevice& g) { g.utilization = 70; }), "70%", 0.7,
         AppPalette::amber},
        {"110 %", MiniMetricKind::utilization, gpu([](GPUDevice& g) { g.utilization = 110; }), "110%", 1.1,
         AppPalette::red},
        {"NaN %", MiniMetricKind::utilization,
         gpu([](GPUDevice& g) { g.utilization = std::numeric_limits<double>::quiet_NaN(); }), "—", 0, AppPalette::teal},
        {"memory 95 %", MiniMetricKind::memory, gpu([](GPUDevice& g) { g.memoryUsedMiB = 0.95 * g.memoryTotalMiB; }),
         "95%", 0.95, AppPalette::red},
        {"memory 94.9 %", MiniMetricKind::memory, gpu([](GPUDevice& g) { g.memoryUsedMiB = 0.949 * g.memoryTotalMiB; }),
         "95%", 0.949, AppPalette::blue},
        {"memory above total", MiniMetricKind::memory,
         gpu([](GPUDevice& g) { g.memoryUsedMiB = 2 * g.memoryTotalMiB; }), "100%", 1, AppPalette::red},
        {"no total memory", MiniMetricKind::memory, gpu([](GPUDevice& g) { g.memoryTotalMiB = 0; }), "0%", 0,
         AppPalette::blue},
        {"power 200 of 400", MiniMetricKind::power, gpu([](GPUDevice& g) { g.powerDrawWatts = 200.4; }), "200W",
         200.4 / 400, AppPalette::amber},
        {"power without limit", MiniMetricKind::power, gpu([](GPUDevice& g) { g.powerLimitWatts.reset(); }), "225W", 0,
         AppPalette::amber},
        {"no power", MiniMetricKind::power, gpu([](GPUDevice& g) { g.powerDrawWatts.reset(); }), "—", 0,
         AppPalette::amber},
        {"81.9°", MiniMetricKind::temperature, gpu([](GPUDevice& g) { g.temperatureCelsius = 81.9; }), "82°", 0.819,
         AppPalette::amber},
        {"82°", MiniMetricKind::temperature, gpu([](GPUDevice& g) { g.temperatureCelsius = 82; }), "82°", 0.82,
         AppPalette::red},
        {"no temperature", MiniMetricKind::temperature, gpu([](GPUDevice& g) { g.temperatureCelsius.reset(); }), "—", 0,
         AppPalette::green},
        {"cool", MiniMetricKind::temperature, gpu([](GPUDevice& g) { g.temperatureCelsius = 40; }), "40°", 0.4,
         AppPalette::green},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(miniMetricValue(c.kind, c.gpu).toStdString(), c.value) << c.name;
        EXPECT_NEAR(miniMetricFraction(c.kind, c.gpu), c.fraction, 1e-9) << c.name;
        EXPECT_EQ(miniMetricTint(c.kind, c.gpu), c.tint) << c.name;
    }
}

TEST(MiniHeader, memoryAndTemperatureTruncateAndFootersCountAndTruncate) {
    // The header truncates: memory at 200 % and 99.9 % comes to 149.95 %, shown as 149%, and the
    // temperature is the hotter GPU's 81.9, shown as 81° and amber because it is below 82.
    std::vector<GPUDevice> gpus{sampleGPU(0, 50), sampleGPU(1, 50)};
    gpus[0].temperatureCelsius = 81.9;
    gpus[1].temperatureCelsius = 60;
    gpus[0].memoryUsedMiB = gpus[0].memoryTotalMiB * 2; // above the total: not clamped in the header
    gpus[1].memoryUsedMiB = gpus[1].memoryTotalMiB * 0.999;
    const HostSnapshot hot(UUID::random(), "h", Date{0}, 1, gpus, {});
    EXPECT_EQ(miniHeaderMemoryText(hot), "149%");
    EXPECT_EQ(miniHeaderTemperatureText(hot), "81°");
    EXPECT_EQ(miniHeaderTemperatureColor(hot), AppPalette::amber);

    // Without GPUs the header shows 0%, a dash and no temperature colour.
    const HostSnapshot empty(UUID::random(), "h", Date{0}, 1, {}, {});
    EXPECT_EQ(miniHeaderMemoryText(empty), "0%");
    EXPECT_EQ(miniHeaderTemperatureText(empty), "—");
    EXPECT_EQ(miniHeaderTemperatureColor(empty), std::nullopt);

    EXPECT_EQ(miniFooterCountText(2, 3), "2/3 온라인");
    // Seconds are truncated, not rounded: 2.9 gives 2 and 0.5 gives 0, followed by the given
    // suffix.
    EXPECT_EQ(pollIntervalText(2.9, "초 갱신"), "2초 갱신");
    EXPECT_EQ(pollIntervalText(0.5, "초 갱신"), "0초 갱신");
    EXPECT_EQ(pollIntervalText(2.9, "s"), "2s");
}

TEST(Sidebar, theSecondLineShowsTheGPUsOrTheStateOrDisabled) {
    ServerConfiguration server = testsupport::detail::sampleServer();
    // Without a runtime the line is the waiting text, and while connecting the connecting text.
    EXPECT_EQ(sidebarSecondLine(server, nullptr), "대기 중");
    ServerRuntime connecting;
    connecting.phase = ConnectionPhase::connecting;
    EXPECT_EQ(sidebarSecondLine(server, &connecting), "연결 중");
    ServerRuntime offline;
    offline.phase = ConnectionPhase::offline;
    offline.snapshot = HostSnapshot(server.id, "h", Date{0}, 1, {}, {});
    // A snapshot wins over the phase: an offline server with one shows its GPU count and percent
    // even once disabled; only a disabled server without a snapshot shows the disabled text.
    EXPECT_EQ(sidebarSecondLine(server, &offline), "0 GPU  •  0%");
    server.isEnabled = false;
    EXPECT_EQ(sidebarSecondLine(server, &offline), "0 GPU  •  0%");
    EXPECT_EQ(sidebarSecondLine(server, &connecting), "비활성");
}

} // namespace
} // namespace halvorin::dashboard
