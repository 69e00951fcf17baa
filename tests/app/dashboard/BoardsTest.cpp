// The mini and micro boards: texts and colours of the mini blocks and footer, the micro tiles and footer, and the
// micro board's reordering by drag and drop with synthetic drag events.

#include "DashboardFixture.h"
#include "design/AppPalette.h"
#include "design/StatusDot.h"
#include "design/TextLine.h"
#include "views/dashboard/DashboardWidgets.h"
#include "views/dashboard/MicroDashboard.h"
#include "views/dashboard/MiniDashboard.h"

#include <QDragEnterEvent>
#include <QMenu>
#include <QMimeData>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

namespace halvorin::testsupport::dashboard {
namespace {

using halvorin::dashboard::GPUCell;
using halvorin::dashboard::MicroDashboard;
using halvorin::dashboard::MicroTile;
using halvorin::dashboard::MiniServerBlock;

// Drives a real DashboardWindow over the fixture's store. SetUp has already made the store, so
// each test only sets servers and layout, makes the window and publishes runtimes.
class Boards : public DashboardFixture {
protected:
    // Three enabled servers with 1, 2 and 4 GPUs, the second offline with its last snapshot, and a disabled one.
    void setUpServers(DashboardLayoutMode mode) {
        servers = makeServers(4);
        servers[3].isEnabled = false;
        // makeServers has already stored the list; it is stored again so the store sees the fourth
        // server as disabled.
        store->setServers(servers);
        // The layout is set before the window is made, so the window opens on that board.
        store->setLayoutMode(mode);
        makeWindow().show();
        MonitoringState state;
        const int gpus[] = {1, 2, 4};
        for (int i = 0; i < 3; ++i) {
            // Only the three enabled servers get a runtime, with 1, 2 and 4 GPUs. The second
            // server keeps its snapshot while it is marked offline.
            auto runtime = detail::sampleRuntime(detail::sampleSnapshot(gpus[i], 3, servers[std::size_t(i)].id), 2, 10);
            if (i == 1) {
                runtime->phase = ConnectionPhase::offline;
            }
            state.runtimes[servers[std::size_t(i)].id] = runtime;
        }
        publish(state);
    }

    std::vector<UUID> tileOrder() const {
        std::vector<UUID> ids;
        // Returns the tiles in the order the board lays them out, which a drag changes live.
        for (auto* tile : window->microDashboard()->tiles()) {
            ids.push_back(tile->serverID());
        }
        return ids;
    }

