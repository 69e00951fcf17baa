// The tray's panel over a store with a fake coordinator: its rows kept by server id, its status, warning and sync
// lines, the refresh button, and its pictures light and dark compared with the goldens in tests/fixtures/screens.
// HALVORIN_UPDATE_GOLDENS=1 writes the pictures as new goldens instead; every golden is looked at before it is
// committed. A failing comparison leaves the picture beside the test executable.

#include "views/menubar/MenuBarPanel.h"
#include "TrayMenu.h"
#include "app/GoldenImage.h"
#include "app/QtWait.h"
#include "app/StoreFixture.h"
#include "app/detail/DetailSamples.h"
#include "app/detail/DetailTestEnvironment.h"
#include "design/AppPalette.h"
#include "views/menubar/MenuBarRules.h"

#include <QDir>
#include <QImage>
#include <QLabel>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QToolButton>

#include <algorithm>

namespace halvorin::testsupport {
namespace {

using menubar::MenuBarPanel;

// These are the per-channel difference and the share of differing pixels that expectMatchesGolden
// tolerates; below they are passed in the opposite order.
constexpr int kChannelTolerance = 24;
constexpr double kPixelShareTolerance = 0.002;
// Each picture is read or written in this folder as <name>-light.png and <name>-dark.png.
const QString kGoldenFolder = QStringLiteral(HALVORIN_FIXTURES_DIR "/screens");

class MenuBarPanelTest : public StoreFixture {
protected:
    void SetUp() override {
        // The wall clock is fixed before the store exists, so relative times count from kNow: a
        // last sync at kNow - 125, two minutes and five seconds earlier, reads as the two-minute
        // text.
        clock.setWallSeconds(detail::kNow);
        makeStore();
    }
    void TearDown() override {
        // The panel goes first, then the light look is restored so that a palette switched to dark
        // cannot leak into the next test.
        panel.reset();
        detail::applyFixedLook(false);
    }

    MenuBarPanel& makePanel() {
        // Only the first action does anything: it counts dashboard openings for the refresh-button
        // test.
        panel = std::make_unique<MenuBarPanel>(*store, clock,
                                               menubar::MenuBarActions{[this] { ++dashboardOpened; }, [] {},
                                                                       [] {
                                                                       }});
        panel->show();
        return *panel;
    }

    // "연구실 A100", "H100 클러스터", "RTX 워크스테이션" and a disabled "예비 노드"; ids fixedUUID(1) …
    std::vector<ServerConfiguration> setUpServers() {
        const char* names[] = {"연구실 A100", "H100 클러스터", "RTX 워크스테이션", "예비 노드"};
        const char* accents[] = {"62D4C5", "7A9CFF", "FFB347", "B0B0B0"};
        std::vector<ServerConfiguration> servers;
        for (int i = 0; i < 4; ++i) {
            auto made = server(names[i], "host");
            made.id = detail::fixedUUID(i + 1);
            made.accentHex = accents[i];
            made.isEnabled = i != 3;
            servers.push_back(made);
        }
        // The store holds the servers before any panel is made, so a panel built later starts with
        // their rows.
        store->setServers(servers);
        return servers;
    }

    // The first two online, the third offline with its last snapshot; the disabled one has a runtime too.
    MonitoringState fleetState(const std::vector<ServerConfiguration>& servers) {
        MonitoringState state;
        // By index: 8 GPUs with 12 processes, 4 with 6, 2 with 2, and 1 with none.
        const int gpus[] = {8, 4, 2, 1};
        const int processes[] = {12, 6, 2, 0};
        for (std::size_t i = 0; i < servers.size(); ++i) {
            auto runtime = detail::sampleRuntime(detail::sampleSnapshot(gpus[i], processes[i], servers[i].id), 2, 60);
            if (i == 2) {
                runtime->phase = ConnectionPhase::offline;
            }
            state.runtimes[servers[i].id] = runtime;
        }
        state.cloudSyncState = CloudSyncState::idle();
        state.lastCloudSyncAt = Date{detail::kNow - 125};
        return state;
    }

    void publish(MonitoringState state) {
        // The spy exists before publishing so the relay cannot be missed; the panel is then
        // redrawn at once, as the detail fixture does.
        QSignalSpy relayed(store.get(), &DashboardStore::changed);
        coordinator->publish(std::move(state));
        ASSERT_TRUE(processEventsUntil([&relayed] { return relayed.count() > 0; }));
        panel->refreshNow();
    }

    template <typename T = QLabel> T* child(const QString& name) const {
        auto* found = panel->findChild<T*>(name);
        // A missing child is recorded as a failure that names it; the default type QLabel lets
        // text() read it directly.
        EXPECT_NE(found, nullptr) << name.toStdString();
        return found;
    }
    QString text(const char* name) const { return child(name)->text(); }
    // Visibility is taken relative to the panel, so the answer does not depend on the panel's own
    // window state.
    bool shown(const char* name) const { return child<QWidget>(name)->isVisibleTo(panel.get()); }

