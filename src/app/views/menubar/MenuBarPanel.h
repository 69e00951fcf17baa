#pragma once

#include "core/UUID.h"
#include "design/RefreshCoalescer.h"

#include <QTimer>
#include <QWidget>

#include <functional>
#include <optional>
#include <unordered_map>

class QLabel;
class QToolButton;
class QVBoxLayout;

namespace halvorin {

class Clock;
class DashboardStore;

namespace menubar {

class MenuServerRow;
class TintedLabel;

// What the panel's action row does; an action left empty is not offered.
struct MenuBarActions {
    std::function<void()> openDashboard;
    std::function<void()> openSettings;
    std::function<void()> quit;
};

// The tray's panel, 320 pixels wide: the hub's status, one row per enabled server (kept by server id), sleep
// prevention, the mobile sync and the ways to the dashboard, the settings and quitting. It only reads the store and
// its coordinator; the refresh button asks the coordinator to poll every server.
class MenuBarPanel final : public QWidget {
    Q_OBJECT

public:
    static constexpr int kWidth = 320;

    MenuBarPanel(DashboardStore& store, const Clock& clock, MenuBarActions actions, QWidget* parent = nullptr);
    ~MenuBarPanel() override;

    // Reads everything anew from the store and the coordinator's published state.
    void refreshNow();

protected:
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void buildHeader();
    void buildStatusLines();
    void buildActionRow();
    void refreshRows();
    void refreshStatusLines();
    void refreshRelativeTimes();

    DashboardStore& m_store;
    const Clock& m_clock;
    MenuBarActions m_actions;
    RefreshCoalescer m_refresh;
    QTimer m_tick;
    QVBoxLayout* m_layout = nullptr;
    QToolButton* m_refreshButton = nullptr;
    QVBoxLayout* m_rowsLayout = nullptr;
    std::unordered_map<UUID, MenuServerRow*> m_rows;
    QLabel* m_noServers = nullptr;
    QWidget* m_hubDot = nullptr;
    TintedLabel* m_hubStatus = nullptr;
    TintedLabel* m_moon = nullptr;
    TintedLabel* m_latestSnapshot = nullptr;
    TintedLabel* m_activeWorkIcon = nullptr;
    TintedLabel* m_activeWorkText = nullptr;
    QWidget* m_activeWork = nullptr;
    TintedLabel* m_storageMessage = nullptr;
    TintedLabel* m_syncIcon = nullptr;
    TintedLabel* m_syncText = nullptr;
    TintedLabel* m_pendingText = nullptr;
    TintedLabel* m_lastSync = nullptr;
    std::optional<double> m_latestSnapshotAt;
    std::optional<double> m_lastSyncAt;
};

} // namespace menubar
} // namespace halvorin
