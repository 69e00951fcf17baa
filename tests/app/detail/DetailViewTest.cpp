/*
 * Widget tests for the server detail screen, shown in a real window. Each test publishes a
 * monitoring state through the fixture, which waits for the store to relay it and then redraws the
 * view at once, and then checks children found by object name. Many tests publish twice to prove
 * that a new snapshot reuses the same card, popover and row widgets and keeps what the user did in
 * them: expanded jobs, search text and text selection. Others cover popover placement and closing,
 * the connecting and unreachable states, the pickers, the runs list and the installed Korean font.
 */
#include "DetailTestEnvironment.h"
#include "DetailViewFixture.h"
#include "design/EmptyStateWidget.h"
#include "design/PopupFrame.h"
#include "design/SegmentedPicker.h"
#include "design/TextLine.h"
#include "views/detail/GPUCard.h"
#include "views/detail/GPUJobsPopover.h"
#include "views/detail/ProcessSection.h"

#include <QAbstractButton>
#include <QClipboard>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

namespace halvorin::testsupport::detail {
namespace {

using halvorin::detail::GPUCard;
using halvorin::detail::GPUJobGroupRow;
using halvorin::detail::GPUJobRow;
using halvorin::detail::GPUJobsPopover;
using halvorin::detail::ProcessGroupRow;

// A missing child yields a marker that names it, so a failed comparison says which object was
// absent instead of dereferencing null.
QString text(const QWidget* parent, const char* name) {
    const auto* line = parent->findChild<TextLine*>(name);
    return line ? line->text() : QStringLiteral("<missing %1>").arg(name);
}

// The selected text of a line edit or a label.
QString selectedText(const QWidget* widget) {
    if (const auto* line = qobject_cast<const QLineEdit*>(widget)) {
        return line->selectedText();
    }
    // Any other widget type, or a null pointer, yields an empty string, so the comparison fails
    // rather than crashing.
    const auto* label = qobject_cast<const QLabel*>(widget);
    return label ? label->selectedText() : QString();
}

// Two GPUs: GPU 0 runs two ranks of alice's job and one of bob's, GPU 1 the other ranks.
std::shared_ptr<ServerRuntime> twoGPURuntime(double shift = 0) {
    // The shift raises every GPU's utilization, capped at 100, and moves the capture time by the
    // same amount. GPUs and processes stay the same, so each shifted publish is a new state whose
    // ids match the earlier one.
    HostSnapshot snapshot = sampleSnapshot(2, 6);
    std::vector<GPUDevice> gpus = snapshot.gpus();
    for (auto& gpu : gpus) {
        gpu.utilization = std::min(100.0, gpu.utilization + shift);
    }
    HostSnapshot moved(snapshot.serverID(), snapshot.hostname(), snapshot.capturedAt().adding(shift), 87, gpus,
                       snapshot.processes());
    return sampleRuntime(moved, 30, 300);
}

// The job id of a user's processes in the two-GPU sample.
std::string groupIDOf(const std::string& user) {
    // Groups come from the same sample the screen draws, so the id matches the suffix of a row's
    // "processGroup:" name. With no group for the user the result is empty, and the lookup by name
    // finds no row.
    for (const auto& group : GPUProcessGrouping::groups(sampleSnapshot(2, 6).processes())) {
        if (group.representative() && group.representative()->user == user) {
            return group.id();
        }
    }
    return {};
}

class DetailScreen : public DetailViewFixture {
protected:
    // Shows the view at a fixed size and waits until it is exposed, because visibility checks,
    // clicks and mapToGlobal need a window on screen.
    void SetUp() override {
        DetailViewFixture::SetUp();
        view->resize(1200, 900);
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    }

