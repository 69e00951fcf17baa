/*
 * Builds the detail page of one server and keeps it in step with the store. The constructor stacks
 * the header, summary row, experiment runs, GPU section, process section, loading state and
 * unreachable state in one column, then ties store changes to a coalesced refresh. Each refresh
 * reads the server's runtime from the monitoring state and shows either the snapshot sections or
 * one of the two states without a snapshot. It also updates the jobs popover when one is open. GPU
 * cards are reused by uuid across refreshes, and the popover is tracked by its frame pointer and
 * GPU uuid, which closePopover or the frame's closed and destroyed signals clear.
 */
#include "views/detail/ServerDetailView.h"

#include "DashboardStore.h"
#include "design/AdaptiveGridLayout.h"
#include "design/Color.h"
#include "design/EmptyStateWidget.h"
#include "design/PopupFrame.h"
#include "design/SegmentedPicker.h"
#include "design/TextLine.h"
#include "design/TextStyles.h"
#include "views/detail/DetailRules.h"
#include "views/detail/DetailWidgets.h"
#include "views/detail/ExperimentRunsSection.h"
#include "views/detail/GPUCard.h"
#include "views/detail/GPUJobsPopover.h"
#include "views/detail/ProcessSection.h"

#include <QHBoxLayout>
#include <QTimer>
#include <QVBoxLayout>

#include <set>

