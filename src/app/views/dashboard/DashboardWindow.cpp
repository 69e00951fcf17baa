/*
 * The main dashboard window shows one of three pages in a stack: the detailed sidebar-and-detail
 * split, the mini board and the micro board. Each store change schedules a combined refresh.
 * refresh shows or hides the bars, passes the mode, enabled server count, pin state, automatic
 * switching and that mode's stored frame to the WindowController, syncs the toolbar and view
 * actions, and refreshes only the page now shown. The controller reports back through four
 * callbacks: switching mode, saving a frame per mode, measuring the bars, and asking the mini
 * board's content height. The monitoring service is told whether the window is visible when it is
 * shown, hidden, closed or destroyed.
 */
#include "DashboardWindow.h"

#include "DashboardRules.h"
#include "DashboardStore.h"
#include "MicroDashboard.h"
#include "MiniDashboard.h"
#include "ServerSidebar.h"
#include "design/Animations.h"
#include "design/AppPalette.h"
#include "design/EmptyStateWidget.h"
#include "views/detail/ServerDetailView.h"

#include <QAction>
#include <QCloseEvent>
#include <QGraphicsOpacityEffect>
#include <QMenuBar>
#include <QPainter>
#include <QPointer>
#include <QSplitter>
#include <QStackedLayout>
#include <QStackedWidget>
#include <QTimer>
#include <QToolBar>
#include <QVariantAnimation>

namespace halvorin::dashboard {

namespace {

// The detail column's background: the window colour under two faint radial glows, blue at the top right and teal
// at the bottom left.
class DetailBackground final : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), palette().color(QPalette::Window));
        // Each glow is a radial gradient from a corner. It holds the given alpha out to 10 pixels
        // and fades to transparent at `radius`: for the blue glow, 0.09 until 10 px, then down to
        // 0 at 620 px.
        const auto glow = [&](QPointF centre, Color colour, double opacity, double radius) {
            QRadialGradient gradient(centre, radius);
            QColor inner = colour.qColor();
            inner.setAlphaF(float(opacity));
            QColor outer = inner;
            outer.setAlphaF(0);
            gradient.setColorAt(10 / radius, inner);
            gradient.setColorAt(1, outer);
            painter.fillRect(rect(), gradient);
        };
        glow(QPointF(width(), 0), AppPalette::blue, 0.09, 620);
        glow(QPointF(0, height()), AppPalette::teal, 0.06, 520);
    }
};

// Counts the servers with isEnabled set; disabled servers don't count towards window sizing.
int enabledServerCount(const DashboardStore& store) {
    int count = 0;
    for (const auto& server : store.servers()) {
        count += server.isEnabled ? 1 : 0;
    }
    return count;
}

} // namespace

