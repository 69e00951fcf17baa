#include "TrayMenu.h"

#include "design/AppPalette.h"

#include <QApplication>
#include <QPainter>
#include <QPixmap>

namespace halvorin {
namespace {

QIcon markIcon() {
    QPixmap pixmap(64, 64);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(AppPalette::teal.qColor());
    painter.drawEllipse(QRectF(8, 8, 48, 48));
    return QIcon(pixmap);
}

} // namespace

TrayMenu::TrayMenu(std::function<void()> openDashboard, std::function<void()> openSettings) {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        return;
    }
    QApplication::setQuitOnLastWindowClosed(false);
    m_menu = std::make_unique<QMenu>();
    if (openDashboard) {
        QObject::connect(m_menu->addAction("대시보드 열기"), &QAction::triggered, openDashboard);
    }
    if (openSettings) {
        QObject::connect(m_menu->addAction("설정"), &QAction::triggered, openSettings);
    }
    QObject::connect(m_menu->addAction("종료"), &QAction::triggered, [] { QApplication::quit(); });
    m_icon = std::make_unique<QSystemTrayIcon>(markIcon());
    m_icon->setToolTip("Halvorin");
    m_icon->setContextMenu(m_menu.get());
    m_icon->show();
}

} // namespace halvorin
