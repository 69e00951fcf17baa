/*
 * Builds the micro board's server tiles and runs their drag reordering. MicroDashboard::refresh
 * walks the store's servers in order and keeps one MicroTile per enabled server id in m_tileByID.
 * It feeds each tile its runtime, or a shared default one, moves the tile to its place in the
 * MicroFlowLayout, and deletes tiles of servers no longer shown. A left press that moves past the
 * platform drag distance calls runDrag, which records the dragged id, runs a blocking QDrag, then
 * clears the id and refreshes. While that drag runs, tiles of the same board accept only data
 * carrying the board's random mark, and each drag-enter asks the store to move the dragged server
 * to the hovered server's place.
 */
#include "MicroDashboard.h"

#include "DashboardRules.h"
#include "DashboardStore.h"
#include "DashboardWidgets.h"
#include "MicroFlowLayout.h"
#include "design/AppPalette.h"
#include "design/PopupFrame.h"
#include "design/StatusDot.h"
#include "design/TextLine.h"
#include "design/TextStyles.h"
#include "views/detail/DetailRules.h"
#include "views/detail/GPUJobsPopover.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QDrag>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

namespace halvorin::dashboard {

namespace {

// Marks the drags of a board's tiles, with a value of the board's own.
const QString kTileMarkFormat = QStringLiteral("application/x-halvorin-server-tile");

// A single default-constructed runtime is used for servers the monitoring state has no entry for,
// so refresh can always pass a reference; its phase and snapshot are whatever ServerRuntime
// defaults to.
const ServerRuntime& idleRuntime() {
    static const ServerRuntime idle;
    return idle;
}

} // namespace

MicroTile::MicroTile(MicroDashboard& board, const UUID& serverID, QWidget* parent)
    : QWidget(parent)
    , m_board(board)
    , m_serverID(serverID)
    , m_dot(new Dot(5, this))
    , m_name(new TextLine(TextStyles::sized(11, QFont::DemiBold), TextTone::primary, this))
    , m_grid(new GPUCellGrid(GPUCell::Style::micro, QStringLiteral("microGPUCell"), this))
    , m_message(new TextLine(TextStyles::sized(9), TextTone::secondary, this)) {
    setObjectName("microTile");
    m_name->setObjectName("serverName");
    m_message->setObjectName("tileMessage");
    m_message->setMinimumHeight(30);
    // An Ignored horizontal policy lets a long message or name be clipped rather than widening the
    // tile beyond the columns its span gives it.
    m_message->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    m_name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    setAcceptDrops(true);
    setCursor(Qt::OpenHandCursor);
    setToolTip(QStringLiteral("GPU를 클릭하면 작업을 보고, 서버 이름을 드래그하면 순서를 바꿉니다."));
    // MicroFlowLayout reads this property to decide how many of its four columns the tile takes;
    // it starts at 1 and setInputs keeps it current.
    setProperty("columnSpan", 1);

    auto* header = new QHBoxLayout;
    header->setSpacing(6);
    header->addWidget(m_dot);
    header->addWidget(m_name, 1);
    header->addSpacing(4);
    m_grid->gridLayout()->setHorizontalSpacing(10);
    m_grid->gridLayout()->setVerticalSpacing(8);
    // A click on a GPU cell is passed on as jobsRequested with that GPU's id; the board connects
    // it to openJobs for this tile's server.
    connect(m_grid, &GPUCellGrid::cellClicked, this, &MicroTile::jobsRequested);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 8, 0, 8);
    layout->setSpacing(7);
    layout->addLayout(header);
    layout->addWidget(m_grid);
    layout->addWidget(m_message);
}