DashboardWindow::DashboardWindow(DashboardStore& store, const Clock& clock, DashboardWindowOptions options,
                                 QWidget* parent)
    : QMainWindow(parent)
    , m_store(store)
    , m_clock(clock)
    , m_controller(new WindowController(*this, options.delays)) {
    setObjectName("dashboard");
    setWindowTitle(QStringLiteral("Halvorin"));
    setMinimumSize(420, 220);
    m_controller->onModeChange = [this](DashboardLayoutMode mode) {
        m_store.setLayoutMode(mode);
    };
    // The setter takes the whole set of frames, so the set is copied, the entry at rawValue(mode)
    // is replaced, and the set is written back.
    m_controller->onSaveFrame = [this](const StoredWindowFrame& frame, DashboardLayoutMode mode) {
        StoredWindowFrames frames = m_store.windowFrames();
        frames[rawValue(mode)] = frame;
        m_store.setWindowFrames(std::move(frames));
    };
    // Uses isVisibleTo so the answer is right before the window is shown. A menu bar that wraps
    // reports its height through heightForWidth at the current width; otherwise its sizeHint is
    // used. refresh sets bar visibility before calling apply so this sum matches the new layout.
    m_controller->barsHeight = [this] {
        int height = 0;
        if (menuBar()->isVisibleTo(this)) {
            const int wrapped = menuBar()->heightForWidth(width());
            height += wrapped > 0 ? wrapped : menuBar()->sizeHint().height();
        }
        return height + (m_toolbar->isVisibleTo(this) ? m_toolbar->sizeHint().height() : 0);
    };
    // Only the mini layout reports a content height; detailed and micro report 0.
    m_controller->contentHeightNeeded = [this](DashboardLayoutMode mode, int servers) {
        return mode == DashboardLayoutMode::mini ? m_mini->contentHeightShowing(servers) : 0;
    };

    // The page order (0 detailed, 1 mini, 2 micro) must match the indices used in refresh's
    // switch.
    m_pages = new QStackedWidget(this);
    m_pages->addWidget(buildDetailedPage());
    m_mini = new MiniDashboard(store, m_pages);
    m_pages->addWidget(m_mini);
    m_micro = new MicroDashboard(store, m_pages);
    m_pages->addWidget(m_micro);
    setCentralWidget(m_pages);
    // The toolbar and menus must exist before the first refresh, which reads m_toolbar and the
    // view actions.
    buildToolbar();
    buildMenus();

    connect(&m_store, &DashboardStore::changed, this, &DashboardWindow::scheduleRefresh);
    // The first refresh is direct, so the window starts in sync without waiting for the coalescer.
    refresh();
}

DashboardWindow::~DashboardWindow() {
    // Destroyed as the program quits, whichever way it quits: what the window manager has answered is remembered first.
    m_controller->actOnAnswersNow();
    // The monitoring service hears that the dashboard is gone even when no close or hide event
    // came first.
    m_store.monitoring().setDashboardVisible(false);
}

QWidget* DashboardWindow::buildDetailedPage() {
    m_split = new QSplitter(Qt::Horizontal);
    m_split->setObjectName("detailedSplit");
    // The splitter's children can't collapse, and the sidebar stays between 220 and 290 pixels.
    // Extra width goes to the detail column, starting at 250 and 1070.
    m_split->setChildrenCollapsible(false);
    m_split->setHandleWidth(1);
    m_sidebar = new ServerSidebar(m_store, m_split);
    m_sidebar->setMinimumWidth(220);
    m_sidebar->setMaximumWidth(290);
    m_detailColumn = new DetailBackground(m_split);
    m_detailColumn->setObjectName("detailColumn");
    auto* stack = new QStackedLayout(m_detailColumn);
    m_detail = new ServerDetailView(m_store, m_clock, m_detailColumn);
    connect(m_detail, &ServerDetailView::settingsRequested, this, &DashboardWindow::settingsRequested);
    m_noServer = new EmptyStateWidget("server.rack", QColor(128, 128, 128), m_detailColumn);
    m_noServer->setObjectName("noServerState");
    m_noServer->setTitle(QStringLiteral("GPU 서버가 없습니다"));
    m_noServer->setText(QStringLiteral("설정에서 모니터링할 서버를 추가하세요."));
    stack->addWidget(m_detail);
    stack->addWidget(m_noServer);
    m_split->addWidget(m_sidebar);
    m_split->addWidget(m_detailColumn);
    m_split->setStretchFactor(1, 1);
    m_split->setSizes({250, 1070});
    return m_split;
}