    GPUCard* cardOf(int index) const { return view->card(gpuUUID(index)); }
    void click(QWidget* widget) { QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center()); }
};

TEST_F(DetailScreen, aNewSnapshotKeepsTheOpenPopoverExpandedJobsAndSearchText) {
    publish(twoGPURuntime());
    GPUCard* card = cardOf(0);
    ASSERT_NE(card, nullptr);
    // Clicking a card opens its jobs popover, and the first job group in it is then expanded with
    // its own button.
    click(card);
    PopupFrame* popup = view->openPopover();
    ASSERT_NE(popup, nullptr);
    ASSERT_TRUE(popup->isVisible());
    auto* jobGroup = popup->findChild<GPUJobGroupRow*>();
    ASSERT_NE(jobGroup, nullptr);
    click(jobGroup->findChild<QAbstractButton*>("expandButton"));
    ASSERT_TRUE(jobGroup->isExpanded());

    auto* search = find<QLineEdit>("processSearch");
    QTest::keyClicks(search, "alice");
    auto* processGroup = view->findChild<ProcessGroupRow*>();
    ASSERT_NE(processGroup, nullptr);
    click(processGroup->findChild<QAbstractButton*>("expandButton"));
    ASSERT_TRUE(processGroup->isExpanded());

    // A shift of 3 changes utilization and capture time but not the GPUs or processes, so every
    // widget should be updated in place.
    publish(twoGPURuntime(3));

    // Pointer equality proves that the popover, rows and card were reused rather than rebuilt,
    // which is how their expanded state and the typed text survive.
    EXPECT_EQ(view->openPopover(), popup);
    EXPECT_TRUE(popup->isVisible());
    EXPECT_EQ(popup->findChild<GPUJobGroupRow*>(), jobGroup);
    EXPECT_TRUE(jobGroup->isExpanded());
    EXPECT_EQ(cardOf(0), card);
    EXPECT_EQ(card->texts().utilization, "100%");
    EXPECT_EQ(search->text(), "alice");
    EXPECT_EQ(view->findChild<ProcessGroupRow*>(), processGroup);
    EXPECT_TRUE(processGroup->isExpanded());
    EXPECT_EQ(view->findChildren<ProcessGroupRow*>().size(), 1) << "only alice's job passes the search";
}

TEST_F(DetailScreen, aJobThatEndsAndReturnsIsExpandedAgain) {
    publish(twoGPURuntime());
    auto* bobs = find<ProcessGroupRow>(QString::fromStdString("processGroup:" + groupIDOf("bob")));
    ASSERT_NE(bobs, nullptr);
    click(bobs->findChild<QAbstractButton*>("expandButton"));

    // Bob's job vanishes and its row goes with it, so the expanded state has to outlive the row,
    // keyed by job id.
    publish(sampleRuntime(sampleSnapshot(2, 4), 5, 300)); // alice's ranks only
    EXPECT_EQ(find<ProcessGroupRow>(QString::fromStdString("processGroup:" + groupIDOf("bob"))), nullptr);

    publish(twoGPURuntime());
    auto* back = find<ProcessGroupRow>(QString::fromStdString("processGroup:" + groupIDOf("bob")));
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(back->isExpanded());
    EXPECT_FALSE(view->findChildren<ProcessGroupRow*>().front()->isExpanded()) << "alice's job was never opened";
}

TEST_F(DetailScreen, redrawsWhenTheStoreRelaysAChange) {
    publish(twoGPURuntime());
    auto next = twoGPURuntime();
    next->phase = ConnectionPhase::offline;
    MonitoringState state;
    state.runtimes[server.id] = next;
    // Publishes straight to the coordinator without the fixture's refreshNow, so only the store's
    // relay through the event loop can bring the status text to the offline phase text.
    coordinator->publish(state);
    EXPECT_TRUE(processEventsUntil([this] { return text(view.get(), "statusText") == "오프라인"; }));
    EXPECT_TRUE(find<QWidget>("gpuSection")->isVisible()) << "the last snapshot stays on screen";
}

TEST_F(DetailScreen, aGPUThatDisappearsClosesItsPopover) {
    publish(twoGPURuntime());
    view->openJobs(gpuUUID(1));
    ASSERT_NE(view->openPopover(), nullptr);
    GPUCard* kept = cardOf(0);

    // A one-GPU snapshot drops GPU 1, so its popover has nothing left to list.
    publish(sampleRuntime(sampleSnapshot(1, 2), 5, 300));

    EXPECT_EQ(view->openPopover(), nullptr);
    EXPECT_EQ(cardOf(1), nullptr);
    EXPECT_EQ(cardOf(0), kept);
}

TEST_F(DetailScreen, clickingTheCardAgainKeepsThePopoverOpen) {
    publish(twoGPURuntime());
    GPUCard* card = cardOf(1);
    click(card);
    PopupFrame* popup = view->openPopover();
    ASSERT_NE(popup, nullptr);
    auto* content = popup->findChild<GPUJobsPopover*>();
    EXPECT_EQ(content->gpuUUID(), gpuUUID(1));
    EXPECT_EQ(text(content, "popoverGPU"), "GPU 1");

    // The card itself, and a press that the popup gets over its anchor, keep it open.
    click(card);
    EXPECT_EQ(view->openPopover(), popup);
    // The card's centre is mapped to screen coordinates and back into the popup's, so the press
    // reaches the popup at the spot where the card lies.
    const QPoint overCard = popup->mapFromGlobal(card->mapToGlobal(card->rect().center()));
    QTest::mousePress(popup, Qt::LeftButton, {}, overCard);
    EXPECT_TRUE(popup->isVisible());

    // A press anywhere else closes it.
    QTest::mousePress(popup, Qt::LeftButton, {}, popup->mapFromGlobal(view->mapToGlobal(QPoint(2, 2))));
    // The press at the view's top-left corner lies away from the card.
    EXPECT_FALSE(popup->isVisible());
    EXPECT_EQ(view->openPopover(), nullptr);
}

TEST_F(DetailScreen, aProcessRowsCommandsAndFolderCanBeSelectedAndCopied) {
    publish(twoGPURuntime());
    click(cardOf(1));
    PopupFrame* popup = view->openPopover();
    ASSERT_NE(popup, nullptr);
    // Bob's one process on GPU 1 has a row of its own, with the full command behind its disclosure.
    GPUProcessRecord bob;
    const HostSnapshot snapshot = sampleSnapshot(2, 6);
    // Bob's process on GPU 1 in the same sample supplies the id that names the row and the fields
    // that give the expected texts.
    for (const auto& process : snapshot.processes()) {
        if (process.user == "bob" && process.gpuIndex == 1) {
            bob = process;
        }
    }
    auto* row = popup->findChild<GPUJobRow*>(QString::fromStdString("jobRow:" + bob.id()));
    ASSERT_NE(row, nullptr);
    click(row->findChild<QAbstractButton*>("fullCommandButton"));

    struct Case {
        const char* name;
        std::string expected;
    };
    const Case cases[] = {
        {"jobCommand", conciseCommand(bob)},
        {"fullCommand", *bob.command},
        {"jobFolder", *bob.workingDirectory},
    };
    // The shift grows to 1, 2 and 3, so each case publishes a state that differs from the one
    // before.
    double shift = 0;
    for (const auto& c : cases) {
        auto* shown = row->findChild<QWidget*>(c.name);
        ASSERT_NE(shown, nullptr) << c.name;
        ASSERT_TRUE(shown->isVisible()) << c.name;
        // Clearing first means a copy that failed cannot pass with the previous case's text.
        QGuiApplication::clipboard()->clear();
        // The click focuses the widget so that Ctrl+A selects all of its text.
        click(shown);
        QTest::keyClick(shown, Qt::Key_A, Qt::ControlModifier);
        // Every poll publishes a new state; the same process on it leaves the selection as the user made it.
        publish(twoGPURuntime(shift += 1));
        ASSERT_EQ(popup->findChild<GPUJobRow*>(QString::fromStdString("jobRow:" + bob.id())), row);
        EXPECT_EQ(selectedText(shown).toStdString(), c.expected) << c.name;
        QTest::keyClick(shown, Qt::Key_C, Qt::ControlModifier);
        EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), c.expected) << c.name;
    }
}

