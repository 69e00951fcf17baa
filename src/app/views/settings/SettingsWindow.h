#pragma once

#include "platform/Clock.h"
#include "views/settings/GeneralTab.h"

#include <QPointer>
#include <QWidget>

#include <functional>

class QTabWidget;

namespace halvorin {

class AlertsTab;
class DashboardStore;
class ServersTab;

// The settings window: a fixed 620 × 520 window with the general, servers, alerts and updates tabs. It keeps no
// copy of any setting; each tab reads the store and writes it on the user's actions. Esc and Ctrl+W close it, as
// they close a settings window elsewhere on the desktop; Esc only when the focused control leaves the key unused
// (an open picker list or completion list takes it first).
class SettingsWindow final : public QWidget {
    Q_OBJECT

public:
    static constexpr int kWidth = 620;
    static constexpr int kHeight = 520;

    SettingsWindow(DashboardStore& store, ConfirmDataDeletion confirm = confirmDataDeletionWithMessageBox,
                   const Clock& clock = SystemClock::shared(), QWidget* parent = nullptr);

    // Puts the updates tab in its place, the last; a second call replaces the first tab given.
    void setUpdatesTab(QWidget* tab);

    QTabWidget* tabs() const { return m_tabs; }
    GeneralTab* generalTab() const { return m_general; }
    ServersTab* serversTab() const { return m_servers; }
    AlertsTab* alertsTab() const { return m_alerts; }

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    QTabWidget* m_tabs;
    GeneralTab* m_general;
    ServersTab* m_servers;
    AlertsTab* m_alerts;
    QPointer<QWidget> m_updates;
};

// Opens the one settings window: creates it on first use or after it was closed, and otherwise shows, raises and
// activates the one that exists. A closed window is destroyed, so the next one starts afresh.
class SettingsWindowOpener final {
public:
    // `makeUpdatesTab`, when given, builds the updates tab of each new window.
    explicit SettingsWindowOpener(DashboardStore& store, std::function<QWidget*()> makeUpdatesTab = {})
        : m_store(store)
        , m_makeUpdatesTab(std::move(makeUpdatesTab)) {}
    ~SettingsWindowOpener();

    SettingsWindow* open();
    SettingsWindow* window() const { return m_window; }

private:
    DashboardStore& m_store;
    std::function<QWidget*()> m_makeUpdatesTab;
    QPointer<SettingsWindow> m_window;
};

} // namespace halvorin
