// The dashboard window's toolbar: layout picker, pin, card size or mini metrics, refresh and settings.

#include "DashboardRules.h"
#include "DashboardStore.h"
#include "DashboardWindow.h"
#include "design/Icons.h"
#include "design/SegmentedPicker.h"
#include "design/TextStyles.h"

#include <QActionGroup>
#include <QMenu>
#include <QToolBar>
#include <QToolButton>
#include <QWidget>

namespace halvorin::dashboard {

namespace {

// The four card-size presets, each a scale and its menu title. The smallest and largest match the
// 0.65 … 1.2 range that steppedCardScale clamps into, so a preset never falls outside the range
// the step commands keep.
constexpr std::array<std::pair<double, const char*>, 4> kCardPresets{{
    {0.65, "아주 작게 · 65%"},
    {0.8, "작게 · 80%"},
    {1.0, "기본 · 100%"},
    {1.2, "크게 · 120%"},
}};

// Makes an auto-raised button for 16-pixel icons and sets no icon. The button stays blank until
// refreshToolbar draws its symbol with setSymbol.
QToolButton* iconButton(QWidget* parent, const char* objectName) {
    auto* button = new QToolButton(parent);
    button->setObjectName(objectName);
    button->setAutoRaise(true);
    button->setIconSize(QSize(16, 16));
    return button;
}

// Draws the symbol in the button's own primary text colour at `opacity`, at the button's device
// pixel ratio. The pixmap is fixed once drawn, so refreshToolbar calls this again on every refresh
// to follow palette changes. The refresh button uses 0.45 while it is disabled.
void setSymbol(QToolButton* button, const char* symbol, double opacity = 1.0) {
    button->setIcon(Icons::pixmap(symbol, withOpacity(TextStyles::primary(button->palette()), opacity), 16,
                                  button->devicePixelRatioF()));
}

} // namespace

// Adds the controls from left to right behind an expanding spacer, which pushes them all to the
// right edge. The toolbar can't be moved, floated or hidden from its context menu; only refresh()
// hides it, in the micro layout. This must run before the first refresh, because refreshToolbar
// and the window's barsHeight use the widgets made here.
void DashboardWindow::buildToolbar() {
    m_toolbar = addToolBar(QStringLiteral("toolbar"));
    m_toolbar->setObjectName("toolbar");
    m_toolbar->setMovable(false);
    m_toolbar->setFloatable(false);
    m_toolbar->toggleViewAction()->setVisible(false);
    auto* spacer = new QWidget(m_toolbar);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    m_toolbar->addWidget(spacer);

    // One symbol per layout, with the layout's name as its help; the symbols are drawn by refreshToolbar.
    m_layoutPicker =
        new SegmentedPicker(QStringList(qsizetype(kAllDashboardLayoutModes.size()), QString()), 114, m_toolbar);
    m_layoutPicker->setObjectName("layoutPicker");
    m_layoutPicker->setToolTip(QStringLiteral("상세/미니/초미니 보기 전환 (Ctrl+Shift+M)"));
    // Segment i stands for kAllDashboardLayoutModes[i]. Both the activated handler and
    // refreshToolbar depend on this index match.
    for (std::size_t i = 0; i < kAllDashboardLayoutModes.size(); ++i) {
        const QString help = QString::fromUtf8(displayTitle(kAllDashboardLayoutModes[i])) + QStringLiteral(" 보기");
        QAbstractButton* segment = m_layoutPicker->segment(int(i));
        segment->setToolTip(help);
        segment->setAccessibleName(help);
        segment->setIconSize(QSize(16, 16));
    }
    // A click only writes the store. The picker's checked segment is set back from the store by
    // refreshToolbar on the refresh that follows.
    connect(m_layoutPicker, &SegmentedPicker::activated, this,
            [this](int index) { m_store.setLayoutMode(kAllDashboardLayoutModes[std::size_t(index)]); });
    m_toolbar->addWidget(m_layoutPicker);

    m_pinButton = iconButton(m_toolbar, "pinButton");
    // The pin icon and tooltip aren't changed here; refreshToolbar updates them from the store's
    // new value.
    connect(m_pinButton, &QToolButton::clicked, this, [this] { m_store.setIsAlwaysOnTop(!m_store.isAlwaysOnTop()); });
    m_toolbar->addWidget(m_pinButton);

    m_cardSizeButton = iconButton(m_toolbar, "cardSizeButton");
    m_cardSizeButton->setPopupMode(QToolButton::InstantPopup);
    m_cardSizeButton->setMenu(buildCardSizeMenu());
    // The QAction that addWidget returns is kept because a toolbar widget is shown or hidden
    // through its action. refreshToolbar toggles it per layout.
    m_cardSizeButtonAction = m_toolbar->addWidget(m_cardSizeButton);

    m_miniMetricButton = iconButton(m_toolbar, "miniMetricButton");
    m_miniMetricButton->setPopupMode(QToolButton::InstantPopup);
    m_miniMetricButton->setMenu(buildMiniMetricMenu());
    m_miniMetricButton->setToolTip(QStringLiteral("미니 GPU 표시 항목"));
    m_miniMetricButtonAction = m_toolbar->addWidget(m_miniMetricButton);

    m_refreshButton = iconButton(m_toolbar, "refreshButton");
    m_refreshButton->setToolTip(QStringLiteral("지금 새로고침 (Ctrl+R)"));
    // refreshToolbar disables this button while any server is refreshing.
    connect(m_refreshButton, &QToolButton::clicked, this, [this] { m_store.monitoring().refreshAll(); });
    m_toolbar->addWidget(m_refreshButton);

    m_settingsButton = iconButton(m_toolbar, "settingsButton");
    m_settingsButton->setToolTip(QStringLiteral("설정"));
    connect(m_settingsButton, &QToolButton::clicked, this, &DashboardWindow::settingsRequested);
    m_toolbar->addWidget(m_settingsButton);
}

// The first item is a disabled label that refreshToolbar rewrites with the current percentage.
// Presets set an exact scale, while the two step items go through stepCardScale, which rounds and
// clamps.
QMenu* DashboardWindow::buildCardSizeMenu() {
    auto* menu = new QMenu(this);
    menu->setObjectName("cardSizeMenu");
    m_currentScale = menu->addAction(QString());
    m_currentScale->setEnabled(false);
    menu->addSeparator();
    for (const auto& [value, title] : kCardPresets) {
        const double scale = value;
        connect(menu->addAction(QString::fromUtf8(title)), &QAction::triggered, this,
                [this, scale] { m_store.setGPUCardScale(scale); });
    }
    menu->addSeparator();
    auto* down = menu->addAction(QStringLiteral("한 단계 작게"));
    down->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Minus));
    down->setShortcutContext(Qt::WidgetShortcut); // the window's own action owns the key
    connect(down, &QAction::triggered, this, [this] { stepCardScale(-0.05); });
    auto* up = menu->addAction(QStringLiteral("한 단계 크게"));
    up->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Plus));
    up->setShortcutContext(Qt::WidgetShortcut);
    connect(up, &QAction::triggered, this, [this] { stepCardScale(0.05); });
    return menu;
}