namespace halvorin {

using namespace detail;

namespace {

// The loading and unreachable states share kStateMinimumHeight, so the page keeps its height when
// one replaces the other.
constexpr int kPageMargin = 26;
constexpr int kPageSpacing = 22;
constexpr int kStateMinimumHeight = 420;

// Copies the snapshot's processes on one GPU index, in snapshot order; it feeds both a card's
// process count and the popover's list.
std::vector<GPUProcessRecord> processesOf(const HostSnapshot& snapshot, std::int64_t gpuIndex) {
    std::vector<GPUProcessRecord> found;
    for (const auto& process : snapshot.processes()) {
        if (process.gpuIndex == gpuIndex) {
            found.push_back(process);
        }
    }
    return found;
}

// The first GPU with the uuid wins. The pointer points into the snapshot and is valid only while
// that snapshot lives; it is null when no GPU matches.
const GPUDevice* gpuOf(const HostSnapshot& snapshot, const std::string& uuid) {
    for (const auto& gpu : snapshot.gpus()) {
        if (gpu.uuid == uuid) {
            return &gpu;
        }
    }
    return nullptr;
}

} // namespace

ServerDetailView::ServerDetailView(DashboardStore& store, const Clock& clock, QWidget* parent)
    : QScrollArea(parent)
    , m_store(store)
    , m_clock(clock) {
    setObjectName("serverDetail");
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    auto* page = new QWidget;
    page->setObjectName("detailPage");
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(kPageMargin, kPageMargin, kPageMargin, kPageMargin);
    column->setSpacing(kPageSpacing);
    column->addWidget(buildHeader());
    column->addWidget(buildSummaryRow());
    // The runs section gets a callback rather than a date, so it reads the injected clock's
    // current wall time each time it asks.
    m_runs = new ExperimentRunsSection([this] { return Date{m_clock.wallSeconds()}; }, page);
    column->addWidget(m_runs);
    column->addWidget(buildGPUSection());
    m_processes = new ProcessSection(page);
    column->addWidget(m_processes);
    column->addWidget(buildLoadingState());
    m_unreachable = new EmptyStateWidget("bolt.horizontal.circle", QColor(128, 128, 128), page);
    m_unreachable->setObjectName("unreachableState");
    m_unreachable->setTitle(QStringLiteral("서버에 연결할 수 없습니다"));
    m_unreachable->setActionTitle(QStringLiteral("서버 설정 열기"));
    m_unreachable->setMinimumHeight(kStateMinimumHeight);
    column->addWidget(m_unreachable);
    // The stretch keeps the sections packed at the top when the page is taller than its content.
    column->addStretch(1);
    setWidget(page);
    // Neither the viewport nor the page fills its background, so whatever lies behind the scroll
    // area shows through.
    viewport()->setAutoFillBackground(false);
    page->setAutoFillBackground(false);

    // The unreachable state's action button is passed straight on as settingsRequested.
    connect(m_unreachable, &EmptyStateWidget::actionTriggered, this, &ServerDetailView::settingsRequested);
    connect(m_processes, &ProcessSection::displayModeActivated, this,
            [this](ProcessDisplayMode mode) { m_store.setProcessDisplayMode(mode); });
    // The picker's index selects from kAllHistoryRanges by position, and refreshSnapshot sets the
    // index back from int(historyRange()), so the picker's order and the enum's values must line
    // up.
    connect(m_rangePicker, &SegmentedPicker::activated, this,
            [this](int index) { m_store.setHistoryRange(kAllHistoryRanges.at(std::size_t(index))); });
    // Store changes only request a refresh through the coalescer; refresh itself runs when the
    // coalescer fires.
    connect(&m_store, &DashboardStore::changed, this, &ServerDetailView::scheduleRefresh);
}

// The popover frame is disconnected and closed before this view goes, so it cannot call back into
// a destroyed view.
ServerDetailView::~ServerDetailView() {
    closePopover();
}

// The fields are cleared and the frame disconnected before close(), so nothing raised while
// closing reaches forget or this view.
void ServerDetailView::closePopover() {
    PopupFrame* popup = m_popup;
    m_popup = nullptr;
    m_popupUUID.clear();
    if (popup != nullptr) {
        // It may outlive this screen until its deferred deletion; it must not call back into it.
        disconnect(popup, nullptr, this, nullptr);
        popup->close();
    }
}

QWidget* ServerDetailView::buildHeader() {
    auto* header = new QWidget;
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(14);
    m_serverIcon = new SymbolView("server.rack", 22, Tint::accent, header);
    m_serverIcon->setFrameWidth(30);
    row->addWidget(m_serverIcon);
    auto* lines = new QVBoxLayout;
    lines->setSpacing(4);
    auto* first = new QHBoxLayout;
    first->setSpacing(8);
    m_name = new TextLine(TextStyles::sized(25, QFont::Bold), TextTone::primary, header);
    m_name->setObjectName("serverName");
    m_pill = new StatusPill(header);
    m_pill->setObjectName("statusPill");
    first->addWidget(m_name);
    first->addWidget(m_pill);
    first->addStretch(1);
    lines->addLayout(first);
    m_hostLine = new TextLine(TextStyles::font(TextStyle::caption), TextTone::secondary, header);
    m_hostLine->setObjectName("hostLine");
    lines->addWidget(m_hostLine);
    row->addLayout(lines, 1);
    return header;
}

// The four tiles sit between two hairline dividers, with a vertical divider between neighbours;
// their names run summaryTile1 to summaryTile4.
QWidget* ServerDetailView::buildSummaryRow() {
    m_summaryRow = new QWidget;
    m_summaryRow->setObjectName("summaryRow");
    auto* column = new QVBoxLayout(m_summaryRow);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(new Divider(0.45, Qt::Horizontal, m_summaryRow));
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 8, 0, 8);
    row->setSpacing(0);
    for (std::size_t i = 0; i < m_tiles.size(); ++i) {
        if (i > 0) {
            auto* divider = new Divider(1.0, Qt::Vertical, m_summaryRow);
            divider->setFixedHeight(54);
            row->addWidget(divider);
        }
        m_tiles[i] = new MetricTile(m_summaryRow);
        m_tiles[i]->setObjectName(QStringLiteral("summaryTile%1").arg(i + 1));
        row->addWidget(m_tiles[i], 1);
    }
    column->addLayout(row);
    column->addWidget(new Divider(0.45, Qt::Horizontal, m_summaryRow));
    return m_summaryRow;
}

