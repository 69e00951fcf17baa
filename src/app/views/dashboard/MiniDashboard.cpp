/*
 * Builds the mini layout: a drag strip with a pin button, a scrolling column of one
 * MiniServerBlock per enabled server, an empty state and a footer. MiniDashboard::refresh reads
 * the pin state, servers and monitoring state from the store and keeps blocks by server id. It
 * reinserts only blocks that are out of place, deletes blocks of servers no longer enabled, then
 * updates the footer and the jobs popup. Each block shows either snapshot summaries with a GPU
 * grid, or the phase and a message. contentHeightShowing sizes the content by laying out a
 * throwaway block fed a made-up one-GPU snapshot.
 */
#include "MiniDashboard.h"

#include "DashboardRules.h"
#include "DashboardStore.h"
#include "DashboardWidgets.h"
#include "design/AppPalette.h"
#include "design/DisplayFormat.h"
#include "design/EmptyStateWidget.h"
#include "design/Icons.h"
#include "design/PopupFrame.h"
#include "design/StatusDot.h"
#include "design/TextLine.h"
#include "design/TextStyles.h"
#include "views/detail/DetailRules.h"
#include "views/detail/GPUJobsPopover.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace halvorin::dashboard {

namespace {

// The block grid's column count, used both for its minimum column widths and as the column count
// passed to setGPUs.
constexpr int kGridColumns = 8;

// The same shared default runtime the micro board uses, for servers without a runtime entry.
const ServerRuntime& idleRuntime() {
    static const ServerRuntime idle;
    return idle;
}

} // namespace

MiniServerBlock::MiniServerBlock(QWidget* parent)
    : QWidget(parent)
    , m_dot(new StatusDot(this))
    , m_name(new TextLine(TextStyles::font(TextStyle::subheadline, QFont::DemiBold), TextTone::primary, this))
    , m_host(new TextLine(TextStyles::monospaced(TextStyle::caption2), TextTone::tertiary, this))
    , m_memory(new SymbolValue("memorychip", this))
    , m_processes(new SymbolValue("terminal", this))
    , m_temperature(new SymbolValue("thermometer.medium", this))
    , m_utilization(new TextLine(TextStyles::sized(22, QFont::Bold), TextTone::primary, this))
    , m_phase(new TextLine(TextStyles::font(TextStyle::caption, QFont::Medium), TextTone::secondary, this))
    , m_grid(new GPUCellGrid(GPUCell::Style::mini, QStringLiteral("miniGPUCell"), this))
    , m_message(new TextLine(TextStyles::font(TextStyle::caption), TextTone::secondary, this)) {
    setObjectName("miniServerBlock");
    m_name->setObjectName("serverName");
    m_utilization->setObjectName("averageUtilization");
    m_utilization->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_utilization->setMinimumWidth(50);
    m_message->setObjectName("blockMessage");
    m_message->setMinimumHeight(50);
    // The host label ignores its width hint and takes the header's stretch, so a long hostname is
    // clipped instead of pushing the summaries out.
    m_host->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);

    auto* header = new QHBoxLayout;
    header->setSpacing(8);
    header->addWidget(m_dot);
    header->addWidget(m_name);
    header->addWidget(m_host, 1);
    header->addSpacing(12);
    header->addWidget(m_memory);
    header->addWidget(m_processes);
    header->addWidget(m_temperature);
    header->addWidget(m_utilization);
    header->addWidget(m_phase);

    QGridLayout* grid = m_grid->gridLayout();
    grid->setHorizontalSpacing(11);
    grid->setVerticalSpacing(9);
    // Each of the eight columns gets at least 54 pixels regardless of how many GPUs a server has.
    for (int column = 0; column < kGridColumns; ++column) {
        grid->setColumnMinimumWidth(column, 54);
    }
    connect(m_grid, &GPUCellGrid::cellClicked, this, &MiniServerBlock::jobsRequested);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(18, 14, 18, 14);
    layout->setSpacing(13);
    layout->addLayout(header);
    layout->addWidget(m_grid);
    layout->addWidget(m_message);
}