    void expectLooksLike(const QString& name) {
        // For each look, events are processed so the new palette reaches the widgets; the panel
        // redraws and shrinks to its natural height, its width must stay kWidth, and the grab is
        // compared with that look's golden.
        for (const bool dark : {false, true}) {
            detail::applyFixedLook(dark);
            QCoreApplication::processEvents();
            panel->refreshNow();
            panel->adjustSize();
            QCoreApplication::processEvents();
            EXPECT_EQ(panel->width(), MenuBarPanel::kWidth);
            const QImage shot = panel->grab().toImage();
            const QString file = QStringLiteral("%1-%2.png").arg(name, dark ? "dark" : "light");
            expectMatchesGolden(shot, kGoldenFolder, file, kPixelShareTolerance, kChannelTolerance);
        }
        detail::applyFixedLook(false);
    }

    std::unique_ptr<MenuBarPanel> panel;
    int dashboardOpened = 0;
};

TEST_F(MenuBarPanelTest, withoutEnabledServersShowsTheEmptyText) {
    auto servers = setUpServers();
    for (auto& made : servers) {
        made.isEnabled = false;
    }
    store->setServers(servers);
    // The panel is made after every server was disabled, so it never had rows to remove.
    makePanel();
    EXPECT_TRUE(shown("noServers"));
    EXPECT_TRUE(panel->findChildren<QWidget*>(QRegularExpression("^serverRow-")).isEmpty());
    EXPECT_EQ(text("hubStatus"), QStringLiteral("연결 대기 중"));
    EXPECT_EQ(text("syncState"), QStringLiteral("동기화 중지"));
    EXPECT_FALSE(shown("syncPending"));
    EXPECT_FALSE(shown("activeWorkNotice"));
    EXPECT_FALSE(shown("storageMessage"));
    EXPECT_FALSE(shown("lastSyncTime"));
}

TEST_F(MenuBarPanelTest, rowsAreKeptByServerIdAndDisabledServersHaveNone) {
    auto servers = setUpServers();
    makePanel();
    EXPECT_FALSE(shown("noServers"));
    const auto rowName = [](const ServerConfiguration& s) {
        return QStringLiteral("serverRow-%1").arg(QString::fromStdString(s.id.uuidString()));
    };
    QWidget* first = child<QWidget>(rowName(servers[0]));
    EXPECT_EQ(panel->findChild<QWidget*>(rowName(servers[3])), nullptr);
    // Without a runtime entry a row is idle: "대기 중" and no bar.
    EXPECT_EQ(first->findChild<QLabel*>("serverPhase")->text(), QStringLiteral("대기 중"));
    EXPECT_FALSE(first->findChild<QWidget*>("serverBar")->isVisibleTo(panel.get()));

    publish(fleetState(servers));
    // After a publish the row is the same widget, now showing the snapshot summary and bar instead
    // of the phase text.
    EXPECT_EQ(child<QWidget>(rowName(servers[0])), first);
    EXPECT_EQ(first->findChild<QLabel*>("serverDetail")->text(), QStringLiteral("8 GPU · 12 작업 · 84°C"));
    EXPECT_TRUE(first->findChild<QWidget*>("serverBar")->isVisibleTo(panel.get()));
    EXPECT_FALSE(first->findChild<QWidget*>("serverPhase")->isVisibleTo(panel.get()));

    // Reordering the servers and disabling the third must move the first server's row rather than
    // rebuild it, and must drop the third server's row.
    std::swap(servers[0], servers[1]);
    servers[2].isEnabled = false;
    store->setServers(servers);
    panel->refreshNow();
    EXPECT_EQ(child<QWidget>(rowName(servers[1])), first);
    EXPECT_EQ(panel->findChild<QWidget*>(rowName(servers[2])), nullptr);
}

TEST_F(MenuBarPanelTest, statusAndWarningLinesFollowTheCoordinator) {
    auto servers = setUpServers();
    makePanel();
    auto state = fleetState(servers);
    // Sleep prevention shows the moon and the preventing variant of the active-work notice.
    state.isPreventingSleep = true;
    publish(state);
    EXPECT_EQ(text("hubStatus"), QStringLiteral("Mac 허브 동작 중"));
    EXPECT_TRUE(shown("sleepPreventionMoon"));
    EXPECT_EQ(child("sleepPreventionMoon")->toolTip(), QStringLiteral("활성 실험 중 잠자기 방지"));
    EXPECT_TRUE(shown("activeWorkNotice"));
    EXPECT_EQ(text("activeWorkText"), QStringLiteral("전원 연결 중 · 잠자기 방지 중"));
    EXPECT_EQ(text("lastSyncTime"), QStringLiteral("2분 전"));
    EXPECT_FALSE(shown("storageMessage"));

    state.isPreventingSleep = false;
    // With a storage error the hub status asks to check storage; sync that is unavailable with one
    // pending item turns the sync line amber.
    state.storageErrorMessage = "저장소에 쓸 수 없습니다: 디스크가 가득 찼습니다.";
    state.cloudSyncState = CloudSyncState::unavailable("백엔드 설정 없음");
    state.cloudPendingItemCount = 1;
    publish(state);
    EXPECT_EQ(text("hubStatus"), QStringLiteral("저장소 확인 필요"));
    EXPECT_FALSE(shown("sleepPreventionMoon"));
    EXPECT_EQ(text("activeWorkText"), QStringLiteral("Mac이 잠들면 iPhone 갱신도 멈춥니다"));
    EXPECT_TRUE(shown("storageMessage"));
    EXPECT_EQ(text("storageMessage"), QStringLiteral("저장소에 쓸 수 없습니다: 디스크가 가득 찼습니다."));
    EXPECT_EQ(text("syncState"), QStringLiteral("모바일 연결 필요"));
    EXPECT_EQ(text("syncPending"), QStringLiteral("· 1개 대기"));
    EXPECT_EQ(child("syncState")->palette().color(QPalette::WindowText), AppPalette::amber.qColor());

    // With no runtimes the active-work notice hides, and syncing with nothing pending drops both
    // the pending text and the amber colour.
    state.runtimes.clear();
    state.cloudSyncState = CloudSyncState::syncing();
    state.cloudPendingItemCount = 0;
    publish(state);
    EXPECT_FALSE(shown("activeWorkNotice"));
    EXPECT_FALSE(shown("syncPending"));
    EXPECT_NE(child("syncState")->palette().color(QPalette::WindowText), AppPalette::amber.qColor());
}

TEST_F(MenuBarPanelTest, refreshButtonPollsAndWaitsForInFlightPolls) {
    auto servers = setUpServers();
    makePanel();
    auto* button = child<QToolButton>("refreshButton");
    ASSERT_TRUE(button->isEnabled());
    // One click asks the coordinator to refresh every server exactly once.
    button->click();
    EXPECT_EQ(std::count(coordinator->calls.begin(), coordinator->calls.end(), "refreshAll"), 1);
    auto state = fleetState(servers);
    // While any server is refreshing, the hub line shows collection and the button stays disabled
    // until the set is empty again.
    state.refreshingServerIDs = {servers[0].id};
    publish(state);
    EXPECT_EQ(text("hubStatus"), QStringLiteral("GPU 서버 수집 중"));
    EXPECT_FALSE(button->isEnabled());
    state.refreshingServerIDs.clear();
    publish(state);
    EXPECT_TRUE(button->isEnabled());
    child<QToolButton>("openDashboardButton")->click();
    EXPECT_EQ(dashboardOpened, 1);
}

TEST_F(MenuBarPanelTest, popupGoesUnderTheIconOrAboveItAndStaysOnScreen) {
    const QRect screen(0, 0, 1920, 1080);
    const QSize size(320, 400);
    // The popup goes below the icon at y 24, the icon's bottom 23 plus one; 1800 + 320 would pass
    // 1920, so x is pulled back to 1920 - 320 = 1600.
    EXPECT_EQ(TrayMenu::popupPosition(QRect(1800, 0, 24, 24), size, screen), QPoint(1600, 24));
    // The icon's bottom row is 1079, leaving no room below, so the popup goes above at 1056 - 400
    // = 656.
    EXPECT_EQ(TrayMenu::popupPosition(QRect(100, 1056, 24, 24), size, screen), QPoint(100, 656));
    EXPECT_EQ(TrayMenu::popupPosition(QRect(500, 300, 1, 1), size, screen), QPoint(500, 301));
    // A popup 1200 tall fits neither below nor above in 1080 and is pinned to the screen's top.
    EXPECT_EQ(TrayMenu::popupPosition(QRect(10, 900, 1, 1), QSize(320, 1200), screen), QPoint(10, 0));
}

TEST_F(MenuBarPanelTest, bothTraySymbolsHaveAnIcon) {
    for (const std::string_view symbol : {menubar::kWarningSymbol, menubar::kGaugeSymbol}) {
        // Each symbol the rules can choose must map to an icon that actually draws.
        EXPECT_FALSE(TrayMenu::symbolIcon(symbol).pixmap(32).isNull()) << symbol;
    }
}

TEST_F(MenuBarPanelTest, screenshotServersOnlineAndOffline) {
    auto servers = setUpServers();
    makePanel();
    auto state = fleetState(servers);
    // Sleep prevention is on, so the moon and the preventing notice appear in the pictures.
    state.isPreventingSleep = true;
    publish(state);
    expectLooksLike("menubar-servers");
}

TEST_F(MenuBarPanelTest, screenshotStorageMessageAndPendingItems) {
    auto servers = setUpServers();
    makePanel();
    auto state = fleetState(servers);
    state.storageErrorMessage = "텔레메트리 데이터베이스에 쓸 수 없습니다. 디스크 공간을 확인하세요.";
    state.cloudSyncState = CloudSyncState::unavailable("백엔드 설정 없음");
    state.cloudPendingItemCount = 3;
    publish(state);
    expectLooksLike("menubar-storage-pending");
}

TEST_F(MenuBarPanelTest, screenshotNoServers) {
    // No servers and sync still preparing: the picture shows the empty text and no rows.
    store->setServers({});
    makePanel();
    MonitoringState state;
    state.cloudSyncState = CloudSyncState::preparing();
    publish(state);
    expectLooksLike("menubar-none");
}

} // namespace
} // namespace halvorin::testsupport
