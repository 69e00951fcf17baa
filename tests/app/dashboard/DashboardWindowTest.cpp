// The dashboard window offscreen on a 1920 × 1080 screen: sizing per layout, user resizes, remembered frames, the
// View commands and the toolbar following the store, and the coordinator's dashboard-visible flag.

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
#include <QStackedWidget>
#include <QTest>
#include <QToolBar>
#include <QToolButton>
#include <QWindow>

namespace halvorin::testsupport::dashboard {
namespace {

using halvorin::dashboard::WindowController;

class DashboardWindowTest : public DashboardFixture {};

TEST_F(DashboardWindowTest, opensAtTheTargetSizeAndRemembersThatFrame) {
    makeServers(2);
    makeWindow().show();
    settle();
    EXPECT_EQ(window->geometry().size(), QSize(1320, 860));
    ASSERT_TRUE(processEventsUntil([this] { return store->windowFrame(DashboardLayoutMode::detailed).has_value(); }));
    const auto frame = *store->windowFrame(DashboardLayoutMode::detailed);
    EXPECT_EQ(QSize(int(frame.width), int(frame.height)), QSize(1320, 860));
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
    EXPECT_EQ(window->geometry().size(), QSize(720, 360));
    // A resize while it settles is neither remembered nor able to switch the layout.
    window->resize(500, 300);
    settle();
    EXPECT_EQ(store->layoutMode(), DashboardLayoutMode::mini);
    EXPECT_FALSE(store->windowFrame(DashboardLayoutMode::micro).has_value());
    const auto mini = store->windowFrame(DashboardLayoutMode::mini);
    ASSERT_TRUE(mini.has_value());
    EXPECT_EQ(QSize(int(mini->width), int(mini->height)), QSize(720, 360)); // the frame set, not the resize after
}

TEST_F(DashboardWindowTest, aUserResizeSwitchesTheLayoutAndKeepsItsSize) {
    makeServers(2);
    makeWindow().show();
    settle();
    window->resize(500, 400);
    EXPECT_EQ(store->layoutMode(), DashboardLayoutMode::micro);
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
    EXPECT_EQ(window->minimumSize(), QSize(1080, 700));
    window->resize(1100, 720);
    settle();
    EXPECT_EQ(store->layoutMode(), DashboardLayoutMode::detailed);
    const auto detailed = store->windowFrame(DashboardLayoutMode::detailed);
    ASSERT_TRUE(detailed.has_value());
    EXPECT_EQ(QSize(int(detailed->width), int(detailed->height)), QSize(1100, 720));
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
    // (1700, top −120) lies off the right and above the top: moved into the screen, size kept.
    EXPECT_EQ(window->geometry().size(), QSize(480, 300));
    EXPECT_GE(window->geometry().left(), 1920 - 480 - 10);
    EXPECT_LE(window->geometry().top(), 10);
}

TEST_F(DashboardWindowTest, aChangeOfTheEnabledServerCountResizesButANewSnapshotDoesNot) {
    auto servers = makeServers(3);
    store->setLayoutMode(DashboardLayoutMode::mini);
    makeWindow().show();
    settle();
    EXPECT_EQ(window->geometry().size(), QSize(720, 450));
    MonitoringState state;
    state.runtimes[servers[0].id] = detail::sampleRuntime(detail::sampleSnapshot(2, 1, servers[0].id), 2, 10);
    publish(state);
    EXPECT_FALSE(window->controller().isApplyingProgrammaticResize());
    store->setWindowFrames({}); // without a remembered mini frame the new target applies
    servers.push_back(server("GPU 4", "host-4"));
    store->setServers(servers);
    window->refreshNow();
    settle();
    EXPECT_EQ(window->geometry().size(), QSize(720, 540));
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