void MiniServerBlock::setInputs(const ServerConfiguration& server, const ServerRuntime& runtime, MiniMetricKind primary,
                                MiniMetricKind secondary) {
    m_dot->setPhase(runtime.phase);
    m_name->setText(QString::fromStdString(server.displayName));
    const HostSnapshot* snapshot = runtime.snapshot ? &*runtime.snapshot : nullptr;
    // The host shows the snapshot's hostname when there is one, otherwise the configured SSH host.
    m_host->setText(QString::fromStdString(snapshot ? snapshot->hostname() : server.sshHost));
    // The summaries and grid show only with a snapshot, and the phase and message only without
    // one, so exactly one group is visible.
    for (QWidget* item :
         {static_cast<QWidget*>(m_memory), static_cast<QWidget*>(m_processes), static_cast<QWidget*>(m_temperature),
          static_cast<QWidget*>(m_utilization), static_cast<QWidget*>(m_grid)}) {
        item->setVisible(snapshot != nullptr);
    }
    m_phase->setVisible(snapshot == nullptr);
    m_message->setVisible(snapshot == nullptr);
    if (!snapshot) {
        m_phase->setText(QString::fromUtf8(detail::phaseText(runtime.phase)));
        // Without a snapshot the message is the runtime's error if present, otherwise a waiting
        // notice.
        m_message->setText(runtime.errorMessage ? QString::fromStdString(*runtime.errorMessage)
                                                : QStringLiteral("GPU 상태를 기다리고 있어요."));
        return;
    }
    m_memory->setValue(miniHeaderMemoryText(*snapshot), AppPalette::blue.qColor());
    m_processes->setValue(QString::number(snapshot->processes().size()), AppPalette::teal.qColor());
    const auto temperatureColor = miniHeaderTemperatureColor(*snapshot);
    // When no temperature colour comes back, an invalid QColor is passed and the third argument is
    // true.
    m_temperature->setValue(miniHeaderTemperatureText(*snapshot),
                            temperatureColor ? temperatureColor->qColor() : QColor(), !temperatureColor);
    m_utilization->setText(QString::fromStdString(DisplayFormat::percent(snapshot->averageUtilization())));
    // The grid always gets eight columns here, unlike the micro tile's span.
    m_grid->setGPUs(*snapshot, primary, secondary, kGridColumns);
}

GPUCell* MiniServerBlock::cell(const std::string& uuid) const {
    return m_grid->cell(uuid);
}

// Empty when no snapshot is shown; otherwise four strings in header order: memory, processes,
// temperature and average utilization.
QStringList MiniServerBlock::summaryTexts() const {
    if (m_grid->isHidden()) {
        return {};
    }
    return {m_memory->value(), m_processes->value(), m_temperature->value(), m_utilization->text()};
}

QString MiniServerBlock::hostText() const {
    return m_host->text();
}

// Empty whenever the message is hidden, which is whenever a snapshot is shown.
QString MiniServerBlock::messageText() const {
    return m_message->isHidden() ? QString() : m_message->text();
}