QMenu* DashboardWindow::buildMiniMetricMenu() {
    auto* menu = new QMenu(this);
    menu->setObjectName("miniMetricMenu");
    const std::array<const char*, 2> titles{"첫째 줄", "둘째 줄"};
    for (std::size_t line = 0; line < 2; ++line) {
        QMenu* picker = menu->addMenu(QString::fromUtf8(titles[line]));
        auto* group = new QActionGroup(picker);
        group->setExclusive(true);
        for (const auto kind : kAllMiniMetricKinds) {
            QAction* action = picker->addAction(QString::fromUtf8(displayTitle(kind)));
            action->setIcon(Icons::pixmap(symbolName(kind), TextStyles::primary(palette()), 16));
            action->setCheckable(true);
            group->addAction(action);
            connect(action, &QAction::triggered, this, [this, line, kind] {
                if (line == 0) {
                    m_store.setMiniPrimaryMetric(kind);
                } else {
                    m_store.setMiniSecondaryMetric(kind);
                }
            });
        }
        // Kept so that refreshToolbar can check the kind the store has chosen for each line.
        m_metricGroups[line] = group;
    }
    return menu;
}

// Brings every control into line with the store: picker segment, symbols, tooltips, card-size
// label, which button is shown, checked metrics and refresh state. It runs on each refresh,
// including refreshes caused by a palette change. If the mode isn't in the list, the picker keeps
// its current segment.
void DashboardWindow::refreshToolbar() {
    const DashboardLayoutMode mode = m_store.layoutMode();
    for (std::size_t i = 0; i < kAllDashboardLayoutModes.size(); ++i) {
        if (kAllDashboardLayoutModes[i] == mode) {
            m_layoutPicker->setCurrentIndex(int(i));
        }
    }
    // Symbols take the palette's colours, which change with the appearance.
    for (std::size_t i = 0; i < kAllDashboardLayoutModes.size(); ++i) {
        QAbstractButton* segment = m_layoutPicker->segment(int(i));
        const char* symbol = symbolName(kAllDashboardLayoutModes[i]);
        QIcon icon;
        // The unchecked state uses the primary text colour and the checked state uses
        // HighlightedText, so the selected segment's symbol contrasts with its highlight.
        icon.addPixmap(Icons::pixmap(symbol, TextStyles::primary(segment->palette()), 16, segment->devicePixelRatioF()),
                       QIcon::Normal, QIcon::Off);
        icon.addPixmap(Icons::pixmap(symbol, segment->palette().color(QPalette::HighlightedText), 16,
                                     segment->devicePixelRatioF()),
                       QIcon::Normal, QIcon::On);
        segment->setIcon(icon);
    }
    setSymbol(m_cardSizeButton, "rectangle.resize");
    setSymbol(m_miniMetricButton, "slider.horizontal.3");
    setSymbol(m_settingsButton, "gearshape");
    const bool pinned = m_store.isAlwaysOnTop();
    setSymbol(m_pinButton, pinned ? "pin.fill" : "pin");
    m_pinButton->setToolTip(pinned ? QStringLiteral("항상 위 고정 해제 (Ctrl+Alt+P)")
                                   : QStringLiteral("항상 위에 고정 (Ctrl+Alt+P)"));
    // A scale of 0.8 shows as 80 in both the tooltip and the menu label.
    const int percent = cardScalePercent(m_store.gpuCardScale());
    m_cardSizeButton->setToolTip(QStringLiteral("GPU 카드 크기 · %1%").arg(percent));
    m_currentScale->setText(QStringLiteral("현재 %1%").arg(percent));
    // The card-size button appears only in the detailed layout; the metric button appears in mini
    // and micro.
    m_cardSizeButtonAction->setVisible(mode == DashboardLayoutMode::detailed);
    m_miniMetricButtonAction->setVisible(mode != DashboardLayoutMode::detailed);
    const std::array<MiniMetricKind, 2> chosen{m_store.miniPrimaryMetric(), m_store.miniSecondaryMetric()};
    for (std::size_t line = 0; line < 2; ++line) {
        const auto actions = m_metricGroups[line]->actions();
        for (std::size_t k = 0; k < kAllMiniMetricKinds.size(); ++k) {
            // Blocks the action's signals while it is checked from the store, so syncing emits
            // nothing. The handlers listen to triggered, which only user choices emit.
            const QSignalBlocker blocker(actions[qsizetype(k)]);
            actions[qsizetype(k)]->setChecked(kAllMiniMetricKinds[k] == chosen[line]);
        }
    }
    // The button counts as busy while the monitoring state lists any server ID as refreshing.
    const bool refreshing = !m_store.monitoring().state()->refreshingServerIDs.empty();
    m_refreshButton->setEnabled(!refreshing);
    setSymbol(m_refreshButton, "arrow.clockwise", refreshing ? 0.45 : 1.0);
}

} // namespace halvorin::dashboard