// The header line holds the title, the UTIL legend and the three-choice range picker; the cards go
// in m_grid, whose layout refreshCards refills on every refresh.
QWidget* ServerDetailView::buildGPUSection() {
    m_gpuSection = new QWidget;
    m_gpuSection->setObjectName("gpuSection");
    auto* column = new QVBoxLayout(m_gpuSection);
    column->setContentsMargins(0, 0, 0, 0);
    auto* header = new QHBoxLayout;
    m_gpuTitle = new SectionTitle(QStringLiteral("GPU"), m_gpuSection);
    m_gpuTitle->setObjectName("gpuTitle");
    header->addWidget(m_gpuTitle);
    header->addStretch(1);
    m_legend = new TextLine(TextStyles::font(TextStyle::caption, QFont::Medium), TextTone::primary, m_gpuSection);
    m_legend->setText(QStringLiteral("UTIL"));
    header->addWidget(m_legend);
    m_rangePicker = new SegmentedPicker({QStringLiteral("5분"), QStringLiteral("1시간"), QStringLiteral("24시간")}, 170,
                                        m_gpuSection);
    m_rangePicker->setObjectName("historyRangePicker");
    m_rangePicker->setAccessibleName(QStringLiteral("기록 범위"));
    header->addWidget(m_rangePicker);
    column->addLayout(header);
    m_grid = new QWidget(m_gpuSection);
    m_grid->setObjectName("gpuGrid");
    m_gridLayout = new AdaptiveGridLayout(m_grid);
    column->addWidget(m_grid);
    return m_gpuSection;
}

// Stretches above and below centre the busy indicator and its text vertically.
QWidget* ServerDetailView::buildLoadingState() {
    m_loading = new QWidget;
    m_loading->setObjectName("loadingState");
    m_loading->setMinimumHeight(kStateMinimumHeight);
    auto* column = new QVBoxLayout(m_loading);
    column->setSpacing(14);
    column->addStretch(1);
    column->addWidget(new BusyIndicator(32, m_loading), 0, Qt::AlignHCenter);
    m_loadingText = new TextLine(TextStyles::font(TextStyle::body), TextTone::secondary, m_loading);
    m_loadingText->setObjectName("loadingText");
    column->addWidget(m_loadingText, 0, Qt::AlignHCenter);
    column->addStretch(1);
    return m_loading;
}

// A different server id closes the popover, whose uuid belongs to the old server's GPUs; the same
// id keeps it open. The page is then redrawn at once.
void ServerDetailView::setServer(const ServerConfiguration& server) {
    if (server.id != m_server.id) {
        closePopover();
    }
    m_server = server;
    refreshNow();
}

void ServerDetailView::scheduleRefresh() {
    m_refreshCoalescer.request();
}

void ServerDetailView::refreshNow() {
    refresh();
}

void ServerDetailView::refresh() {
    // Marks the coalescer refreshed before reading the store, whether the call came from the
    // coalescer or from refreshNow.
    m_refreshCoalescer.markRefreshed();
    const auto state = m_store.monitoring().state();
    // A server with no runtime entry, or a null one, is drawn from a default runtime, so the rest
    // needs no null checks.
    static const ServerRuntime kIdle;
    const auto found = state->runtimes.find(m_server.id);
    const ServerRuntime& runtime = found != state->runtimes.end() && found->second ? *found->second : kIdle;
    refreshHeader(runtime);
    // Null when the runtime has no snapshot.
    const HostSnapshot* snapshot = runtime.snapshot ? &*runtime.snapshot : nullptr;
    m_summaryRow->setVisible(snapshot != nullptr);
    m_gpuSection->setVisible(snapshot != nullptr);
    m_processes->setVisible(snapshot != nullptr);
    // Without a snapshot exactly one state shows: the connecting phase picks loading, and every
    // other phase picks unreachable. With a snapshot neither shows.
    m_loading->setVisible(!snapshot && runtime.phase == ConnectionPhase::connecting);
    m_unreachable->setVisible(!snapshot && runtime.phase != ConnectionPhase::connecting);
    if (snapshot) {
        refreshSnapshot(runtime, *snapshot);
    } else {
        // Without a snapshot the runs are hidden; with one, refreshSnapshot decides.
        m_runs->setVisible(false);
        m_loadingText->setText(QString::fromStdString(m_server.sshHost) + QStringLiteral("에 연결하는 중…"));
        m_unreachable->setText(runtime.errorMessage ? QString::fromStdString(*runtime.errorMessage)
                                                    : QStringLiteral("SSH 연결 정보를 확인한 후 다시 시도하세요."));
    }
    // This runs in both branches, so with a null snapshot any open popover is closed.
    refreshPopover(snapshot);
}

