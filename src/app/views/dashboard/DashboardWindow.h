#pragma once

#include "WindowController.h"
#include "design/RefreshCoalescer.h"
#include "platform/Clock.h"

#include <QMainWindow>

#include <array>
#include <optional>

class QAction;
class QActionGroup;
class QMenu;
class QSplitter;
class QStackedWidget;
class QToolBar;
class QToolButton;

namespace halvorin {
class DashboardStore;
class EmptyStateWidget;
class SegmentedPicker;
class ServerDetailView;
} // namespace halvorin

namespace halvorin::dashboard {

class MicroDashboard;
class MiniDashboard;
class ServerSidebar;

struct DashboardWindowOptions {
    WindowControllerDelays delays;
};

// The one dashboard window: the detailed split view (server sidebar and detail screen), the mini or the micro
// layout, chosen by the store's layout; its toolbar; the "Halvorin" and "보기" menus, whose actions are also the
// window's so that their shortcuts work while the menu bar is hidden. Redraws from the store, coalesced, and tells
// the coordinator whether the dashboard is on screen.
class DashboardWindow final : public QMainWindow {
    Q_OBJECT

public:
    enum ViewAction {
        makeSmaller,
        makeLarger,
        refreshAll,
        togglePin,
        cardSmaller,
        cardLarger,
        cardActualSize,
        viewActionCount
    };

    DashboardWindow(DashboardStore& store, const Clock& clock = SystemClock::shared(),
                    DashboardWindowOptions options = {}, QWidget* parent = nullptr);
    ~DashboardWindow() override;

    // Shows the window, brings it to the front and gives it the focus ("대시보드 열기").
    void showAndRaise();
    // Redraws from the store now, instead of at the next turn of the event loop.
    void refreshNow();

    WindowController& controller() { return *m_controller; }
    QAction* viewAction(ViewAction which) const { return m_viewActions[std::size_t(which)]; }
    QMenu* applicationMenu() const { return m_applicationMenu; }
    QMenu* viewMenu() const { return m_viewMenu; }
    ServerSidebar* sidebar() const { return m_sidebar; }
    ServerDetailView* detailView() const { return m_detail; }
    MiniDashboard* miniDashboard() const { return m_mini; }
    MicroDashboard* microDashboard() const { return m_micro; }
    QToolBar* toolbar() const { return m_toolbar; }

signals:
    void settingsRequested();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void buildToolbar();
    void buildMenus();
    QMenu* buildCardSizeMenu();
    QMenu* buildMiniMetricMenu();
    QWidget* buildDetailedPage();
    void scheduleRefresh();
    void refresh();
    void refreshToolbar();
    void refreshActions();
    void refreshDetailed();
    void stepCardScale(double delta);
    void fadeInPage();

    DashboardStore& m_store;
    const Clock& m_clock;
    WindowController* m_controller;
    RefreshCoalescer m_refreshCoalescer{this, [this] {
                                            refresh();
                                        }};
    std::optional<DashboardLayoutMode> m_shownMode;

    QToolBar* m_toolbar = nullptr;
    SegmentedPicker* m_layoutPicker = nullptr;
    QToolButton* m_pinButton = nullptr;
    QToolButton* m_cardSizeButton = nullptr;
    QToolButton* m_miniMetricButton = nullptr;
    QToolButton* m_refreshButton = nullptr;
    QToolButton* m_settingsButton = nullptr;
    QAction* m_cardSizeButtonAction = nullptr;
    QAction* m_miniMetricButtonAction = nullptr;
    QAction* m_currentScale = nullptr;
    std::array<QActionGroup*, 2> m_metricGroups{};

    QStackedWidget* m_pages = nullptr;
    QSplitter* m_split = nullptr;
    ServerSidebar* m_sidebar = nullptr;
    QWidget* m_detailColumn = nullptr;
    ServerDetailView* m_detail = nullptr;
    EmptyStateWidget* m_noServer = nullptr;
    MiniDashboard* m_mini = nullptr;
    MicroDashboard* m_micro = nullptr;

    QMenu* m_applicationMenu = nullptr;
    QMenu* m_viewMenu = nullptr;
    std::array<QAction*, viewActionCount> m_viewActions{};
};

} // namespace halvorin::dashboard