TEST_F(DetailScreen, popoverNearTheScreensBottomRightOpensAboveItsCardOnScreen) {
    publish(twoGPURuntime());
    // Two columns; the second card ends near the screen's right edge and its popover has no room below it.
    view->resize(700, 900);
    view->move(1220, 520);
    QCoreApplication::processEvents();
    GPUCard* card = cardOf(1);
    const QRect cardRect(card->mapToGlobal(QPoint(0, 0)), card->size());
    const QRect screen = view->screen()->availableGeometry();
    ASSERT_GT(cardRect.center().x() + 230, screen.right());

    view->openJobs(gpuUUID(1));
    PopupFrame* popup = view->openPopover();
    ASSERT_NE(popup, nullptr);
    const QRect placed = popup->geometry();
    // Worked check: placed below the card, the popup's top would be cardRect.bottom() + 7 and its
    // last row would lie past screen.bottom(), so the flip is really needed.
    ASSERT_GT(cardRect.bottom() + 7 + placed.height(), screen.bottom() + 1);
    EXPECT_EQ(placed.right(), screen.right()) << "pushed inside the right edge";
    // QRect::bottom() is top + height - 1, so a bottom at card top - 7 leaves rows top - 6 through
    // top - 1 empty: six pixels.
    EXPECT_EQ(placed.bottom(), cardRect.top() - 7) << "above its card, 6 pixels apart";
}