void ServerDetailView::refreshHeader(const ServerRuntime& runtime) {
    m_serverIcon->setTint(Tint::accent, Color::hex(m_server.accentHex).qColor());
    m_name->setText(QString::fromStdString(m_server.displayName));
    m_pill->setPhase(runtime.phase);
    m_hostLine->setText(hostLine(m_server, runtime.snapshot ? &*runtime.snapshot : nullptr, QLocale()));
}

void ServerDetailView::refreshSnapshot(const ServerRuntime& runtime, const HostSnapshot& snapshot) {
    const auto tiles = summaryTiles(snapshot);
    // Tiles are filled by index, so summaryTiles must return no more entries than m_tiles holds.
    for (std::size_t i = 0; i < tiles.size(); ++i) {
        m_tiles[i]->setModel(tiles[i]);
    }
    const QColor accent = Color::hex(m_server.accentHex).qColor();
    std::vector<ExperimentRunSummary> runs;
    // Runs come from the store's list for every server, filtered by this server's id; the section
    // is hidden when none match.
    for (const auto& run : m_store.monitoring().state()->experimentRuns) {
        if (run.serverID == m_server.id) {
            runs.push_back(run);
        }
    }
    m_runs->setVisible(!runs.empty());
    m_runs->setRuns(runs, accent);
    m_gpuTitle->setCount(std::int64_t(snapshot.gpus().size()));
    m_legend->setColor(accent);
    // Keeps the picker in step with the stored range even when the change came from elsewhere.
    m_rangePicker->setCurrentIndex(int(m_store.historyRange()));
    refreshCards(runtime, snapshot);
    m_processes->setInputs(snapshot.processes(), m_store.processDisplayMode());
}

// Each GPU's card is moved out of m_cards into kept, cards are created and wired for new uuids,
// and whatever is left in m_cards afterwards belongs to GPUs gone from the snapshot and is
// deleted. Example: m_cards holds A and B, and the snapshot has B and C; B is reused, C is
// created, A is deleted, and m_cards ends as B and C.
void ServerDetailView::refreshCards(const ServerRuntime& runtime, const HostSnapshot& snapshot) {
    const DetailGridMetrics grid = DetailGridMetrics::at(m_store.gpuCardScale());
    m_gpuSection->layout()->setSpacing(int(std::lround(grid.sectionSpacing)));
    m_gridLayout->setMetrics(grid.grid);
    const QColor accent = Color::hex(m_server.accentHex).qColor();
    const Date now{m_clock.wallSeconds()};
    const HistoryRange range = m_store.historyRange();
    // Emptying the layout deletes only the layout items, not their widgets.
    while (QLayoutItem* item = m_gridLayout->takeAt(0)) {
        delete item; // the cards stay; only their places are rebuilt
    }
    std::map<std::string, GPUCard*> kept;
    for (const GPUDevice& gpu : snapshot.gpus()) {
        // A uuid repeated within one snapshot keeps only its first GPU, so no card is placed
        // twice.
        if (kept.count(gpu.uuid) > 0) {
            continue; // one card per uuid
        }
        GPUCard* card = nullptr;
        if (auto found = m_cards.find(gpu.uuid); found != m_cards.end()) {
            card = found->second;
            m_cards.erase(found);
        } else {
            card = new GPUCard(m_grid);
            card->setObjectName(QString::fromStdString("gpuCard:" + gpu.uuid));
            // The uuid is copied into the lambda because gpu belongs to this snapshot and will not
            // outlive it.
            const std::string uuid = gpu.uuid;
            connect(card, &GPUCard::clicked, this, [this, uuid] { openJobs(uuid); });
        }
        // The process count is matched by GPU index, not by uuid.
        card->setInputs(gpu, runtime.historyPoints(gpu.uuid, range, now), accent, grid.scale,
                        processesOf(snapshot, gpu.index).size());
        m_gridLayout->addWidget(card);
        // Cards created after the page is shown stay hidden until shown explicitly.
        card->show();
        kept.emplace(gpu.uuid, card);
    }
    for (auto& [uuid, card] : m_cards) {
        delete card;
    }
    m_cards = std::move(kept);
    // Forces the grid to lay out again after its items were replaced.
    m_gridLayout->invalidate();
}