void MicroTile::setInputs(const ServerConfiguration& server, const ServerRuntime& runtime, MiniMetricKind primary,
                          MiniMetricKind secondary) {
    m_dot->setColor(StatusDot::color(runtime.phase, palette()));
    m_name->setText(QString::fromStdString(server.displayName));
    // The span comes from the runtime; updateGeometry runs only when the span actually changes, so
    // unchanged tiles do not ask the layout to recompute on every refresh.
    const int span = microColumnSpan(&runtime);
    if (property("columnSpan").toInt() != span) {
        setProperty("columnSpan", span);
        updateGeometry();
    }
    // With no snapshot the grid is hidden and the message shows the runtime's error text if there
    // is one, otherwise the phase text; exactly one of the two is visible.
    const HostSnapshot* snapshot = runtime.snapshot ? &*runtime.snapshot : nullptr;
    m_grid->setVisible(snapshot != nullptr);
    m_message->setVisible(snapshot == nullptr);
    if (!snapshot) {
        m_message->setText(runtime.errorMessage ? QString::fromStdString(*runtime.errorMessage)
                                                : QString::fromUtf8(detail::phaseText(runtime.phase)));
        return;
    }
    // The grid gets the tile's span as its column count, so a tile spanning 3 columns lays its
    // cells out three across.
    m_grid->setGPUs(*snapshot, primary, secondary, span);
}

GPUCell* MicroTile::cell(const std::string& uuid) const {
    return m_grid->cell(uuid);
}

// Empty whenever the message is hidden, which is whenever a snapshot is shown.
QString MicroTile::messageText() const {
    return m_message->isHidden() ? QString() : m_message->text();
}

// Only a left press arms a drag; m_pressed and the press position are what mouseMoveEvent measures
// against.
void MicroTile::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        m_pressed = true;
        m_pressPosition = event->position().toPoint();
    }
    QWidget::mousePressEvent(event);
}

void MicroTile::mouseMoveEvent(QMouseEvent* event) {
    // The drag starts once the Manhattan distance from the press reaches the platform's start
    // distance while the left button is held. m_pressed is cleared first so the same press cannot
    // start a second drag. runDrag blocks until the drag ends, and the return skips the base
    // handler.
    if (m_pressed && (event->buttons() & Qt::LeftButton) &&
        (event->position().toPoint() - m_pressPosition).manhattanLength() >= QApplication::startDragDistance()) {
        m_pressed = false;
        m_board.runDrag(*this);
        return;
    }
    QWidget::mouseMoveEvent(event);
}

bool MicroTile::acceptsDrag(const QDropEvent& event) const {
    // Acceptance is the board's decision: only this board's own drag data, and only while its drag
    // is running.
    return m_board.isOwnDrag(event.mimeData());
}

void MicroTile::dragEnterEvent(QDragEnterEvent* event) {
    if (!acceptsDrag(*event)) {
        event->ignore();
        return;
    }
    // Entering a tile is what reorders: the board moves the dragged server to this tile's place,
    // and it ignores entering the dragged tile itself.
    event->setDropAction(Qt::MoveAction);
    event->accept();
    m_board.dragEntered(m_serverID);
}

void MicroTile::dragMoveEvent(QDragMoveEvent* event) {
    if (!acceptsDrag(*event)) {
        event->ignore();
        return;
    }
    // Moving within a tile only keeps the drag accepted; no reorder happens here, since the order
    // already changed on enter.
    event->setDropAction(Qt::MoveAction);
    event->accept();
}

void MicroTile::dropEvent(QDropEvent* event) {
    if (!acceptsDrag(*event)) {
        event->ignore();
        return;
    }
    event->setDropAction(Qt::MoveAction);
    event->accept();
    // The drop only ends the drag because the order is already in place. runDrag calls endDrag
    // again after exec returns, which is harmless because resetting an empty optional does
    // nothing.
    m_board.endDrag();
}