TEST_F(DetailScreen, aCardWithoutProcessesOpensAnEmptyPopover) {
    publish(sampleRuntime(sampleSnapshot(3, 2), 5, 300));
    // GPU 2 is the one this three-GPU sample leaves without processes, as the zero count shows.
    view->openJobs(gpuUUID(2));
    PopupFrame* popup = view->openPopover();
    ASSERT_NE(popup, nullptr);
    auto* content = popup->findChild<GPUJobsPopover*>();
    EXPECT_EQ(text(content, "popoverCount"), "0개");
    EXPECT_TRUE(content->findChild<QWidget*>("jobsEmpty")->isVisible());
    EXPECT_FALSE(content->findChild<QWidget*>("jobsList")->isVisible());
    EXPECT_EQ(cardOf(2)->toolTip(), "0개 작업 · 클릭하여 보기");
}

TEST_F(DetailScreen, popoverListIsOneRowPerJob) {
    publish(twoGPURuntime());
    view->openJobs(gpuUUID(0));
    auto* content = view->openPopover()->findChild<GPUJobsPopover*>();
    // The count is of processes, three on GPU 0, while the list has one row per job, two here, so
    // a single divider sits between them.
    EXPECT_EQ(text(content, "popoverCount"), "3개");
    EXPECT_EQ(content->listHeight(), 224) << "two jobs";
    EXPECT_EQ(content->findChildren<QWidget*>("jobDivider").size(), 1);
}

TEST_F(DetailScreen, connectingShowsProgressAndTheSSHHost) {
    // A runtime with no snapshot while connecting: the loading state and host line come from the
    // server configuration alone.
    auto runtime = std::make_shared<ServerRuntime>();
    runtime->phase = ConnectionPhase::connecting;
    publish(runtime);
    EXPECT_TRUE(find<QWidget>("loadingState")->isVisible());
    EXPECT_EQ(text(view.get(), "loadingText"), "lab-a100에 연결하는 중…");
    EXPECT_FALSE(find<QWidget>("unreachableState")->isVisible());
    EXPECT_FALSE(find<QWidget>("gpuSection")->isVisible());
    EXPECT_EQ(text(view.get(), "hostLine"), "lab-a100");
    EXPECT_EQ(text(view.get(), "statusText"), "연결 중");
}

TEST_F(DetailScreen, unreachableShowsTheMessageAndOpensTheSettings) {
    auto runtime = std::make_shared<ServerRuntime>();
    runtime->phase = ConnectionPhase::offline;
    runtime->errorMessage = "연결 시간이 초과되었습니다.";
    publish(runtime);
    auto* state = find<EmptyStateWidget>("unreachableState");
    EXPECT_TRUE(state->isVisible());
    EXPECT_FALSE(find<QWidget>("loadingState")->isVisible());
    EXPECT_EQ(state->findChild<QLabel*>("emptyStateText")->text(), "연결 시간이 초과되었습니다.");
    QSignalSpy settings(view.get(), &ServerDetailView::settingsRequested);
    click(state->findChild<QAbstractButton*>("emptyStateAction"));
    EXPECT_EQ(settings.count(), 1);

    // With no runtime at all, the unreachable state stays but shows a generic message, and the
    // status falls back to the idle phase text.
    publish(nullptr);
    EXPECT_TRUE(state->isVisible());
    EXPECT_EQ(state->findChild<QLabel*>("emptyStateText")->text(), "SSH 연결 정보를 확인한 후 다시 시도하세요.");
    EXPECT_EQ(text(view.get(), "statusText"), "대기 중");
}