GPUCard* ServerDetailView::card(const std::string& uuid) const {
    const auto found = m_cards.find(uuid);
    return found != m_cards.end() ? found->second : nullptr;
}

void ServerDetailView::openJobs(const std::string& uuid) {
    // A popover already open for this GPU stays, and any other is closed first, so at most one is
    // tracked. With no card for the uuid, nothing opens.
    if (m_popup != nullptr && m_popupUUID == uuid) {
        return;
    }
    closePopover();
    GPUCard* anchor = card(uuid);
    if (!anchor) {
        return;
    }
    m_popup = new PopupFrame(anchor);
    m_popupUUID = uuid;
    m_popup->setContent(new GPUJobsPopover(false));
    PopupFrame* opened = m_popup;
    // forget is tied to this frame, so a late signal from an older frame cannot clear the fields
    // of a newer one. Disconnecting also makes it run once when both closed and destroyed arrive.
    const auto forget = [this, opened] {
        disconnect(opened, nullptr, this, nullptr);
        if (m_popup == opened) {
            m_popup = nullptr;
            m_popupUUID.clear();
        }
    };
    connect(m_popup, &PopupFrame::closed, this, forget);
    connect(m_popup, &QObject::destroyed, this, forget);
    // Looks up the snapshot the same way refresh does, so the popover is filled before it is
    // shown.
    const auto state = m_store.monitoring().state();
    const auto found = state->runtimes.find(m_server.id);
    const HostSnapshot* snapshot = found != state->runtimes.end() && found->second && found->second->snapshot
                                       ? &*found->second->snapshot
                                       : nullptr;
    refreshPopover(snapshot);
    // refreshPopover may already have closed the popover because the GPU is missing from the
    // snapshot, hence the check.
    if (m_popup != nullptr) {
        m_popup->showAtAnchor();
    }
}

// Fills the open popover with the GPU's current record and processes. With a null snapshot, or no
// GPU with the popover's uuid, it closes the popover instead.
void ServerDetailView::refreshPopover(const HostSnapshot* snapshot) {
    if (m_popup == nullptr) {
        return;
    }
    const GPUDevice* gpu = snapshot ? gpuOf(*snapshot, m_popupUUID) : nullptr;
    if (!gpu) {
        closePopover(); // its GPU is gone
        return;
    }
    // openJobs always sets a GPUJobsPopover as the content, which this cast relies on.
    auto* content = static_cast<GPUJobsPopover*>(m_popup->content());
    content->setInputs(*gpu, processesOf(*snapshot, gpu->index));
    // A popover not yet shown is not moved; openJobs places it with showAtAnchor afterwards.
    if (m_popup->isVisible()) {
        m_popup->reposition();
    }
}

} // namespace halvorin