// m_dragMark is a fresh random id per board, so drag data made by another board instance never
// matches isOwnDrag.
MicroDashboard::MicroDashboard(DashboardStore& store, QWidget* parent)
    : QWidget(parent)
    , m_store(store)
    , m_scroll(new QScrollArea(this))
    , m_board(new QWidget)
    , m_flow(new MicroFlowLayout(10, 0, m_board))
    , m_empty(new TextLine(TextStyles::font(TextStyle::caption), TextTone::secondary, this))
    , m_footerCount(new TextLine(TextStyles::monospaced(9), TextTone::tertiary, this))
    , m_menu(new QMenu(this))
    , m_dragMark(QByteArray::fromStdString(UUID::random().uuidString())) {
    setObjectName("microDashboard");
    m_board->setObjectName("microBoard");
    m_flow->setContentsMargins(10, 0, 10, 0);
    // m_board was created without a parent; setWidget hands it to the scroll area, and the flow
    // layout was installed on it in the initializer list.
    m_scroll->setWidget(m_board);
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->viewport()->setAutoFillBackground(false);
    m_board->setAutoFillBackground(false);
    m_empty->setObjectName("microEmptyState");
    m_empty->setText(QStringLiteral("켜진 GPU 서버가 없어요"));
    m_empty->setAlignment(Qt::AlignCenter);
    m_empty->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    m_footerCount->setObjectName("microFooterCount");

    // The footer: the online count, and a handle that moves the window (which has no title-bar buttons here).
    auto* footer = new WindowDragStrip(this);
    footer->setObjectName("microFooter");
    auto* footerLayout = new QHBoxLayout(footer);
    footerLayout->setContentsMargins(12, 7, 12, 7);
    footerLayout->setSpacing(5);
    // The count label was created as a child of the board itself and is moved into the footer
    // strip here.
    m_footerCount->setParent(footer);
    footerLayout->addWidget(m_footerCount);
    footerLayout->addStretch(1);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The scroll area and the empty label share the stretch; refresh shows exactly one of them
    // depending on whether any server is enabled.
    layout->addWidget(m_scroll, 1);
    layout->addWidget(m_empty, 1);
    layout->addWidget(footer);

    m_menu->setObjectName("microContextMenu");
    m_pinAction = m_menu->addAction(QStringLiteral("항상 위에 고정"));
    m_pinAction->setCheckable(true);
    // The action writes the pin state to the store; refresh sets its check mark back from the
    // store.
    connect(m_pinAction, &QAction::triggered, this, [this](bool on) { m_store.setIsAlwaysOnTop(on); });
    m_menu->addSeparator();
    connect(m_menu->addAction(QStringLiteral("미니 보기")), &QAction::triggered, this,
            [this] { m_store.setLayoutMode(DashboardLayoutMode::mini); });
    connect(m_menu->addAction(QStringLiteral("상세 보기")), &QAction::triggered, this,
            [this] { m_store.setLayoutMode(DashboardLayoutMode::detailed); });
    m_menu->addSeparator();
    connect(m_menu->addAction(QStringLiteral("지금 새로고침")), &QAction::triggered, this,
            [this] { m_store.monitoring().refreshAll(); });
}

MicroDashboard::~MicroDashboard() = default;

void MicroDashboard::refresh() {
    {
        // The blocker is scoped to this brace block, so the action's signals are silenced only
        // while its check mark is synced from the store.
        const QSignalBlocker blocker(m_pinAction);
        m_pinAction->setChecked(m_store.isAlwaysOnTop());
    }
    // The monitoring state is read once and used for every tile in this pass, so all tiles and the
    // popup reflect the same state.
    const auto state = m_store.monitoring().state();
    std::vector<UUID> ids;
    int online = 0;
    // Disabled servers get no tile and are not counted. A tile is created the first time its id is
    // seen, added to the flow and connected once; the id is copied into the lambda so the
    // connection outlives the loop variable.
    for (const auto& server : m_store.servers()) {
        if (!server.isEnabled) {
            continue;
        }
        const auto found = state->runtimes.find(server.id);
        const ServerRuntime& runtime = found != state->runtimes.end() ? *found->second : idleRuntime();
        online += runtime.phase == ConnectionPhase::online ? 1 : 0;
        auto& tile = m_tileByID[server.id];
        if (!tile) {
            tile = new MicroTile(*this, server.id, m_board);
            m_flow->addWidget(tile);
            const UUID id = server.id;
            connect(tile, &MicroTile::jobsRequested, this, [this, id](const std::string& gpu) { openJobs(id, gpu); });
        }
        tile->setInputs(server, runtime, m_store.miniPrimaryMetric(), m_store.miniSecondaryMetric());
        // Moving to ids.size(), the tile's position among enabled servers, puts tiles in store
        // order. Example: layout C,A,B with store order A,B,C; A goes to 0, giving A,C,B; B goes
        // to 1, giving A,B,C; C is already at 2.
        m_flow->moveWidget(tile, int(ids.size()));
        ids.push_back(server.id);
    }
    for (auto it = m_tileByID.begin(); it != m_tileByID.end();) {
        // A tile being dragged stays alive until its drag ends.
        if (std::find(ids.begin(), ids.end(), it->first) == ids.end() && it->first != m_draggedServerID) {
            m_flow->removeWidget(it->second);
            delete it->second;
            it = m_tileByID.erase(it);
        } else {
            ++it;
        }
    }
    // Invalidating forces a new arrangement even when only spans or contents changed and no item
    // moved.
    m_flow->invalidate();
    m_scroll->setVisible(!ids.empty());
    m_empty->setVisible(ids.empty());
    // The footer reads online over shown; with three enabled servers of which two are online it
    // shows "2/3".
    m_footerCount->setText(QStringLiteral("%1/%2").arg(online).arg(ids.size()));
    // The popup is refreshed with every board refresh.
    refreshPopover();
}