void DashboardWindow::buildMenus() {
    m_applicationMenu = menuBar()->addMenu(QStringLiteral("Halvorin"));
    m_viewMenu = menuBar()->addMenu(QStringLiteral("보기"));
    // Each view action is a window-wide shortcut. It is added both to the view menu and to the
    // window, and stored by its ViewAction index so that refreshActions can reach it.
    const auto add = [this](ViewAction which, const QString& title, QList<QKeySequence> keys, auto effect) {
        auto* action = new QAction(title, this);
        action->setObjectName(QStringLiteral("viewAction%1").arg(int(which)));
        action->setShortcuts(keys);
        action->setShortcutContext(Qt::WindowShortcut);
        connect(action, &QAction::triggered, this, effect);
        m_viewMenu->addAction(action);
        addAction(action); // shortcuts also work while the menu bar is hidden
        m_viewActions[std::size_t(which)] = action;
    };
    add(makeSmaller, QStringLiteral("더 작게 보기"), {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_M)},
        [this] { m_store.makeLayoutSmaller(); });
    add(makeLarger, QStringLiteral("더 크게 보기"), {QKeySequence(Qt::CTRL | Qt::ALT | Qt::SHIFT | Qt::Key_M)},
        [this] { m_store.makeLayoutLarger(); });
    add(refreshAll, QStringLiteral("지금 새로고침"), {QKeySequence(Qt::CTRL | Qt::Key_R)},
        [this] { m_store.monitoring().refreshAll(); });
    add(togglePin, QStringLiteral("항상 위에 고정"), {QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_P)},
        [this] { m_store.setIsAlwaysOnTop(!m_store.isAlwaysOnTop()); });
    m_viewMenu->addSeparator();
    add(cardSmaller, QStringLiteral("GPU 카드 작게"), {QKeySequence(Qt::CTRL | Qt::Key_Minus)},
        [this] { stepCardScale(-0.05); });
    add(cardLarger, QStringLiteral("GPU 카드 크게"),
        {QKeySequence(Qt::CTRL | Qt::Key_Plus), QKeySequence(Qt::CTRL | Qt::Key_Equal)},
        [this] { stepCardScale(0.05); });
    add(cardActualSize, QStringLiteral("GPU 카드 실제 크기"), {QKeySequence(Qt::CTRL | Qt::Key_0)},
        [this] { m_store.setGPUCardScale(1.0); });
}

// Rounds and clamps through steppedCardScale: 0.8 − 0.05 gives 0.75, and 0.65 − 0.05 stays at
// 0.65.
void DashboardWindow::stepCardScale(double delta) {
    m_store.setGPUCardScale(steppedCardScale(m_store.gpuCardScale(), delta));
}

void DashboardWindow::showAndRaise() {
    // A minimised window is restored with showNormal, since show() alone leaves it minimised.
    if (isMinimized()) {
        showNormal();
    } else {
        show();
    }
    raise();
    activateWindow();
}

void DashboardWindow::scheduleRefresh() {
    m_refreshCoalescer.request();
}

void DashboardWindow::refreshNow() {
    refresh();
}

void DashboardWindow::refresh() {
    // Marked at the start, so store changes made during this refresh can still request another
    // one.
    m_refreshCoalescer.markRefreshed();
    const DashboardLayoutMode mode = m_store.layoutMode();
    // The micro layout has no chrome; the menus' actions stay on the window, so their shortcuts still work. The bars
    // are shown or hidden first: the window's size is the layout's content size plus theirs.
    m_toolbar->setVisible(mode != DashboardLayoutMode::micro);
    menuBar()->setVisible(mode != DashboardLayoutMode::micro);
    m_controller->apply({mode, enabledServerCount(m_store), m_store.isAlwaysOnTop(),
                         m_store.automaticLayoutFromWindowSize(), m_store.windowFrame(mode)});
    refreshToolbar();
    refreshActions();
    // Fades only when a page was already shown in another mode, never on the first refresh.
    if (m_shownMode && *m_shownMode != mode) {
        fadeInPage();
    }
    m_shownMode = mode;
    switch (mode) {
    case DashboardLayoutMode::detailed:
        m_pages->setCurrentIndex(0);
        refreshDetailed();
        break;
    case DashboardLayoutMode::mini:
        m_pages->setCurrentIndex(1);
        m_mini->refresh();
        break;
    case DashboardLayoutMode::micro:
        m_pages->setCurrentIndex(2);
        m_micro->refresh();
        break;
    }
}

