#pragma once

#include <QMenu>
#include <QSystemTrayIcon>

#include <functional>
#include <memory>

namespace halvorin {

// The notification-area icon with its menu, where the desktop has a notification area. Without one the
// application runs until it is asked to quit.
class TrayMenu final {
public:
    // `openDashboard` and `openSettings`, when set, are the menu's "대시보드 열기" and "설정".
    explicit TrayMenu(std::function<void()> openDashboard = {}, std::function<void()> openSettings = {});

    bool isShown() const { return m_icon != nullptr; }

private:
    std::unique_ptr<QMenu> m_menu;
    std::unique_ptr<QSystemTrayIcon> m_icon;
};

} // namespace halvorin