MicroTile* MicroDashboard::tile(const UUID& serverID) const {
    const auto found = m_tileByID.find(serverID);
    return found == m_tileByID.end() ? nullptr : found->second;
}

std::vector<MicroTile*> MicroDashboard::tiles() const {
    std::vector<MicroTile*> ordered;
    // The tiles come back in layout order; qobject_cast skips any item that is not a tile.
    for (int i = 0; i < m_flow->count(); ++i) {
        if (auto* tile = qobject_cast<MicroTile*>(m_flow->itemAt(i)->widget())) {
            ordered.push_back(tile);
        }
    }
    return ordered;
}

void MicroDashboard::beginDrag(const UUID& serverID) {
    m_draggedServerID = serverID;
}

void MicroDashboard::endDrag() {
    m_draggedServerID.reset();
}

void MicroDashboard::runDrag(MicroTile& tile) {
    // The id is recorded before exec so that isOwnDrag and dragEntered work during the drag.
    beginDrag(tile.serverID());
    auto* drag = new QDrag(&tile);
    drag->setMimeData(makeDragData(tile.serverID()));
    drag->setPixmap(tile.grab());
    // exec blocks until drop or cancel, and dragEntered reorders the store meanwhile. Afterwards
    // endDrag clears the id, and refresh restores store order and drops a tile that was kept alive
    // only for the drag.
    drag->exec(Qt::MoveAction);
    endDrag();
    refresh();
}

// The returned QMimeData has no owner; runDrag hands it to the QDrag via setMimeData.
QMimeData* MicroDashboard::makeDragData(const UUID& serverID) const {
    auto* made = new QMimeData;
    made->setText(QString::fromStdString(serverID.uuidString()));
    made->setData(kTileMarkFormat, m_dragMark);
    return made;
}

bool MicroDashboard::isOwnDrag(const QMimeData* dropped) const {
    // All three must hold: data present, a drag started by this board still running, and the mark
    // equal to this board's.
    return dropped && m_draggedServerID && dropped->data(kTileMarkFormat) == m_dragMark;
}

void MicroDashboard::dragEntered(const UUID& target) {
    // The store moves the dragged server to the target's place, and an immediate refresh lets the
    // tiles rearrange under the cursor. Entering the dragged tile's own id changes nothing.
    if (m_draggedServerID && *m_draggedServerID != target) {
        m_store.moveServer(*m_draggedServerID, target);
        refresh(); // the tiles follow at once
    }
}

void MicroDashboard::contextMenuEvent(QContextMenuEvent* event) {
    // popup shows the menu without blocking; the actions act on the store when chosen.
    m_menu->popup(event->globalPos());
}

void MicroDashboard::openJobs(const UUID& serverID, const std::string& gpuUUID) {
    MicroTile* owner = tile(serverID);
    // Nothing opens if the server has no tile or the tile has no cell for that GPU id; otherwise
    // the popup is anchored on the cell.
    if (GPUCell* anchor = owner ? owner->cell(gpuUUID) : nullptr) {
        m_jobs.open(anchor, serverID, gpuUUID, *m_store.monitoring().state());
    }
}

void MicroDashboard::refreshPopover() {
    m_jobs.refresh(*m_store.monitoring().state());
}

} // namespace halvorin::dashboard
