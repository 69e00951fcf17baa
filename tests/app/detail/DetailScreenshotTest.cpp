// Pictures of the detail screen and its parts, light and dark, compared with the goldens in tests/fixtures/screens.
// HALVORIN_UPDATE_GOLDENS=1 writes the pictures as new goldens instead; every golden is looked at before it is
// committed. A failing comparison leaves the picture beside the test executable.

#include "DetailTestEnvironment.h"
#include "DetailViewFixture.h"
#include "app/GoldenImage.h"
#include "design/AppPalette.h"
#include "design/HalvorinMark.h"
#include "design/MetricLine.h"
#include "design/StatusDot.h"
#include "views/detail/ExperimentRunsSection.h"
#include "views/detail/GPUCard.h"
#include "views/detail/GPUJobsPopover.h"
#include "views/detail/ProcessSection.h"
#include "views/detail/UtilizationChart.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QHBoxLayout>
#include <QImage>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

namespace halvorin::testsupport::detail {
namespace {

using halvorin::detail::ExperimentRunsSection;
using halvorin::detail::GPUCard;
using halvorin::detail::GPUJobGroupRow;
using halvorin::detail::GPUJobsPopover;
using halvorin::detail::ProcessGroupRow;
using halvorin::detail::ProcessSection;
using halvorin::detail::UtilizationChart;

// A channel of any pixel may differ by this much (anti-aliasing); no pixel by more.
constexpr int kChannelTolerance = 24;
constexpr double kPixelShareTolerance = 0;

// HALVORIN_FIXTURES_DIR is a string literal from the build, joined with "/screens" at compile
// time.
const QString kGoldenFolder = QStringLiteral(HALVORIN_FIXTURES_DIR "/screens");

class Screens : public DetailViewFixture {
protected:
    // Restoring the light scheme before the fixture's own teardown keeps a test that stops
    // mid-comparison from leaving the dark look to the next test.
    void TearDown() override {
        applyFixedLook(false);
        DetailViewFixture::TearDown();
    }

    // Grabs `widget` in both schemes and compares each picture with its golden.
    void expectLooksLike(const QString& name, QWidget& widget) {
        // Light is grabbed first, then dark; processing events after switching lets the widget
        // repaint in the new scheme before grab(), and the files are named <name>-light.png and
        // <name>-dark.png.
        for (const bool dark : {false, true}) {
            applyFixedLook(dark);
            QCoreApplication::processEvents();
            const QImage shot = widget.grab().toImage();
            const QString file = QStringLiteral("%1-%2.png").arg(name, dark ? "dark" : "light");
            expectMatchesGolden(shot, kGoldenFolder, file, kPixelShareTolerance, kChannelTolerance);
        }
        // Ending in light lets the next step of the same test start from the default look.
        applyFixedLook(false);
    }