// The blocks page starts without a parent until the scroll area takes it. The strip and footer
// layouts are adopted when they are added to the main layout.
MiniDashboard::MiniDashboard(DashboardStore& store, QWidget* parent)
    : QWidget(parent)
    , m_store(store)
    , m_pin(new QToolButton(this))
    , m_strip(new QHBoxLayout)
    , m_scroll(new QScrollArea(this))
    , m_blocksPage(new QWidget)
    , m_blocks(new QVBoxLayout(m_blocksPage))
    , m_empty(new EmptyStateWidget("moon.stars", QColor(128, 128, 128), this))
    , m_footerDot(new StatusDot(this))
    , m_footerCount(new TextLine(TextStyles::font(TextStyle::caption2), TextTone::secondary, this))
    , m_footerSeparator(new TextLine(TextStyles::font(TextStyle::caption2), TextTone::secondary, this))
    , m_footerInterval(new TextLine(TextStyles::font(TextStyle::caption2), TextTone::secondary, this))
    , m_footerTime(new TextLine(TextStyles::font(TextStyle::caption2), TextTone::secondary, this))
    , m_footer(new QHBoxLayout) {
    setObjectName("miniDashboard");
    m_pin->setObjectName("miniPinButton");
    m_pin->setAutoRaise(true);
    m_pin->setFixedSize(20, 16);
    m_pin->setIconSize(QSize(9, 9));
    // The button only flips the store's pin state; its icon and tooltip follow on the next
    // refresh.
    connect(m_pin, &QToolButton::clicked, this, [this] { m_store.setIsAlwaysOnTop(!m_store.isAlwaysOnTop()); });

    auto* strip = m_strip;
    strip->setContentsMargins(8, 0, 8, 0);
    strip->setSpacing(0);
    auto* drag = new WindowDragStrip(this);
    drag->setObjectName("miniDragStrip");
    drag->setFixedHeight(16);
    strip->addWidget(drag, 1);
    strip->addWidget(m_pin);

    m_blocks->setContentsMargins(0, 0, 0, 0);
    m_blocks->setSpacing(0);
    // The trailing stretch keeps blocks at the top. Blocks are inserted at indices before it,
    // because index i never exceeds the number of blocks already placed.
    m_blocks->addStretch(1);
    m_scroll->setObjectName("miniScroll");
    m_scroll->setWidget(m_blocksPage);
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->viewport()->setAutoFillBackground(false);
    m_blocksPage->setAutoFillBackground(false);
    m_empty->setObjectName("miniEmptyState");
    m_empty->setTitle(QStringLiteral("켜진 서버가 없어요"));
    m_empty->setText(QStringLiteral("설정에서 GPU 서버를 활성화해 주세요."));

    m_footerCount->setObjectName("miniFooterCount");
    m_footerInterval->setObjectName("miniFooterInterval");
    m_footerTime->setObjectName("miniFooterTime");
    m_footerSeparator->setText(QStringLiteral("·"));
    auto* footer = m_footer;
    // 9 pixels above and below the text line; the dot's box is 4 pixels taller than the line to hold its glow, and
    // that glow may reach into the margin instead of making the footer taller.
    footer->setContentsMargins(18, 7, 18, 7);
    footer->setSpacing(7);
    footer->addWidget(m_footerDot);
    footer->addWidget(m_footerCount);
    footer->addWidget(m_footerSeparator);
    footer->addWidget(m_footerInterval);
    footer->addStretch(1);
    footer->addWidget(m_footerTime);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addLayout(strip);
    layout->addWidget(m_scroll, 1);
    layout->addWidget(m_empty, 1);
    layout->addLayout(footer);
}

MiniDashboard::~MiniDashboard() = default;

int MiniDashboard::contentHeightShowing(int servers) const {
    // Zero or negative counts give zero height without building a probe.
    if (servers <= 0) {
        return 0;
    }
    // A block with a snapshot is the tallest a server of up to eight GPUs gets; its height does not depend on the
    // values shown.
    static const UUID probeID = UUID::random();
    ServerConfiguration server;
    server.id = probeID;
    server.displayName = "GPU";
    ServerRuntime runtime;
    runtime.phase = ConnectionPhase::online;
    GPUDevice gpu;
    gpu.uuid = "GPU-probe";
    gpu.temperatureCelsius = 60;
    // One GPU at 60 degrees is enough, since the block's height does not depend on the values. The
    // probe uses the store's current metric choices, as real blocks do, and is destroyed on
    // return.
    runtime.snapshot = HostSnapshot(probeID, "gpu", Date{0}, 0, {gpu}, {});
    MiniServerBlock probe;
    probe.setInputs(server, runtime, m_store.miniPrimaryMetric(), m_store.miniSecondaryMetric());
    // Height is strip plus one probe block per server plus footer; with hints of 16, 120 and 30,
    // three servers give 16 + 360 + 30 = 406.
    return m_strip->sizeHint().height() + servers * probe.sizeHint().height() + m_footer->sizeHint().height();
}