TEST_F(DetailScreen, pickersWriteTheStoreAndTheTitleCountsFollowTheMode) {
    publish(twoGPURuntime());
    // In grouped mode the title counts job groups, 2, while the count line counts processes, 6.
    EXPECT_EQ(text(find<QWidget>("processTitle"), "sectionCount"), "2");
    EXPECT_EQ(text(view.get(), "processCount"), "6 프로세스");

    click(find<SegmentedPicker>("processModePicker")->segment(1));
    // The picker writes the store directly; the redraw is forced because the store relays its
    // change through the event loop.
    EXPECT_EQ(store->processDisplayMode(), ProcessDisplayMode::raw);
    view->refreshNow();
    EXPECT_TRUE(find<QWidget>("processTable")->isVisible());
    EXPECT_FALSE(find<QWidget>("processCount")->isVisible());
    EXPECT_EQ(text(find<QWidget>("processTitle"), "sectionCount"), "6");

    // Filtering follows the typed text without a refreshNow, and a search that matches nothing
    // replaces the table with its own state.
    QTest::keyClicks(find<QLineEdit>("processSearch"), "nobody");
    EXPECT_TRUE(find<QWidget>("noSearchResults")->isVisible());
    EXPECT_FALSE(find<QWidget>("processTable")->isVisible());

    click(find<SegmentedPicker>("historyRangePicker")->segment(2));
    EXPECT_EQ(store->historyRange(), HistoryRange::day);
}

TEST_F(DetailScreen, noProcessesShowsItsStateWhateverTheSearch) {
    publish(sampleRuntime(sampleSnapshot(2, 0), 5, 300));
    // A search over an empty list still shows the no-processes state, not the no-results one.
    QTest::keyClicks(find<QLineEdit>("processSearch"), "x");
    EXPECT_TRUE(find<QWidget>("noProcesses")->isVisible());
    EXPECT_FALSE(find<QWidget>("noSearchResults")->isVisible());
    EXPECT_FALSE(find<QWidget>("processCount")->isVisible());
}

TEST_F(DetailScreen, runsAppearOnlyWithRunsOfThisServer) {
    publish(twoGPURuntime(), {sampleRun(1, ExperimentRunStatus::running, fixedUUID(99))});
    EXPECT_FALSE(find<QWidget>("experimentSection")->isVisible());
    std::vector<ExperimentRunSummary> runs;
    for (int i = 0; i < 12; ++i) {
        runs.push_back(sampleRun(i, ExperimentRunStatus::running));
    }
    // With twelve runs the title counts all twelve, while only eight rows are drawn.
    publish(twoGPURuntime(), runs);
    auto* section = find<QWidget>("experimentSection");
    EXPECT_TRUE(section->isVisible());
    EXPECT_EQ(text(find<QWidget>("runsTitle"), "sectionCount"), "12");
    EXPECT_EQ(section->findChildren<QWidget*>(QRegularExpression("^runRow:")).size(), 8);
}

TEST_F(DetailScreen, aRunShowsTimeLeftOnlyWhileRunning) {
    auto stalled = sampleRun(1, ExperimentRunStatus::stalled);
    auto running = sampleRun(2, ExperimentRunStatus::running);
    publish(twoGPURuntime(), {stalled, running});
    auto* stalledRow = find<QWidget>("runRow:run-1");
    auto* runningRow = find<QWidget>("runRow:run-2");
    // isVisibleTo(row) checks the field's shown state relative to its row, whether or not the row
    // is on screen.
    EXPECT_FALSE(stalledRow->findChild<QWidget*>("runETA")->isVisibleTo(stalledRow));
    EXPECT_TRUE(stalledRow->findChild<QWidget*>("runStep")->isVisibleTo(stalledRow));
    EXPECT_EQ(text(runningRow, "runETA"), "약 1시간 30분 남음");
    EXPECT_EQ(text(runningRow, "runProject"), "프로젝트 없음");
    EXPECT_EQ(text(runningRow, "runProgress"), "49%");
    EXPECT_EQ(text(runningRow, "runUpdated"), "2분 전");
}

TEST(KoreanFont, isInstalledAndDrawsHangul) {
    EXPECT_TRUE(QFontDatabase::families().contains(kFontFamily))
        << "install fonts-noto-cjk, or Hangul renders as boxes";
    const QFont font(kFontFamily);
    // QFontInfo reports the family that was actually resolved, so a substituted font fails here
    // even when the name is listed.
    EXPECT_EQ(QFontInfo(font).family(), kFontFamily);
    EXPECT_TRUE(QFontMetrics(font).inFontUcs4(U'한'));
}

} // namespace
} // namespace halvorin::testsupport::detail
