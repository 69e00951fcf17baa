#pragma once

#include <QMenu>
#include <QSystemTrayIcon>

#include <memory>

namespace halvorin {

// The notification-area icon with the quit command, where the desktop has a notification area. Without one the
// application runs until it is asked to quit.
class TrayMenu final {
public:
    TrayMenu();

    bool isShown() const { return m_icon != nullptr; }

private:
    std::unique_ptr<QMenu> m_menu;
    std::unique_ptr<QSystemTrayIcon> m_icon;
};

} // namespace halvorin
