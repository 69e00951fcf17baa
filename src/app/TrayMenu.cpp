/*
 * Puts an icon in the desktop's notification area with a context menu and, when a store is given,
 * a popup panel that a left click toggles at the icon. The constructor builds the menu, the icon
 * and the panel. The store's changed signal drives updateIcon, which redraws only when the symbol
 * changes. showPanel measures the panel and places it through popupPosition, against the screen
 * under the icon.
 */
#include "TrayMenu.h"

#include "DashboardStore.h"
#include "design/AppPalette.h"
#include "design/Icons.h"
#include "platform/Clock.h"
#include "views/menubar/MenuBarPanel.h"
#include "views/menubar/MenuBarRules.h"

#include <QApplication>
#include <QCursor>
#include <QScreen>

#include <algorithm>

namespace halvorin {

TrayMenu::TrayMenu(DashboardStore* store, std::function<void()> openDashboard, std::function<void()> openSettings)
    : m_store(store) {
    // Without a notification area nothing is built, so m_icon stays null and isShown reports
    // false.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        return;
    }
    // Keeps the application running after its last window closes, since the icon stays as the way
    // back to it.
    QApplication::setQuitOnLastWindowClosed(false);
    m_menu = std::make_unique<QMenu>();
    if (openDashboard) {
        QObject::connect(m_menu->addAction("대시보드 열기"), &QAction::triggered, openDashboard);
    }
    if (openSettings) {
        QObject::connect(m_menu->addAction("설정"), &QAction::triggered, openSettings);
    }
    QObject::connect(m_menu->addAction("종료"), &QAction::triggered, [] { QApplication::quit(); });
    m_icon = std::make_unique<QSystemTrayIcon>();
    m_icon->setToolTip("Halvorin");
    m_icon->setContextMenu(m_menu.get());
    if (m_store != nullptr) {
        // Each action closes the panel first: the popup would otherwise sit over the window it opened.
        const auto closing = [this](std::function<void()> action) -> std::function<void()> {
            if (!action) {
                return {};
            }
            return [this, action = std::move(action)] {
                m_panel->hide();
                action();
            };
        };
        m_panel = std::make_unique<menubar::MenuBarPanel>(
            *m_store, SystemClock::shared(), menubar::MenuBarActions{closing(openDashboard), closing(openSettings), [] {
                                                                         QApplication::quit();
                                                                     }});
        // As a Qt popup the panel closes on a click outside it.
        m_panel->setWindowFlags(Qt::Popup);
        QObject::connect(m_icon.get(), &QSystemTrayIcon::activated, m_panel.get(),
                         [this](QSystemTrayIcon::ActivationReason reason) {
                             // Only a plain click (Trigger) opens the panel; the context menu is
                             // left to QSystemTrayIcon.
                             if (reason == QSystemTrayIcon::Trigger) {
                                 showPanel();
                             }
                         });
        QObject::connect(m_store, &DashboardStore::changed, m_icon.get(), [this] { updateIcon(); });
    }
    // Runs with or without a store, so the icon has a symbol before it is shown.
    updateIcon();
    m_icon->show();
}

TrayMenu::~TrayMenu() = default;

QIcon TrayMenu::symbolIcon(std::string_view symbol) {
    // The warning symbol is drawn in amber; every other symbol takes the palette's window-text
    // colour.
    const QColor color = symbol == menubar::kWarningSymbol ? AppPalette::amber.qColor()
                                                           : QApplication::palette().color(QPalette::WindowText);
    return QIcon(Icons::pixmap(symbol, color, 64));
}

QPoint TrayMenu::popupPosition(const QRect& anchor, const QSize& size, const QRect& screen) {
    int y = anchor.bottom() + 1;
    // Example: anchor rows 1040–1059, a 300×200 popup, screen 0–1079 high: below would end at
    // 1260, past 1080, and 840 fits above, so y = 840.
    if (y + size.height() > screen.bottom() + 1 && anchor.top() - size.height() >= screen.top()) {
        y = anchor.top() - size.height();
    }
    // The std::max keeps clamp's bounds ordered when the popup is wider or taller than the screen;
    // it then sits at the screen's left or top.
    const int x = std::clamp(anchor.left(), screen.left(), std::max(screen.left(), screen.right() + 1 - size.width()));
    y = std::clamp(y, screen.top(), std::max(screen.top(), screen.bottom() + 1 - size.height()));
    return {x, y};
}

void TrayMenu::updateIcon() {
    const std::string_view symbol = m_store != nullptr
                                        ? menubar::menuBarSymbol(m_store->servers(), *m_store->monitoring().state())
                                        : menubar::kGaugeSymbol;
    // Each store change lands here, so the icon is rebuilt only when the symbol actually differs.
    if (symbol != m_symbol) {
        m_symbol = symbol;
        m_icon->setIcon(symbolIcon(symbol));
    }
}

void TrayMenu::showPanel() {
    // A second click on the icon hides the open panel.
    if (m_panel->isVisible()) {
        m_panel->hide();
        return;
    }
    // Refreshed and resized before measuring, so the placement uses the size of the current
    // contents.
    m_panel->refreshNow();
    m_panel->adjustSize();
    QRect anchor = m_icon->geometry();
    // An empty icon geometry means its place is unknown; a 1×1 rectangle at the cursor stands in.
    if (anchor.isEmpty()) {
        anchor = QRect(QCursor::pos(), QSize(1, 1));
    }
    const QScreen* screen = QGuiApplication::screenAt(anchor.center());
    if (screen == nullptr) {
        screen = QGuiApplication::primaryScreen();
    }
    m_panel->move(popupPosition(anchor, m_panel->size(), screen->availableGeometry()));
    m_panel->show();
}

} // namespace halvorin
