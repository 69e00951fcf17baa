// The dashboard window offscreen on a 1920 × 1080 screen: sizing per layout, user resizes, remembered frames, the
// View commands and the toolbar following the store, and the coordinator's dashboard-visible flag. The layouts'
// sizes are their content's; the window is taller by its menu and tool bars.

#include "DashboardFixture.h"
#include "design/SegmentedPicker.h"
#include "design/Theme.h"
#include "views/dashboard/AppearanceFollower.h"
#include "views/dashboard/DashboardRules.h"
#include "views/dashboard/MicroDashboard.h"
#include "views/dashboard/MiniDashboard.h"
#include "views/dashboard/WindowController.h"
#include "views/detail/ServerDetailView.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTest>
#include <QToolBar>
#include <QToolButton>
#include <QWindow>

namespace halvorin::testsupport::dashboard {
namespace {

using halvorin::dashboard::WindowController;

class DashboardWindowTest : public DashboardFixture {
protected:
    // The size of the layout's content: the window's client area below its bars.
    QSize contentSize() const { return window->centralWidget()->size(); }
    // How much taller than its content the window is.
    int barsHeight() const { return window->height() - contentSize().height(); }
};

QSize frameSize(const StoredWindowFrame& frame) {
    return {int(frame.width), int(frame.height)};
}

TEST_F(DashboardWindowTest, opensAtTheTargetSizeAndRemembersThatFrame) {
    makeServers(2);
    makeWindow().show();
    settle();
    EXPECT_EQ(contentSize(), QSize(1320, 860));
    ASSERT_TRUE(processEventsUntil([this] { return store->windowFrame(DashboardLayoutMode::detailed).has_value(); }));
    const auto frame = *store->windowFrame(DashboardLayoutMode::detailed);
    EXPECT_EQ(frameSize(frame), window->geometry().size()); // the whole window, bars included
    // The frame that was set; the offscreen window system then insets the content by its frame margins.
    const QRect restored = halvorin::dashboard::qtRectFromStoredFrame(frame, QRect(0, 0, 1920, 1080));
    EXPECT_LE((restored.topLeft() - window->geometry().topLeft()).manhattanLength(), 4);
}

TEST_F(DashboardWindowTest, ownResizesAreNotTakenForUserResizesWhileTheySettle) {
    makeServers(2);
    makeWindow().show();
    settle();
    store->setLayoutMode(DashboardLayoutMode::mini);
    window->refreshNow();
    ASSERT_TRUE(window->controller().isApplyingProgrammaticResize());
    QCoreApplication::processEvents(); // the queued resize to the mini target
    EXPECT_EQ(contentSize(), QSize(720, 360));
    const QSize set = window->geometry().size();
    // A resize while it settles is neither remembered nor able to switch the layout.
    window->resize(500, 300);
    settle();
    EXPECT_EQ(store->layoutMode(), DashboardLayoutMode::mini);
    EXPECT_FALSE(store->windowFrame(DashboardLayoutMode::micro).has_value());
    const auto mini = store->windowFrame(DashboardLayoutMode::mini);
    ASSERT_TRUE(mini.has_value());
    EXPECT_EQ(frameSize(*mini), set); // the frame set, not the resize after
}

TEST_F(DashboardWindowTest, aUserResizeSwitchesTheLayoutAndKeepsItsSize) {
    makeServers(2);
    makeWindow().show();
    settle();
    window->resize(500, 400);
    ASSERT_TRUE(processEventsUntil([this] { return store->layoutMode() == DashboardLayoutMode::micro; }));
    window->refreshNow();
    EXPECT_FALSE(window->controller().isApplyingProgrammaticResize());
    settle();
    EXPECT_EQ(window->geometry().size(), QSize(500, 400));
    const auto micro = store->windowFrame(DashboardLayoutMode::micro);
    ASSERT_TRUE(micro.has_value());
    EXPECT_EQ(QSize(int(micro->width), int(micro->height)), QSize(500, 400));
    EXPECT_EQ(window->toolbar()->isVisible(), false);
}

TEST_F(DashboardWindowTest, withoutAutomaticSwitchingAUserResizeKeepsTheLayout) {
    store->setAutomaticLayoutFromWindowSize(false);
    makeServers(2);
    makeWindow().show();
    settle();
    const int bars = barsHeight();
    EXPECT_EQ(window->minimumSize(), QSize(1080, 700 + bars));
    window->resize(1100, 720 + bars);
    settle();
    EXPECT_EQ(store->layoutMode(), DashboardLayoutMode::detailed);
    const auto detailed = store->windowFrame(DashboardLayoutMode::detailed);
    ASSERT_TRUE(detailed.has_value());
    EXPECT_EQ(frameSize(*detailed), QSize(1100, 720 + bars));
}

TEST_F(DashboardWindowTest, aRememberedFrameIsRestoredForItsLayoutAndClampedIntoTheScreen) {
    makeServers(3);
    store->setWindowFrames({{"mini", {100, 300, 800, 400}}, {"micro", {1700, 900, 480, 300}}});
    makeWindow().show();
    settle();
    store->setLayoutMode(DashboardLayoutMode::mini);
    window->refreshNow();
    settle();
    EXPECT_EQ(window->geometry(), QRect(100, 1080 - 300 - 400, 800, 400));
    store->setLayoutMode(DashboardLayoutMode::micro);
    window->refreshNow();
    settle();
    // (1700, top −120) lies off the right and above the top: moved into the screen with its frame, size kept.
    EXPECT_EQ(window->geometry().size(), QSize(480, 300));
    EXPECT_EQ(window->frameGeometry().topRight(), QPoint(1919, 0));
}

TEST_F(DashboardWindowTest, aChangeOfTheEnabledServerCountResizesButANewSnapshotDoesNot) {
    auto servers = makeServers(3);
    store->setLayoutMode(DashboardLayoutMode::mini);
    makeWindow().show();
    settle();
    EXPECT_EQ(contentSize(), QSize(720, 450));
    MonitoringState state;
    state.runtimes[servers[0].id] = detail::sampleRuntime(detail::sampleSnapshot(2, 1, servers[0].id), 2, 10);
    publish(state);
    EXPECT_FALSE(window->controller().isApplyingProgrammaticResize());
    store->setWindowFrames({}); // without a remembered mini frame the new target applies
    servers.push_back(server("GPU 4", "host-4"));
    store->setServers(servers);
    window->refreshNow();
    settle();
    EXPECT_EQ(contentSize(), QSize(720, 540));
}

// Every layout's content gets the size of its row of the layout table; only the window around it grows by the bars
// shown above it, which the micro layout hides. The mini blocks (here each with a snapshot of four GPUs) fit without a
// scroll bar: from five servers on the table's 630 no longer holds them, and the window grows with them, up to the
// screen's height (1080 here) with the window system's frame, which eight blocks and the bars just pass; only there
// does the board scroll. A fresh start asks for no position: the window manager places the window, frame and all.
TEST_F(DashboardWindowTest, eachLayoutsContentGetsTheTableSizeAndTheMiniBlocksFitIt) {
    struct Case {
        DashboardLayoutMode mode;
        int servers;
        QSize table;
        bool grows;
        bool fillsTheScreen;
    };
    const Case cases[] = {
        {DashboardLayoutMode::mini, 1, {720, 360}, false, false},
        {DashboardLayoutMode::mini, 2, {720, 360}, false, false},
        {DashboardLayoutMode::mini, 3, {720, 450}, false, false},
        {DashboardLayoutMode::mini, 4, {720, 540}, false, false},
        {DashboardLayoutMode::mini, 5, {720, 630}, true, false},
        {DashboardLayoutMode::mini, 6, {720, 630}, true, false},
        {DashboardLayoutMode::mini, 7, {720, 630}, true, false},
        {DashboardLayoutMode::mini, 8, {720, 630}, true, true},
        {DashboardLayoutMode::detailed, 3, {1320, 860}, false, false},
        {DashboardLayoutMode::micro, 1, {480, 240}, false, false},
        {DashboardLayoutMode::micro, 3, {480, 340}, false, false},
        {DashboardLayoutMode::micro, 8, {480, 500}, false, false},
    };
    int grownBefore = 0;
    for (const auto& c : cases) {
        const std::string name = std::string(rawValue(c.mode)) + "-" + std::to_string(c.servers);
        const auto servers = makeServers(c.servers);
        store->setLayoutMode(c.mode);
        store->setWindowFrames({});
        makeWindow().show();
        MonitoringState state;
        for (const auto& server : servers) {
            state.runtimes[server.id] = detail::sampleRuntime(detail::sampleSnapshot(4, 3, server.id), 2, 10);
        }
        publish(state);
        settle();
        const int bars =
            c.mode == DashboardLayoutMode::micro ? 0 : window->menuBar()->height() + window->toolbar()->height();
        EXPECT_EQ(window->size().height(), contentSize().height() + bars) << name;
        EXPECT_EQ(contentSize().width(), c.table.width()) << name;
        EXPECT_FALSE(window->testAttribute(Qt::WA_Moved)) << name;
        EXPECT_TRUE(QRect(0, 0, 1920, 1080).contains(window->frameGeometry())) << name;
        if (c.fillsTheScreen) {
            EXPECT_EQ(window->frameGeometry().height(), 1080) << name;
        } else if (c.grows) {
            EXPECT_GT(contentSize().height(), std::max(c.table.height(), grownBefore)) << name;
            grownBefore = contentSize().height();
        } else {
            EXPECT_EQ(contentSize().height(), c.table.height()) << name;
        }
        if (c.mode == DashboardLayoutMode::mini) {
            auto* scroll = window->miniDashboard()->findChild<QScrollArea*>("miniScroll");
            ASSERT_NE(scroll, nullptr);
            EXPECT_EQ(scroll->verticalScrollBar()->isVisible(), c.fillsTheScreen) << name;
        }
        window.reset();
    }
}

// A window manager's frame with a 20 px title bar, as the window learns it once it is shown and framed, or already
// has it when it is sized again while shown. The whole frame stays on the screen, so the window can be moved by its
// title bar: a mini window grown for eight servers stops at the screen's height with its frame, a remembered frame at
// or past the screen's top comes back below the title bar with its size, and one taller than the screen is made as tall
// as the screen.
TEST_F(DashboardWindowTest, theWholeFrameTitleBarIncludedStaysOnTheScreen) {
    const QMargins frame(1, 20, 1, 5);
    const QRect screen(0, 0, 1920, 1080);
    struct Case {
        const char* name;
        bool switchedWhileShown; // opened in the detailed layout, then switched to mini; else opened in mini
        std::optional<StoredWindowFrame> remembered;
        std::optional<QRect> restored; // the window's geometry then; without it, the grown window fills the height
    };
    const Case cases[] = {
        {"grown at start", false, std::nullopt, std::nullopt},
        {"grown on a switch", true, std::nullopt, std::nullopt},
        {"remembered at the top, at start", false, StoredWindowFrame{100, 680, 800, 400}, QRect(100, 20, 800, 400)},
        {"remembered at the top, on a switch", true, StoredWindowFrame{100, 680, 800, 400}, QRect(100, 20, 800, 400)},
        {"remembered taller than the screen", false, StoredWindowFrame{100, 0, 800, 1200}, QRect(100, 20, 800, 1055)},
    };
    for (const auto& c : cases) {
        makeServers(8);
        store->setLayoutMode(c.switchedWhileShown ? DashboardLayoutMode::detailed : DashboardLayoutMode::mini);
        StoredWindowFrames frames;
        if (c.remembered) {
            frames["mini"] = *c.remembered;
        }
        store->setWindowFrames(frames);
        makeWindow().controller().answers().frameMargins = [frame] {
            return frame;
        };
        window->show();
        settle();
        if (c.switchedWhileShown) {
            store->setLayoutMode(DashboardLayoutMode::mini);
            window->refreshNow();
            settle();
        }
        if (c.restored) {
            EXPECT_EQ(window->geometry(), *c.restored) << c.name;
        } else {
            const QRect framed = window->geometry().marginsAdded(frame);
            EXPECT_TRUE(screen.contains(framed)) << c.name << ": framed at " << framed.y() << ", " << framed.height();
            EXPECT_EQ(framed.height(), 1080) << c.name;
        }
        window.reset();
    }
}

// A window manager that frames the window long after its sizing has settled (busy, or started after the program): the
// window is fitted with the frame whenever the frame becomes known or changes. What the user does in between stays: a
// move changes no frame, and a resize gives the window the user's height, however it was grown before.
TEST_F(DashboardWindowTest, aFrameTheWindowManagerReportsLateStillKeepsTheWholeFrameOnTheScreen) {
    const QRect screen(0, 0, 1920, 1080);
    const QMargins frame(1, 20, 1, 5);
    constexpr std::chrono::milliseconds kLate = kSettle * 10;
    struct Case {
        const char* name;
        std::optional<StoredWindowFrame> remembered;
        // What the user does once the window is framed, and the frame the window manager reports after that.
        std::function<void(QWidget&)> thenTheUser;
        QMargins reframed;
        std::function<void(const QRect& content)> expect;
    };
    const auto fillsTheScreen = [&](const QRect& content) {
        const QRect framed = content.marginsAdded(frame);
        EXPECT_TRUE(screen.contains(framed)) << "framed at " << framed.y() << ", " << framed.height();
        EXPECT_EQ(framed.height(), 1080);
    };
    const Case cases[] = {
        {"grown for its servers", std::nullopt, {}, frame, fillsTheScreen},
        {"remembered at the top",
         StoredWindowFrame{100, 680, 800, 400},
         {},
         frame,
         [](const QRect& content) {
             EXPECT_EQ(content, QRect(100, 20, 800, 400));
         }},
        {"moved by the user partly past the screen's right edge, then answered again",
         StoredWindowFrame{100, 680, 800, 400},
         [](QWidget& shown) { shown.setGeometry(QRect(QPoint(1500, 300), shown.size())); }, frame,
         [](const QRect& content) {
             EXPECT_EQ(content, QRect(1500, 300, 800, 400));
         }},
        {"grown, resized by the user, then reframed with a taller title bar", std::nullopt,
         [](QWidget& shown) { shown.resize(720, 500); }, QMargins(1, 30, 1, 5),
         [](const QRect& content) {
             EXPECT_EQ(content.size(), QSize(720, 500));
             EXPECT_EQ(content.y(), 30); // below the new title bar
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        makeServers(8);
        store->setLayoutMode(DashboardLayoutMode::mini);
        store->setAutomaticLayoutFromWindowSize(false); // the user's resize keeps the layout
        StoredWindowFrames frames;
        if (c.remembered) {
            frames["mini"] = *c.remembered;
        }
        store->setWindowFrames(frames);
        QMargins reported; // none until the window manager has framed the window
        makeWindow().controller().answers().frameMargins = [&reported] {
            return reported;
        };
        window->show();
        settle();
        processEventsFor(kLate);
        ASSERT_FALSE(window->controller().isApplyingProgrammaticResize());

        reported = frame;
        answerAgain();
        settle();
        if (c.thenTheUser) {
            c.thenTheUser(*window);
            settle();
            reported = c.reframed;
            answerAgain();
            settle();
        }
        c.expect(window->geometry());
        // The fitted frame is the one remembered for the next start.
        const auto saved = store->windowFrame(DashboardLayoutMode::mini);
        ASSERT_TRUE(saved.has_value());
        EXPECT_EQ(halvorin::dashboard::qtRectFromStoredFrame(*saved, screen), window->geometry());
        window.reset();
    }
}

// A remembered frame is the window as it was left, bars included: restored, it gives the content its size again.
TEST_F(DashboardWindowTest, aRememberedMiniFrameGivesBackTheContentItWasSavedWith) {
    const auto servers = makeServers(3);
    store->setLayoutMode(DashboardLayoutMode::mini);
    makeWindow().show();
    settle();
    ASSERT_TRUE(processEventsUntil([this] { return store->windowFrame(DashboardLayoutMode::mini).has_value(); }));
    const QRect left = window->geometry();
    EXPECT_EQ(frameSize(*store->windowFrame(DashboardLayoutMode::mini)), left.size());
    window.reset();

    makeWindow().show();
    settle();
    EXPECT_EQ(window->geometry(), left);
    EXPECT_EQ(contentSize(), QSize(720, 450));
}

// The layout rule reads the content's size, as the table's sizes are: a mini window switches to the detailed layout
// once its content, not its window, is 1000 × 640.
TEST_F(DashboardWindowTest, aUserResizeSwitchesByTheContentSize) {
    makeServers(2);
    store->setLayoutMode(DashboardLayoutMode::mini);
    makeWindow().show();
    settle();
    const int bars = barsHeight();
    ASSERT_GT(bars, 0);
    window->resize(1000, 640 + bars - 1);
    settle();
    EXPECT_EQ(store->layoutMode(), DashboardLayoutMode::mini);
    window->resize(1000, 640 + bars);
    settle();
    EXPECT_EQ(store->layoutMode(), DashboardLayoutMode::detailed);
}

TEST_F(DashboardWindowTest, pinningChangesTheFlagsAndNeverResizes) {
    makeServers(1);
    makeWindow().show();
    settle();
    const QRect before = window->geometry();
    store->setIsAlwaysOnTop(true);
    window->refreshNow();
    EXPECT_TRUE(window->controller().appliedFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(window->windowHandle()->flags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->controller().isApplyingProgrammaticResize());
    EXPECT_EQ(window->geometry(), before);
    store->setIsAlwaysOnTop(false);
    window->refreshNow();
    EXPECT_FALSE(window->windowHandle()->flags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(WindowController::flagsFor(DashboardLayoutMode::micro, false) & Qt::WindowCloseButtonHint,
              Qt::WindowFlags());
}

TEST_F(DashboardWindowTest, viewCommandsFollowTheStore) {
    makeServers(1);
    makeWindow().show();
    auto* pin = window->viewAction(DashboardWindow::togglePin);
    EXPECT_EQ(pin->text(), "항상 위에 고정");
    pin->trigger();
    window->refreshNow();
    EXPECT_TRUE(store->isAlwaysOnTop());
    EXPECT_EQ(pin->text(), "항상 위 고정 해제");
    pin->trigger();
    window->refreshNow();
    EXPECT_EQ(pin->text(), "항상 위에 고정");

    struct Case {
        DashboardLayoutMode mode;
        double scale;
        bool smaller, larger, cardSmaller, cardLarger, cardActual;
    };
    const Case cases[] = {
        {DashboardLayoutMode::detailed, 1.0, true, false, true, true, false},
        {DashboardLayoutMode::detailed, 0.65, true, false, false, true, true},
        {DashboardLayoutMode::detailed, 1.2, true, false, true, false, true},
        {DashboardLayoutMode::mini, 0.8, true, true, false, false, false},
        {DashboardLayoutMode::micro, 0.8, false, true, false, false, false},
    };
    for (const auto& c : cases) {
        store->setLayoutMode(c.mode);
        store->setGPUCardScale(c.scale);
        window->refreshNow();
        const std::string name = std::string(rawValue(c.mode)) + " " + std::to_string(c.scale);
        EXPECT_EQ(window->viewAction(DashboardWindow::makeSmaller)->isEnabled(), c.smaller) << name;
        EXPECT_EQ(window->viewAction(DashboardWindow::makeLarger)->isEnabled(), c.larger) << name;
        EXPECT_EQ(window->viewAction(DashboardWindow::cardSmaller)->isEnabled(), c.cardSmaller) << name;
        EXPECT_EQ(window->viewAction(DashboardWindow::cardLarger)->isEnabled(), c.cardLarger) << name;
        EXPECT_EQ(window->viewAction(DashboardWindow::cardActualSize)->isEnabled(), c.cardActual) << name;
    }
}

TEST_F(DashboardWindowTest, shortcutsUseCtrlAndAltAndWorkFromTheWindow) {
    makeServers(1);
    makeWindow().show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get())); // shortcuts reach the active window only
    EXPECT_EQ(window->viewAction(DashboardWindow::makeSmaller)->shortcut(), QKeySequence("Ctrl+Shift+M"));
    EXPECT_EQ(window->viewAction(DashboardWindow::makeLarger)->shortcut(), QKeySequence("Ctrl+Alt+Shift+M"));
    EXPECT_EQ(window->viewAction(DashboardWindow::refreshAll)->shortcut(), QKeySequence("Ctrl+R"));
    EXPECT_EQ(window->viewAction(DashboardWindow::togglePin)->shortcut(), QKeySequence("Ctrl+Alt+P"));
    EXPECT_EQ(window->viewAction(DashboardWindow::cardSmaller)->shortcut(), QKeySequence("Ctrl+-"));
    EXPECT_EQ(window->viewAction(DashboardWindow::cardLarger)->shortcuts(),
              (QList<QKeySequence>{QKeySequence("Ctrl++"), QKeySequence("Ctrl+=")}));
    EXPECT_EQ(window->viewAction(DashboardWindow::cardActualSize)->shortcut(), QKeySequence("Ctrl+0"));
    EXPECT_TRUE(window->actions().contains(window->viewAction(DashboardWindow::refreshAll)));

    window->menuBar()->hide();
    QTest::keyClick(window.get(), Qt::Key_Equal, Qt::ControlModifier);
    EXPECT_DOUBLE_EQ(store->gpuCardScale(), 1.05);
    QTest::keyClick(window.get(), Qt::Key_R, Qt::ControlModifier);
    EXPECT_EQ(std::count(coordinator->calls.begin(), coordinator->calls.end(), "refreshAll"), 1);
    QTest::keyClick(window.get(), Qt::Key_M, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(store->layoutMode(), DashboardLayoutMode::mini);
}

TEST_F(DashboardWindowTest, theRefreshButtonIsDisabledWhileAPollIsInFlight) {
    const auto servers = makeServers(2);
    makeWindow().show();
    auto* refresh = window->findChild<QToolButton*>("refreshButton");
    ASSERT_NE(refresh, nullptr);
    EXPECT_TRUE(refresh->isEnabled());
    MonitoringState polling;
    polling.refreshingServerIDs.insert(servers[1].id);
    publish(polling);
    EXPECT_FALSE(refresh->isEnabled());
    publish(MonitoringState{});
    EXPECT_TRUE(refresh->isEnabled());
    QTest::mouseClick(refresh, Qt::LeftButton);
    EXPECT_EQ(coordinator->calls.back(), "refreshAll");
}

TEST_F(DashboardWindowTest, theToolbarShowsTheCardMenuOnlyInDetailedAndFollowsThePin) {
    makeServers(1);
    makeWindow().show();
    auto* pinButton = window->findChild<QToolButton*>("pinButton");
    auto* card = window->findChild<QToolButton*>("cardSizeButton");
    auto* metrics = window->findChild<QToolButton*>("miniMetricButton");
    store->setGPUCardScale(0.95);
    window->refreshNow();
    EXPECT_TRUE(card->isVisible());
    EXPECT_FALSE(metrics->isVisible());
    EXPECT_EQ(card->toolTip(), "GPU 카드 크기 · 95%");
    EXPECT_EQ(card->menu()->actions().first()->text(), "현재 95%");
    // Help texts name the shortcuts as they work here.
    EXPECT_EQ(pinButton->toolTip(), "항상 위에 고정 (Ctrl+Alt+P)");
    EXPECT_EQ(window->findChild<QToolButton*>("refreshButton")->toolTip(), "지금 새로고침 (Ctrl+R)");
    EXPECT_EQ(window->findChild<QWidget*>("layoutPicker")->toolTip(), "상세/미니/초미니 보기 전환 (Ctrl+Shift+M)");
    QTest::mouseClick(pinButton, Qt::LeftButton);
    window->refreshNow();
    EXPECT_EQ(pinButton->toolTip(), "항상 위 고정 해제 (Ctrl+Alt+P)");
    store->setLayoutMode(DashboardLayoutMode::mini);
    window->refreshNow();
    QCoreApplication::processEvents();
    EXPECT_FALSE(card->isVisible());
    EXPECT_TRUE(metrics->isVisible());
}

TEST_F(DashboardWindowTest, theLayoutPickerShowsADistinctSymbolPerLayoutNamedByItsHelp) {
    makeServers(1);
    makeWindow().show();
    auto* picker = window->findChild<SegmentedPicker*>("layoutPicker");
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(picker->width(), 114);
    const char* helps[] = {"상세 보기", "미니 보기", "초미니 보기"};
    std::vector<QImage> symbols;
    for (int i = 0; i < 3; ++i) {
        const QAbstractButton* segment = picker->segment(i);
        EXPECT_EQ(segment->text(), QString()) << helps[i];
        EXPECT_EQ(segment->toolTip(), QString::fromUtf8(helps[i]));
        EXPECT_EQ(segment->accessibleName(), QString::fromUtf8(helps[i]));
        ASSERT_FALSE(segment->icon().isNull()) << helps[i];
        symbols.push_back(segment->icon().pixmap(16).toImage());
    }
    EXPECT_NE(symbols[0], symbols[1]);
    EXPECT_NE(symbols[1], symbols[2]);
    EXPECT_NE(symbols[0], symbols[2]);
}

TEST_F(DashboardWindowTest, dashboardVisibleFollowsShowCloseAndHide) {
    makeServers(1);
    makeWindow();
    EXPECT_FALSE(coordinator->dashboardVisible());
    window->show();
    EXPECT_TRUE(coordinator->dashboardVisible());
    window->hide();
    EXPECT_FALSE(coordinator->dashboardVisible());
    window->showAndRaise();
    EXPECT_TRUE(coordinator->dashboardVisible());
    window->close();
    EXPECT_FALSE(coordinator->dashboardVisible());
}

TEST_F(DashboardWindowTest, theLayoutPicksThePageAndTheDetailColumnShowsTheSelectionOrTheEmptyState) {
    store->setServers({});
    makeWindow().show();
    auto* pages = window->findChild<QStackedWidget*>();
    ASSERT_NE(pages, nullptr);
    EXPECT_TRUE(window->findChild<QWidget*>("noServerState")->isVisible());
    const auto servers = makeServers(2);
    store->setSelectedServerID(servers[0].id);
    window->refreshNow();
    EXPECT_TRUE(window->detailView()->isVisible());
    EXPECT_EQ(window->detailView()->server().id, servers[0].id);
    store->setSelectedServerID(UUID::random());
    window->refreshNow();
    EXPECT_TRUE(window->findChild<QWidget*>("noServerState")->isVisible());
    store->setLayoutMode(DashboardLayoutMode::micro);
    window->refreshNow();
    EXPECT_EQ(pages->currentWidget(), window->microDashboard());
    store->setLayoutMode(DashboardLayoutMode::mini);
    window->refreshNow();
    EXPECT_EQ(pages->currentWidget(), window->miniDashboard());
}

} // namespace
} // namespace halvorin::testsupport::dashboard

namespace halvorin::testsupport::dashboard {
namespace {

class AppearanceTest : public DashboardFixture {};

TEST_F(AppearanceTest, theApplicationPaletteFollowsTheStoredAppearance) {
    const QPalette started = QApplication::palette();
    QPalette system = started;
    system.setColor(QPalette::Window, QColor(0x12, 0x34, 0x56));
    halvorin::dashboard::AppearanceFollower follower(*store, system);
    const QColor darkWindow = Theme::dark().color(QPalette::Window);
    store->setAppearance(AppAppearance::dark);
    EXPECT_EQ(QApplication::palette().color(QPalette::Window), darkWindow);
    store->setAppearance(AppAppearance::light);
    EXPECT_EQ(QApplication::palette().color(QPalette::Window), Theme::light().color(QPalette::Window));
    store->setAppearance(AppAppearance::system);
    EXPECT_EQ(QApplication::palette().color(QPalette::Window), QColor(0x12, 0x34, 0x56));
    QApplication::setPalette(started);
}

} // namespace
} // namespace halvorin::testsupport::dashboard

namespace halvorin::testsupport::dashboard {
namespace {

class LayoutFade : public DashboardFixture {};

TEST_F(LayoutFade, aLayoutChangeFadesTheNewLayoutInAndThenDropsTheEffect) {
    qunsetenv("HALVORIN_NO_ANIMATIONS");
    makeServers(1);
    makeWindow().show();
    store->setLayoutMode(DashboardLayoutMode::mini);
    window->refreshNow();
    store->setLayoutMode(DashboardLayoutMode::micro); // a second change while the first fade runs
    window->refreshNow();
    auto* pages = window->findChild<QStackedWidget*>();
    qputenv("HALVORIN_NO_ANIMATIONS", "1");
    ASSERT_NE(pages->graphicsEffect(), nullptr);
    EXPECT_TRUE(processEventsUntil([pages] { return pages->graphicsEffect() == nullptr; }));
}

} // namespace
} // namespace halvorin::testsupport::dashboard