void MiniDashboard::refresh() {
    const bool pinned = m_store.isAlwaysOnTop();
    // Pinned shows a filled teal pin; unpinned shows an outline pin in secondary text colour at 55
    // percent opacity.
    const QColor pinColor = pinned ? AppPalette::teal.qColor() : withOpacity(TextStyles::secondary(palette()), 0.55);
    m_pin->setIcon(Icons::pixmap(pinned ? "pin.fill" : "pin", pinColor, 9, devicePixelRatioF()));
    const QString pinText = pinned ? QStringLiteral("항상 위 고정 해제") : QStringLiteral("항상 위에 고정");
    m_pin->setToolTip(pinText);
    m_pin->setAccessibleName(pinText);

    const auto state = m_store.monitoring().state();
    // Enabled servers are collected first so their positions i match the block indices in the
    // column.
    std::vector<const ServerConfiguration*> active;
    for (const auto& server : m_store.servers()) {
        if (server.isEnabled) {
            active.push_back(&server);
        }
    }
    int online = 0;
    std::vector<UUID> ids;
    for (std::size_t i = 0; i < active.size(); ++i) {
        const auto& server = *active[i];
        ids.push_back(server.id);
        const auto found = state->runtimes.find(server.id);
        const ServerRuntime& runtime = found != state->runtimes.end() ? *found->second : idleRuntime();
        online += runtime.phase == ConnectionPhase::online ? 1 : 0;
        auto& block = m_blockByID[server.id];
        if (!block) {
            block = new MiniServerBlock(m_blocksPage);
            const UUID id = server.id;
            connect(block, &MiniServerBlock::jobsRequested, this,
                    [this, id](const std::string& gpu) { openJobs(id, gpu); });
        }
        block->setInputs(server, runtime, m_store.miniPrimaryMetric(), m_store.miniSecondaryMetric());
        // Only a block not already at index i is reinserted there, which brings the column into
        // store order; blocks already in place are left alone.
        if (m_blocks->indexOf(block) != int(i)) {
            m_blocks->insertWidget(int(i), block);
        }
    }
    for (auto it = m_blockByID.begin(); it != m_blockByID.end();) {
        // Blocks of servers no longer enabled are deleted along with their map entries; unlike the
        // micro board there is no drag to wait for.
        if (std::find(ids.begin(), ids.end(), it->first) == ids.end()) {
            delete it->second;
            it = m_blockByID.erase(it);
        } else {
            ++it;
        }
    }
    // Exactly one of the scroll area and the empty state shows, depending on whether any server is
    // enabled.
    m_scroll->setVisible(!active.empty());
    m_empty->setVisible(active.empty());
    refreshFooter(online, int(active.size()));
    refreshPopover();
}

void MiniDashboard::refreshFooter(int online, int active) {
    // The dot is online only when every active server is online and there is at least one; two of
    // three online, or zero servers, give offline.
    m_footerDot->setPhase(online == active && active > 0 ? ConnectionPhase::online : ConnectionPhase::offline);
    m_footerCount->setText(miniFooterCountText(online, active));
    m_footerSeparator->setColor(TextStyles::quaternary(palette()));
    m_footerInterval->setText(pollIntervalText(m_store.pollInterval(), "초 갱신"));
    // The time shown is the newest capture among enabled servers that have a snapshot; with none
    // it is blank.
    std::optional<Date> newest;
    const auto state = m_store.monitoring().state();
    for (const auto& server : m_store.servers()) {
        const auto found = state->runtimes.find(server.id);
        if (server.isEnabled && found != state->runtimes.end() && found->second->snapshot) {
            const Date captured = found->second->snapshot->capturedAt();
            if (!newest || *newest < captured) {
                newest = captured;
            }
        }
    }
    m_footerTime->setText(newest ? detail::timeWithSeconds(*newest, QLocale()) : QString());
}

MiniServerBlock* MiniDashboard::block(const UUID& serverID) const {
    const auto found = m_blockByID.find(serverID);
    return found == m_blockByID.end() ? nullptr : found->second;
}

void MiniDashboard::openJobs(const UUID& serverID, const std::string& gpuUUID) {
    MiniServerBlock* owner = block(serverID);
    // Nothing opens unless the server has a block and that block has a cell for the GPU id; the
    // popup is anchored on the cell.
    if (GPUCell* anchor = owner ? owner->cell(gpuUUID) : nullptr) {
        m_jobs.open(anchor, serverID, gpuUUID, *m_store.monitoring().state());
    }
}

void MiniDashboard::refreshPopover() {
    // The popup is refreshed with each refresh, from the same monitoring state the blocks use.
    m_jobs.refresh(*m_store.monitoring().state());
}

} // namespace halvorin::dashboard
