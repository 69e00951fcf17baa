#pragma once

#include <QMenu>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QSystemTrayIcon>

#include <functional>
#include <memory>
#include <string_view>

namespace halvorin {

class DashboardStore;

namespace menubar {
class MenuBarPanel;
}

// The notification-area icon with its menu, where the desktop has a notification area: a left click opens the panel
// as a popup at the icon, and the icon shows the warning triangle while some GPU is at a temperature rule's limit.
// Without a notification area the application runs until it is asked to quit.
class TrayMenu final {
public:
    // `openDashboard` and `openSettings`, when set, are the menu's and the panel's "대시보드 열기" and "설정". Without
    // a store there is no panel, and the icon stays the gauge.
    explicit TrayMenu(DashboardStore* store = nullptr, std::function<void()> openDashboard = {},
                      std::function<void()> openSettings = {});
    ~TrayMenu();

    bool isShown() const { return m_icon != nullptr; }

    // The icon drawn from the tray symbol.
    static QIcon symbolIcon(std::string_view symbol);
    // Where a popup of `size` goes for an icon at `anchor` (a point when the icon's geometry is unknown): under the
    // anchor, or above it when there is no room below, and kept inside `screen`.
    static QPoint popupPosition(const QRect& anchor, const QSize& size, const QRect& screen);

private:
    void updateIcon();
    void showPanel();

    DashboardStore* m_store;
    std::unique_ptr<QMenu> m_menu;
    std::unique_ptr<QSystemTrayIcon> m_icon;
    std::unique_ptr<menubar::MenuBarPanel> m_panel;
    std::string_view m_symbol;
};

} // namespace halvorin