// A duration of 0 or less means animations are off, and the page switches without an effect.
// Otherwise the page's opacity goes from 0 to 1 along OutCubic, and the animation deletes itself
// when stopped.
void DashboardWindow::fadeInPage() {
    const int duration = animationMilliseconds(350);
    if (duration <= 0) {
        return;
    }
    // The new layout fades in; the effect is removed when it has, so that it costs nothing afterwards.
    auto* effect = new QGraphicsOpacityEffect(m_pages);
    effect->setOpacity(0);
    m_pages->setGraphicsEffect(effect); // deletes an effect of a fade still running
    // A later fade's setGraphicsEffect deletes this effect, so the handlers hold it through a
    // QPointer.
    QPointer<QGraphicsOpacityEffect> guarded(effect);
    auto* fade = new QVariantAnimation(m_pages);
    fade->setStartValue(0.0);
    fade->setEndValue(1.0);
    fade->setDuration(duration);
    fade->setEasingCurve(QEasingCurve::OutCubic);
    connect(fade, &QVariantAnimation::valueChanged, m_pages, [guarded](const QVariant& value) {
        if (guarded) {
            guarded->setOpacity(value.toDouble());
        }
    });
    connect(fade, &QVariantAnimation::finished, m_pages, [this, guarded] {
        // The effect is removed only if it is still the one installed, so an older fade that
        // finishes can't remove a newer fade's effect.
        if (guarded && m_pages->graphicsEffect() == guarded) {
            m_pages->setGraphicsEffect(nullptr);
        }
    });
    fade->start(QAbstractAnimation::DeleteWhenStopped);
}

// The sidebar is refreshed on each call. With no selected server, the empty state is shown.
// setServer is called only when a different server is selected, so the detail view isn't reset on
// every refresh.
void DashboardWindow::refreshDetailed() {
    m_sidebar->refresh();
    const auto selected = m_store.selectedServer();
    auto* stack = static_cast<QStackedLayout*>(m_detailColumn->layout());
    if (!selected) {
        stack->setCurrentWidget(m_noServer);
        return;
    }
    if (!(m_detail->server() == *selected)) {
        m_detail->setServer(*selected);
    }
    stack->setCurrentWidget(m_detail);
}

void DashboardWindow::refreshActions() {
    const DashboardLayoutMode mode = m_store.layoutMode();
    // "Smaller" is disabled in micro and "larger" in detailed, the two ends of the layout order.
    viewAction(makeSmaller)->setEnabled(mode != DashboardLayoutMode::micro);
    viewAction(makeLarger)->setEnabled(mode != DashboardLayoutMode::detailed);
    viewAction(togglePin)->setText(m_store.isAlwaysOnTop() ? QStringLiteral("항상 위 고정 해제")
                                                           : QStringLiteral("항상 위에 고정"));
    const auto card = cardScaleCommands(mode, m_store.gpuCardScale());
    viewAction(cardSmaller)->setEnabled(card.smaller);
    viewAction(cardLarger)->setEnabled(card.larger);
    viewAction(cardActualSize)->setEnabled(card.actualSize);
}

void DashboardWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    m_store.monitoring().setDashboardVisible(true);
}

void DashboardWindow::hideEvent(QHideEvent* event) {
    QMainWindow::hideEvent(event);
    // Only hides that the window system didn't start count as disappearing.
    if (!event->spontaneous()) { // minimising is not disappearing
        m_store.monitoring().setDashboardVisible(false);
    }
}

void DashboardWindow::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) {
        scheduleRefresh(); // symbols are drawn in the palette's colours
    }
}

void DashboardWindow::closeEvent(QCloseEvent* event) {
    QMainWindow::closeEvent(event);
    m_store.monitoring().setDashboardVisible(false);
}

} // namespace halvorin::dashboard
