/*
 * Builds the tray panel's widgets once and then refills them from the store and the coordinator's
 * published state. The constructor lays out the header, the server rows, the status lines and the
 * action row, then calls refreshNow. After that, store changes reach refreshNow through the
 * RefreshCoalescer, and palette changes call it directly. A one-second timer, running only while
 * the panel is shown, rewrites just the relative times. refreshRows reuses row widgets by server
 * id. refreshStatusLines stores the two timestamps that refreshRelativeTimes formats against the
 * clock.
 */
#include "views/menubar/MenuBarPanel.h"

#include "DashboardStore.h"
#include "design/AppPalette.h"
#include "design/Icons.h"
#include "design/TextStyles.h"
#include "platform/Clock.h"
#include "views/detail/DetailRules.h"
#include "views/menubar/MenuBarRules.h"
#include "views/menubar/MenuBarWidgets.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

namespace halvorin::menubar {
namespace {

// Dynamic property name under which a tool button carries its symbol. refreshNow reads it back to
// draw each such button's icon in the current palette, so a button that never sets it gets no
// icon.
constexpr const char* kSymbolProperty = "symbol";

// A sunken horizontal rule. The panel places one after the header and one before the action row.
QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

// Zero margins keep a line's items flush with the widget it lays out. Only the spacing between
// items differs (6 or 4 pixels in the callers).
QHBoxLayout* lineLayout(QWidget* line, int spacing) {
    auto* layout = new QHBoxLayout(line);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

// setSymbol fixes the label to a 12 by 12 square and draws the symbol in the tint's colour instead
// of text.
TintedLabel* symbolLabel(std::string_view symbol, TintedLabel::Tint tint, QWidget* parent) {
    auto* label = new TintedLabel(std::move(tint), parent);
    label->setSymbol(symbol, 12);
    return label;
}

// The colour is not set here. It comes from the tint whenever applyTint runs, including in the
// TintedLabel constructor.
TintedLabel* textLabel(const char* name, TextStyle style, TintedLabel::Tint tint, QWidget* parent) {
    auto* label = new TintedLabel(std::move(tint), parent);
    label->setObjectName(name);
    label->setFont(TextStyles::font(style));
    return label;
}

// With an empty symbol the button gets no symbol property, so refreshNow gives it no icon and it
// stays text-only, as the quit button does. The symbol is stored as Latin-1, matching the toLatin1
// in refreshNow.
QToolButton* actionButton(const char* name, const QString& text, std::string_view symbol, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setObjectName(name);
    button->setAutoRaise(true);
    button->setText(text);
    button->setFont(TextStyles::font(TextStyle::caption));
    if (!symbol.empty()) {
        button->setProperty(kSymbolProperty, QString::fromLatin1(symbol.data(), qsizetype(symbol.size())));
        button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    }
    return button;
}

} // namespace

// Store change notifications go through m_refresh.request() rather than calling refreshNow
// directly. refreshNow in turn calls markRefreshed on the coalescer.
MenuBarPanel::MenuBarPanel(DashboardStore& store, const Clock& clock, MenuBarActions actions, QWidget* parent)
    : QWidget(parent)
    , m_store(store)
    , m_clock(clock)
    , m_actions(std::move(actions))
    , m_refresh(this, [this] { refreshNow(); }) {
    setObjectName("menuBarPanel");
    setFixedWidth(kWidth);
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(14, 14, 14, 14);
    m_layout->setSpacing(12);
    buildHeader();
    m_layout->addWidget(divider(this));
    // Server rows get their own layout between the two dividers, so refreshRows can insert at
    // indexes 0..n-1 without disturbing the header or the status lines.
    m_rowsLayout = new QVBoxLayout;
    m_rowsLayout->setSpacing(0);
    m_layout->addLayout(m_rowsLayout);
    // Shown only when refreshRows keeps no rows. It sits right after the rows layout, where the
    // rows would otherwise be.
    m_noServers = new TintedLabel(secondaryTint, this);
    m_noServers->setText(QStringLiteral("활성화된 서버가 없습니다."));
    m_noServers->setObjectName("noServers");
    m_noServers->setFont(TextStyles::font(TextStyle::caption));
    m_noServers->setAlignment(Qt::AlignCenter);
    m_noServers->setMinimumHeight(44);
    m_layout->addWidget(m_noServers);
    buildStatusLines();
    m_layout->addWidget(divider(this));
    buildActionRow();
    // The tick only updates the two relative-time labels. showEvent starts it and hideEvent stops
    // it, so a hidden panel does no timed work.
    m_tick.setInterval(1000);
    connect(&m_tick, &QTimer::timeout, this, [this] { refreshRelativeTimes(); });
    connect(&store, &DashboardStore::changed, this, [this] { m_refresh.request(); });
    // Button icons are drawn only in refreshNow, so this first call must come after buildHeader
    // and buildActionRow have created the buttons.
    refreshNow();
}

MenuBarPanel::~MenuBarPanel() = default;

void MenuBarPanel::buildHeader() {
    auto* header = new QHBoxLayout;
    auto* title = new QLabel(QStringLiteral("Halvorin"), this);
    title->setFont(TextStyles::font(TextStyle::headline));
    header->addWidget(title);
    header->addStretch(1);
    m_refreshButton = new QToolButton(this);
    m_refreshButton->setObjectName("refreshButton");
    m_refreshButton->setAutoRaise(true);
    m_refreshButton->setProperty(kSymbolProperty, QStringLiteral("arrow.clockwise"));
    m_refreshButton->setToolTip(QStringLiteral("새로고침"));
    // The click only asks the coordinator to poll. Whether the button is enabled is decided in
    // refreshNow from refreshingServerIDs.
    connect(m_refreshButton, &QToolButton::clicked, this, [this] { m_store.monitoring().refreshAll(); });
    header->addWidget(m_refreshButton);
    m_layout->addLayout(header);
}

void MenuBarPanel::buildStatusLines() {
    auto* hub = new QWidget(this);
    hub->setObjectName("hubStatusLine");
    auto* hubLayout = lineLayout(hub, 6);
    // m_hubDot is held as a plain QWidget pointer. refreshStatusLines casts it back to ColorDot,
    // which holds because this is the only place it is assigned.
    auto* dot = new ColorDot(6, hub);
    m_hubDot = dot;
    hubLayout->addWidget(dot);
    m_hubStatus = textLabel("hubStatus", TextStyle::caption2, secondaryTint, hub);
    hubLayout->addWidget(m_hubStatus);
    // The moon stays teal whatever the palette. refreshStatusLines shows it only while
    // isPreventingSleep is set.
    m_moon = symbolLabel("moon.zzz.fill", fixedTint(AppPalette::teal.qColor()), hub);
    m_moon->setObjectName("sleepPreventionMoon");
    m_moon->setToolTip(QStringLiteral("활성 실험 중 잠자기 방지"));
    hubLayout->addWidget(m_moon);
    hubLayout->addStretch(1);
    m_latestSnapshot = textLabel("latestSnapshotTime", TextStyle::caption2, secondaryTint, hub);
    hubLayout->addWidget(m_latestSnapshot);
    m_layout->addWidget(hub);

    m_activeWork = new QWidget(this);
    m_activeWork->setObjectName("activeWorkNotice");
    auto* workLayout = lineLayout(m_activeWork, 4);
    // This symbol and tint are overwritten on every refreshStatusLines from activeWorkNotice.
    m_activeWorkIcon = symbolLabel("moon.zzz.fill", secondaryTint, m_activeWork);
    workLayout->addWidget(m_activeWorkIcon);
    m_activeWorkText = textLabel("activeWorkText", TextStyle::caption2, secondaryTint, m_activeWork);
    workLayout->addWidget(m_activeWorkText, 1);
    m_layout->addWidget(m_activeWork);

    m_storageMessage = textLabel("storageMessage", TextStyle::caption2, fixedTint(AppPalette::amber.qColor()), this);
    m_storageMessage->setWordWrap(true);
    // Caps the wrapped storage error at two lines plus 2 pixels. For example, a line height of
    // 15.4 gives ceil(30.8) + 2 = 33 pixels, so longer text is cut off instead of growing the
    // panel.
    m_storageMessage->setMaximumHeight(int(std::ceil(2 * TextStyles::lineHeight(m_storageMessage->font()))) + 2);
    m_layout->addWidget(m_storageMessage);

    // Every part of this line is retinted together in refreshStatusLines.
    auto* sync = new QWidget(this);
    sync->setObjectName("syncLine");
    auto* syncLayout = lineLayout(sync, 6);
    m_syncIcon = symbolLabel("iphone.and.arrow.forward", secondaryTint, sync);
    syncLayout->addWidget(m_syncIcon);
    m_syncText = textLabel("syncState", TextStyle::caption2, secondaryTint, sync);
    syncLayout->addWidget(m_syncText);
    m_pendingText = textLabel("syncPending", TextStyle::caption2, secondaryTint, sync);
    syncLayout->addWidget(m_pendingText);
    syncLayout->addStretch(1);
    m_lastSync = textLabel("lastSyncTime", TextStyle::caption2, secondaryTint, sync);
    syncLayout->addWidget(m_lastSync);
    m_layout->addWidget(sync);
}

void MenuBarPanel::buildActionRow() {
    auto* row = new QHBoxLayout;
    if (m_actions.openDashboard) {
        auto* open = actionButton("openDashboardButton", QStringLiteral("대시보드 열기"), "macwindow", this);
        connect(open, &QToolButton::clicked, this, [this] { m_actions.openDashboard(); });
        row->addWidget(open);
    }
    row->addStretch(1);
    if (m_actions.openSettings) {
        auto* settings = actionButton("settingsButton", QStringLiteral("설정"), "gearshape", this);
        connect(settings, &QToolButton::clicked, this, [this] { m_actions.openSettings(); });
        row->addWidget(settings);
    }
    if (m_actions.quit) {
        auto* quit = actionButton("quitButton", QStringLiteral("종료"), {}, this);
        connect(quit, &QToolButton::clicked, this, [this] { m_actions.quit(); });
        row->addWidget(quit);
    }
    m_layout->addLayout(row);
}

void MenuBarPanel::refreshNow() {
    m_refresh.markRefreshed();
    // Each tool button carrying the symbol property gets its icon redrawn at 14 pixels in the
    // current ButtonText colour. This covers both the header and the action row; buttons without
    // the property are skipped.
    for (auto* button : findChildren<QToolButton*>()) {
        const QByteArray symbol = button->property(kSymbolProperty).toString().toLatin1();
        if (!symbol.isEmpty()) {
            button->setIcon(QIcon(Icons::pixmap(std::string_view(symbol.constData(), std::size_t(symbol.size())),
                                                palette().color(QPalette::ButtonText), 14)));
        }
    }
    // The button is disabled while any server is still being refreshed. A new refreshAll is only
    // offered once the set of refreshing servers is empty.
    m_refreshButton->setEnabled(m_store.monitoring().state()->refreshingServerIDs.empty());
    refreshRows();
    refreshStatusLines();
    // This must run after refreshStatusLines, which is what stores the timestamps it formats.
    refreshRelativeTimes();
    // Secondary texts are the palette's text colour at an opacity, taken anew for a changed palette.
    for (auto* label : findChildren<TintedLabel*>()) {
        label->applyTint();
    }
}

// Walks m_store.servers() in order and skips disabled servers. Each reused row is taken out of
// m_rows, so whatever remains at the end belongs to servers that are gone or disabled and is
// deleted.
void MenuBarPanel::refreshRows() {
    const auto state = m_store.monitoring().state();
    // Default runtime, used for a server that has no entry or a null entry in the coordinator's
    // runtimes.
    const ServerRuntime idle;
    std::unordered_map<UUID, MenuServerRow*> kept;
    int index = 0;
    for (const ServerConfiguration& server : m_store.servers()) {
        if (!server.isEnabled) {
            continue;
        }
        MenuServerRow* row = nullptr;
        // Erasing the matched entry marks the row as reused, which keeps it out of the deletion
        // loop below.
        if (const auto found = m_rows.find(server.id); found != m_rows.end()) {
            row = found->second;
            m_rows.erase(found);
        } else {
            row = new MenuServerRow(this);
        }
        row->setObjectName(QStringLiteral("serverRow-%1").arg(QString::fromStdString(server.id.uuidString())));
        const auto runtime = state->runtimes.find(server.id);
        row->setServer(server, runtime != state->runtimes.end() && runtime->second ? *runtime->second : idle);
        // The running index places rows in configuration order, directly under the first divider.
        m_rowsLayout->insertWidget(index++, row);
        kept.emplace(server.id, row);
    }
    // Deleting a row widget also removes it from m_rowsLayout.
    for (auto& [id, row] : m_rows) {
        delete row;
    }
    m_rows = std::move(kept);
    // With no enabled servers the rows layout is empty and the notice takes its place.
    m_noServers->setVisible(m_rows.empty());
}

void MenuBarPanel::refreshStatusLines() {
    const auto state = m_store.monitoring().state();
    // The hub dot is amber whenever the state has a storage error message, and green otherwise.
    static_cast<ColorDot*>(m_hubDot)->setColor(state->storageErrorMessage ? AppPalette::amber.qColor()
                                                                          : AppPalette::green.qColor());
    m_hubStatus->setText(QString::fromStdString(m_store.hubStatusLabel()));
    m_moon->setVisible(state->isPreventingSleep);
    m_activeWork->setVisible(m_store.hasActiveWork());
    // The notice is computed even while m_activeWork is hidden, so it is already current when
    // active work next shows it.
    const ActiveWorkNotice notice = activeWorkNotice(state->isPreventingSleep);
    const QColor noticeColor = notice.preventingSleep ? AppPalette::teal.qColor() : AppPalette::amber.qColor();
    m_activeWorkIcon->setSymbol(notice.symbol, 12);
    m_activeWorkIcon->setTint(fixedTint(noticeColor));
    m_activeWorkText->setText(notice.text);
    m_activeWorkText->setTint(fixedTint(noticeColor));
    m_storageMessage->setVisible(state->storageErrorMessage.has_value());
    m_storageMessage->setText(state->storageErrorMessage ? QString::fromStdString(*state->storageErrorMessage)
                                                         : QString());
    // All four parts of the sync line share one tint: amber only when the sync state is
    // unavailable, otherwise the palette's secondary colour.
    const TintedLabel::Tint syncTint =
        syncLineIsWarning(state->cloudSyncState) ? fixedTint(AppPalette::amber.qColor()) : secondaryTint;
    for (TintedLabel* label : {m_syncIcon, m_syncText, m_pendingText, m_lastSync}) {
        label->setTint(syncTint);
    }
    m_syncText->setText(syncStateText(state->cloudSyncState));
    const QString pending = pendingItemsText(state->cloudPendingItemCount);
    // pendingItemsText is empty for a count below 1, which hides the label.
    m_pendingText->setVisible(!pending.isEmpty());
    m_pendingText->setText(pending);
    const auto latest = m_store.latestSnapshotDate();
    // Only seconds are kept here. refreshRelativeTimes turns them into text on each tick, so the
    // labels age without the state changing.
    m_latestSnapshotAt = latest ? std::optional(latest->secondsSince1970) : std::nullopt;
    m_lastSyncAt = state->lastCloudSyncAt ? std::optional(state->lastCloudSyncAt->secondsSince1970) : std::nullopt;
}

void MenuBarPanel::refreshRelativeTimes() {
    const Date now{m_clock.wallSeconds()};
    // A missing time hides its label. For example, a snapshot at 1000 s with the clock at 1090 s
    // shows relativeTimeText for a 90-second gap, and that text is redone every tick.
    const auto show = [now](TintedLabel* label, const std::optional<double>& at) {
        label->setVisible(at.has_value());
        label->setText(at ? detail::relativeTimeText(Date{*at}, now) : QString());
    };
    show(m_latestSnapshot, m_latestSnapshotAt);
    show(m_lastSync, m_lastSyncAt);
}

void MenuBarPanel::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Button icons and label tints are computed from the palette at refresh time, so any palette
    // change needs a full refresh.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) {
        refreshNow();
    }
}

void MenuBarPanel::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The tick was stopped while the panel was hidden, so the times are updated once before the
    // timer restarts.
    refreshRelativeTimes();
    m_tick.start();
}

void MenuBarPanel::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    m_tick.stop();
}

} // namespace halvorin::menubar
