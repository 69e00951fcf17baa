/*
 * Builds the settings window around a document-mode tab widget holding the general, servers and
 * alerts tabs, each given the shared store, with an updates tab that can be appended later. The
 * opener keeps at most one window alive. It creates the window with delete-on-close and tracks it
 * through a QPointer, so after a close the pointer empties and the next open builds a new window.
 */
#include "views/settings/SettingsWindow.h"

#include "design/TabBarFocusRing.h"
#include "views/settings/AlertsTab.h"
#include "views/settings/ServersTab.h"
#include "views/settings/SettingsGlyphs.h"

#include <QKeyEvent>
#include <QShortcut>
#include <QTabWidget>
#include <QVBoxLayout>

namespace halvorin {

// The tabs are created without a parent; addTab reparents each one to the tab widget.
SettingsWindow::SettingsWindow(DashboardStore& store, ConfirmDataDeletion confirm, const Clock& clock, QWidget* parent)
    : QWidget(parent, Qt::Window)
    , m_tabs(new QTabWidget(this))
    , m_general(new GeneralTab(store, std::move(confirm)))
    , m_servers(new ServersTab(store))
    , m_alerts(new AlertsTab(store, clock)) {
    setObjectName("settings");
    setWindowTitle(QStringLiteral("설정"));
    setFixedSize(kWidth, kHeight);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    m_tabs->setObjectName("settingsTabs");
    m_tabs->setDocumentMode(true);
    useClearTabBarFocusRing(*m_tabs->tabBar());
    // The general, servers and alerts tabs are added here, and setUpdatesTab only ever appends, so
    // the updates tab stays last.
    m_tabs->addTab(m_general, settingsIcon(SettingsGlyph::gear, Tone::primary), QStringLiteral("일반"));
    m_tabs->addTab(m_servers, settingsIcon(SettingsGlyph::serverRack, Tone::primary), QStringLiteral("서버"));
    m_tabs->addTab(m_alerts, settingsIcon(SettingsGlyph::bell, Tone::primary), QStringLiteral("알림"));
    layout->addWidget(m_tabs);
    auto* closeShortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_W), this);
    closeShortcut->setObjectName("closeSettingsShortcut");
    // The shortcut's default context is the window, so it fires from any focused child.
    connect(closeShortcut, &QShortcut::activated, this, &QWidget::close);
}

void SettingsWindow::keyPressEvent(QKeyEvent* event) {
    // Reached only when no control of the window took the key, as a dialog's Esc is.
    if (event->matches(QKeySequence::Cancel)) {
        event->accept();
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

void SettingsWindow::setUpdatesTab(QWidget* tab) {
    // The earlier updates tab is taken out before its replacement is appended. deleteLater defers
    // its destruction to the event loop, and the QPointer empties once it goes.
    if (m_updates) {
        m_tabs->removeTab(m_tabs->indexOf(m_updates));
        m_updates->deleteLater();
    }
    m_updates = tab;
    m_tabs->addTab(tab, settingsIcon(SettingsGlyph::circleArrows, Tone::primary), QStringLiteral("업데이트"));
}

SettingsWindowOpener::~SettingsWindowOpener() {
    // Deletes a window still open; after a close data() is null, and deleting null does nothing.
    delete m_window.data();
}

SettingsWindow* SettingsWindowOpener::open() {
    if (!m_window) {
        // The window has no parent, so it is a top-level window tracked only by the QPointer.
        m_window = new SettingsWindow(m_store);
        m_window->setAttribute(Qt::WA_DeleteOnClose);
        if (m_makeUpdatesTab) {
            // The factory runs for each new window, because the previous updates tab was destroyed
            // with the previous window.
            m_window->setUpdatesTab(m_makeUpdatesTab());
        }
    }
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
    return m_window;
}

} // namespace halvorin
