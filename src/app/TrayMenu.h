#pragma once

#include <QMenu>
#include <QSystemTrayIcon>

#include <functional>
#include <memory>

namespace halvorin {

// The notification-area icon with the quit command, where the desktop has a notification area. Without one the
// application runs until it is asked to quit.
class TrayMenu final {
public:
    // `openDashboard`, when set, is the menu's "대시보드 열기".
    explicit TrayMenu(std::function<void()> openDashboard = {});

    bool isShown() const { return m_icon != nullptr; }

private:
    std::unique_ptr<QMenu> m_menu;
    std::unique_ptr<QSystemTrayIcon> m_icon;
};

} // namespace halvorin