    // Sends a drag enter at the target tile's centre and, when `drop` is set, a drop at the same
    // point. The tests show that the enter alone already reorders the tiles.
    void sendDrag(MicroTile& target, QMimeData& data, bool drop) {
        const QPoint centre = target.rect().center();
        QDragEnterEvent enter(centre, Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&target, &enter);
        if (drop) {
            QDropEvent dropped(QPointF(centre), Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
            QCoreApplication::sendEvent(&target, &dropped);
        }
    }

    std::vector<ServerConfiguration> servers;
};

TEST_F(Boards, miniBlocksShowTheHeaderSummaryAndTheFooterCounts) {
    setUpServers(DashboardLayoutMode::mini);
    auto* mini = window->miniDashboard();
    ASSERT_EQ(mini->findChildren<MiniServerBlock*>().size(), 3u); // the disabled server has none
    MiniServerBlock* first = mini->block(servers[0].id);
    ASSERT_NE(first, nullptr);
    // The host text comes from the snapshot here. Without a snapshot, as in the next test, the
    // block shows the configured host.
    EXPECT_EQ(first->hostText(), "a100-node-01");
    // One GPU at 97 %: memory (0.2 + 97 / 140) of the total truncated, 3 processes, 82.5° truncated, 97 %.
    EXPECT_EQ(first->summaryTexts(), (QStringList{"89%", "3", "82°", "97%"}));
    GPUCell* cell = first->cell(detail::gpuUUID(0));
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(cell->rowTexts(), (QStringList{"97%", "89%"}));
    EXPECT_EQ(cell->toolTip(), "3개 작업 · 클릭하여 보기");

    // Counts the online servers among the three enabled ones; the second is offline.
    EXPECT_EQ(mini->findChild<TextLine*>("miniFooterCount")->text(), "2/3 온라인");
    EXPECT_EQ(first->findChild<StatusDot*>()->phase(), ConnectionPhase::online);
    EXPECT_EQ(mini->block(servers[1].id)->findChild<StatusDot*>()->phase(), ConnectionPhase::offline);
    EXPECT_EQ(mini->findChild<TextLine*>("miniFooterInterval")->text(), "3초 갱신");
    EXPECT_FALSE(mini->findChild<TextLine*>("miniFooterTime")->text().isEmpty());

    store->setMiniPrimaryMetric(MiniMetricKind::temperature);
    window->refreshNow();
    // Switching the primary metric to temperature changes only the first row. It reads 83° for the
    // 82.5° that the summary truncates to 82°.
    EXPECT_EQ(cell->rowTexts(), (QStringList{"83°", "89%"}));
    EXPECT_EQ(first->cell(detail::gpuUUID(0)), cell); // kept by uuid
}

TEST_F(Boards, aMiniBlockWithoutASnapshotShowsItsHostPhaseAndMessage) {
    servers = makeServers(1);
    store->setLayoutMode(DashboardLayoutMode::mini);
    makeWindow().show();
    window->refreshNow();
    MiniServerBlock* block = window->miniDashboard()->block(servers[0].id);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->hostText(), "host-1");
    // Without a snapshot there is no summary, only the waiting message, and the footer has no time
    // to show.
    EXPECT_TRUE(block->summaryTexts().isEmpty());
    EXPECT_EQ(block->messageText(), "GPU 상태를 기다리고 있어요.");
    EXPECT_EQ(window->miniDashboard()->findChild<TextLine*>("miniFooterCount")->text(), "0/1 온라인");
    EXPECT_TRUE(window->miniDashboard()->findChild<TextLine*>("miniFooterTime")->text().isEmpty());
}

TEST_F(Boards, theMiniPinFollowsTheStoreAndClickingACellOpensItsJobs) {
    setUpServers(DashboardLayoutMode::mini);
    auto* pin = window->miniDashboard()->findChild<QToolButton*>("miniPinButton");
    EXPECT_EQ(pin->toolTip(), "항상 위에 고정");
    QTest::mouseClick(pin, Qt::LeftButton);
    // The tooltip follows the store only after the window refreshes.
    window->refreshNow();
    EXPECT_TRUE(store->isAlwaysOnTop());
    EXPECT_EQ(pin->toolTip(), "항상 위 고정 해제");
    GPUCell* cell = window->miniDashboard()->block(servers[2].id)->cell(detail::gpuUUID(1));
    QTest::mouseClick(cell, Qt::LeftButton);
    auto* popup = window->miniDashboard()->openPopover();
    ASSERT_NE(popup, nullptr);
    // A second click on the same cell keeps the popover open.
    QTest::mouseClick(cell, Qt::LeftButton);
    EXPECT_EQ(window->miniDashboard()->openPopover(), popup); // a click never closes it
}

TEST_F(Boards, microTilesSpanTheirGPUsAndTheFooterCounts) {
    setUpServers(DashboardLayoutMode::micro);
    const auto tiles = window->microDashboard()->tiles();
    ASSERT_EQ(tiles.size(), 3u);
    // Each tile spans as many columns as its server has GPUs. The 1- and 2-wide tiles share a row,
    // and the 4-wide tile starts a lower one.
    EXPECT_EQ(tiles[0]->property("columnSpan").toInt(), 1);
    EXPECT_EQ(tiles[1]->property("columnSpan").toInt(), 2);
    EXPECT_EQ(tiles[2]->property("columnSpan").toInt(), 4);
    EXPECT_EQ(tiles[0]->y(), tiles[1]->y());
    EXPECT_GT(tiles[2]->y(), tiles[0]->y());
    // The micro footer shows the same online count as the mini footer, with no word after it.
    EXPECT_EQ(window->microDashboard()->findChild<TextLine*>("microFooterCount")->text(), "2/3");
    EXPECT_EQ(tiles[1]->cell(detail::gpuUUID(1))->toolTip(), "GPU 1 · 1개 작업");
    // Status dots are green for an online server.
    EXPECT_EQ(tiles[0]->findChild<halvorin::dashboard::Dot*>()->color(), AppPalette::green.qColor());
    EXPECT_EQ(tiles[1]->findChild<halvorin::dashboard::Dot*>()->color(), AppPalette::red.qColor()); // offline
}

TEST_F(Boards, draggingATileReordersLiveKeepsTheTilesAndIsPersisted) {
    setUpServers(DashboardLayoutMode::micro);
    MicroDashboard& board = *window->microDashboard();
    const auto before = board.tiles();
    MicroTile& first = *board.tile(servers[0].id);
    board.beginDrag(first.serverID());
    // The test owns the drag data, and the same data is reused for both events below.
    std::unique_ptr<QMimeData> data(board.makeDragData(first.serverID()));

    // Entering C's tile without dropping already moves A to C's position (BCA) and writes the
    // order. A is third in the stored list, while the disabled D stays fourth.
    sendDrag(*board.tile(servers[2].id), *data, false);
    EXPECT_EQ(tileOrder(), (std::vector<UUID>{servers[1].id, servers[2].id, servers[0].id}));
    EXPECT_EQ(storedServers()[2].id, servers[0].id);
    EXPECT_EQ(storedServers()[3].id, servers[3].id); // the disabled server keeps its place
    // From BCA, entering B's tile and dropping puts A at B's position, giving ABC again, and the
    // drop clears the dragged id.
    sendDrag(*board.tile(servers[1].id), *data, true);
    EXPECT_EQ(tileOrder(), (std::vector<UUID>{servers[0].id, servers[1].id, servers[2].id}));
    EXPECT_FALSE(board.draggedServerID().has_value());
    for (auto* tile : before) {
        EXPECT_EQ(board.tile(tile->serverID()), tile); // never rebuilt
    }
}

TEST_F(Boards, aDragEndingOutsideClearsTheIdAndForeignDropsAreRefused) {
    setUpServers(DashboardLayoutMode::micro);
    MicroDashboard& board = *window->microDashboard();
    board.beginDrag(servers[0].id);
    board.endDrag(); // released outside every tile
    EXPECT_FALSE(board.draggedServerID().has_value());

    // Text from elsewhere, or a tile of another board, during a drag of this board.
    board.beginDrag(servers[0].id);
    // Two sources are tried: plain text holding a listed server's id, and drag data from a second
    // board over the same store. Both must be refused.
    QMimeData foreign;
    foreign.setText(QString::fromStdString(servers[0].id.uuidString()));
    MicroDashboard other(*store);
    std::unique_ptr<QMimeData> otherBoard(other.makeDragData(servers[0].id));
    for (QMimeData* data : {&foreign, otherBoard.get()}) {
        MicroTile& target = *board.tile(servers[2].id);
        QDragEnterEvent enter(target.rect().center(), Qt::MoveAction, data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&target, &enter);
        // A refusal shows as an unaccepted enter, and the order stays ABC.
        EXPECT_FALSE(enter.isAccepted());
    }
    EXPECT_EQ(tileOrder(), (std::vector<UUID>{servers[0].id, servers[1].id, servers[2].id}));
}

TEST_F(Boards, miniBlocksThatDoNotFitScrollAndBothBoardsHaveAWindowHandle) {
    setUpServers(DashboardLayoutMode::mini);
    // Lets the window's own fit and frame save finish before the test resizes it.
    settle();
    window->resize(720, 300); // lower than three blocks
    QCoreApplication::processEvents();
    auto* scroll = window->miniDashboard()->findChild<QScrollArea*>("miniScroll");
    ASSERT_NE(scroll, nullptr);
    // A positive scroll range means the three blocks are taller than the area shown.
    EXPECT_GT(scroll->verticalScrollBar()->maximum(), 0);
    // The micro layout has no title-bar buttons: its footer moves the window, as the mini drag strip does.
    for (const char* name : {"miniDragStrip", "microFooter"}) {
        auto* handle = window->findChild<halvorin::dashboard::WindowDragStrip*>(name);
        ASSERT_NE(handle, nullptr) << name;
        EXPECT_EQ(handle->cursor().shape(), Qt::OpenHandCursor) << name;
    }
}

TEST_F(Boards, theMicroContextMenuPinsSwitchesAndRefreshes) {
    setUpServers(DashboardLayoutMode::micro);
    const auto actions = window->microDashboard()->contextMenu()->actions();
    QStringList titles;
    for (auto* action : actions) {
        // Separators are written as a dash so the menu compares as a plain list of titles.
        titles << (action->isSeparator() ? "—" : action->text());
    }
    EXPECT_EQ(titles, (QStringList{"항상 위에 고정", "—", "미니 보기", "상세 보기", "—", "지금 새로고침"}));
    // Indices follow that list: 0 pins the window, 5 refreshes and 2 switches to mini.
    actions[0]->trigger();
    EXPECT_TRUE(store->isAlwaysOnTop());
    actions[5]->trigger();
    // Refreshing goes through the coordinator as refreshAll.
    EXPECT_EQ(coordinator->calls.back(), "refreshAll");
    actions[2]->trigger();
    EXPECT_EQ(store->layoutMode(), DashboardLayoutMode::mini);
}

} // namespace
} // namespace halvorin::testsupport::dashboard