    // Sizes a top-level widget to its height for `width`, shows it and lets it lay out.
    static void showAt(QWidget& widget, int width, int height = 0) {
        // With height 0 the height comes from heightForWidth, at least 1 pixel; a widget without
        // height-for-width returns zero or less, so the next step replaces that 1-pixel height
        // with its size hint.
        widget.resize(width, height > 0 ? height : std::max(1, widget.heightForWidth(width)));
        if (height == 0 && widget.heightForWidth(width) <= 0) {
            widget.resize(width, widget.sizeHint().height());
        }
        widget.show();
        QCoreApplication::processEvents();
    }
};

TEST_F(Screens, detailOfEightGPUsWithADayOfHistory) {
    // The day range together with 1440 points over 86400 s gives one point a minute across the
    // chart.
    store->setHistoryRange(HistoryRange::day);
    std::vector<ExperimentRunSummary> runs;
    for (int i = 0; i < 3; ++i) {
        // Runs 0–2 take the first three statuses in kAllExperimentRunStatuses.
        runs.push_back(sampleRun(i, kAllExperimentRunStatuses[std::size_t(i)]));
    }
    publish(sampleRuntime(sampleSnapshot(8, 12), 1440, 86400), runs);
    view->resize(1240, 800);
    view->show();
    QCoreApplication::processEvents();
    // After a first layout at 1240 × 800, the page is sized to its full height for 1240 pixels and
    // the view grown to match, so the picture holds the whole page instead of its first 800
    // pixels.
    QWidget& page = *view->widget();
    page.resize(1240, page.heightForWidth(1240) > 0 ? page.heightForWidth(1240) : page.sizeHint().height());
    view->resize(1240, page.height());
    QCoreApplication::processEvents();
    expectLooksLike("detail-8-gpus", *view);
}

TEST_F(Screens, cardsAtTheThreeScales) {
    const auto snapshot = sampleSnapshot(8, 0);
    const auto runtime = sampleRuntime(snapshot, 120, 300);
    const Date now{kNow};
    for (const double scale : {0.65, 1.0, 1.2}) {
        GPUCard card;
        // GPU 1 is the 84 % device of the sample.
        const GPUDevice& gpu = snapshot.gpus()[1];
        card.setInputs(gpu, runtime->historyPoints(gpu.uuid, HistoryRange::recent, now), QColor(0x62, 0xD4, 0xC5),
                       scale, 3);
        // Widths scale with the card: 0.65 → 279, 1.0 → 430, 1.2 → 516 pixels; the golden names
        // use the percentage, e.g. card-scale-65.
        showAt(card, int(430 * scale));
        expectLooksLike(QStringLiteral("card-scale-%1").arg(int(scale * 100)), card);
    }
}

TEST_F(Screens, chartWithNoneOneAndManyPoints) {
    const auto runtime = sampleRuntime(sampleSnapshot(1, 0), 60, 300);
    const auto many = runtime->historyPoints(gpuUUID(0), HistoryRange::recent, Date{kNow});
    // Empty history, only the newest of the 60 points, and all 60 cover the chart's edge cases.
    const std::vector<std::pair<const char*, std::vector<GPUHistoryPoint>>> cases{
        {"chart-none", {}}, {"chart-one", {many.back()}}, {"chart-many", many}};
    for (const auto& [name, history] : cases) {
        UtilizationChart chart;
        chart.setHistory(history, QColor(0x62, 0xD4, 0xC5), 2, 22);
        chart.setFixedSize(300, 54);
        showAt(chart, 300, 54);
        expectLooksLike(name, chart);
    }
}

TEST_F(Screens, popoverWithSingleAndGroupedJobs) {
    const auto snapshot = sampleSnapshot(2, 8);
    std::vector<GPUProcessRecord> onGPU0;
    // With two GPUs, the even indices 0, 2, 4 and 6 land on GPU 0: two alice ranks, one bob rank
    // and dave's single job.
    for (const auto& process : snapshot.processes()) {
        if (process.gpuIndex == 0) {
            onGPU0.push_back(process);
        }
    }
    GPUJobsPopover single(false);
    // The last of them, dave's job, gives a popover with one process.
    single.setInputs(snapshot.gpus()[0], {onGPU0.back()});
    showAt(single, 460, single.sizeHint().height());
    expectLooksLike("popover-single", single);

    GPUJobsPopover grouped(false);
    grouped.setInputs(snapshot.gpus()[0], onGPU0);
    auto* group = grouped.findChild<GPUJobGroupRow*>();
    // ASSERT stops the test here, since the grouped picture needs a group row to expand.
    ASSERT_NE(group, nullptr);
    group->setExpanded(true);
    // Sizing after expanding makes the size hint include the opened group.
    showAt(grouped, 460, grouped.sizeHint().height());
    expectLooksLike("popover-grouped", grouped);
}

TEST_F(Screens, processTableAndGroupedList) {
    const auto snapshot = sampleSnapshot(4, 9);
    ProcessSection raw;
    raw.setInputs(snapshot.processes(), ProcessDisplayMode::raw);
    showAt(raw, 900, raw.sizeHint().height());
    expectLooksLike("processes-raw", raw);

    ProcessSection grouped;
    grouped.setInputs(snapshot.processes(), ProcessDisplayMode::grouped);
    auto* first = grouped.findChild<ProcessGroupRow*>();
    ASSERT_NE(first, nullptr);
    // Clicking the expand button of the first group row goes through the same path as a user,
    // before the section is sized.
    QTest::mouseClick(first->findChild<QAbstractButton*>("expandButton"), Qt::LeftButton);
    showAt(grouped, 900, grouped.sizeHint().height());
    expectLooksLike("processes-grouped", grouped);
}

TEST_F(Screens, runsWithEachStatus) {
    std::vector<ExperimentRunSummary> runs;
    int n = 0;
    for (const auto status : kAllExperimentRunStatuses) {
        runs.push_back(sampleRun(n++, status));
    }
    // The clock is pinned to kNow so relative times in the rows stay the same on every run.
    ExperimentRunsSection section([] { return Date{kNow}; });
    section.setRuns(runs, QColor(0x62, 0xD4, 0xC5));
    showAt(section, 900, section.sizeHint().height());
    expectLooksLike("runs", section);
}

TEST_F(Screens, markDotsAndBars) {
    QWidget pieces;
    auto* column = new QVBoxLayout(&pieces);
    column->addWidget(new HalvorinMark(64, &pieces));
    auto* dots = new QHBoxLayout;
    for (const auto phase :
         {ConnectionPhase::idle, ConnectionPhase::connecting, ConnectionPhase::online, ConnectionPhase::offline}) {
        auto* dot = new StatusDot(&pieces);
        dot->setPhase(phase);
        dots->addWidget(dot);
    }
    dots->addStretch(1);
    column->addLayout(dots);
    // Fractions above 1 and below 0 sit beside a middle one, so the golden records how the bar
    // draws out-of-range input.
    for (const double fraction : {1.3, 0.5, -0.2}) {
        auto* bar = new MetricLine(&pieces);
        bar->setTint(AppPalette::blue.qColor());
        bar->setFraction(fraction);
        column->addWidget(bar);
    }
    showAt(pieces, 200, pieces.sizeHint().height());
    expectLooksLike("design-components", pieces);
}

TEST_F(Screens, connectingAndUnreachableStates) {
    auto connecting = std::make_shared<ServerRuntime>();
    connecting->phase = ConnectionPhase::connecting;
    publish(connecting);
    // A connecting runtime carries no snapshot; the view is given 900 × 560 so both state pictures
    // share one size.
    showAt(*view, 900, 560);
    expectLooksLike("state-connecting", *view);

    auto offline = std::make_shared<ServerRuntime>();
    offline->phase = ConnectionPhase::offline;
    offline->errorMessage = "연결 시간이 초과되었습니다.";
    // The second runtime is published to the already shown view, and processing events lets it
    // switch to the unreachable state before the grab.
    publish(offline);
    QCoreApplication::processEvents();
    expectLooksLike("state-unreachable", *view);
}

} // namespace
} // namespace halvorin::testsupport::detail
