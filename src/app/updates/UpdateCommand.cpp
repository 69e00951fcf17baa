/*
 * Drives the menu action for a manual update check. The action stays disabled until bind() takes
 * the service from the holder. From then on it follows the service's can-check flag through
 * changed and refresh(), and a trigger goes to the service's updater.
 */
#include "updates/UpdateCommand.h"

#include "updates/UpdateService.h"

#include <QMenu>

namespace halvorin {

UpdateCommand::UpdateCommand(UpdateServiceHolder& holder, QObject* parent)
    : QObject(parent)
    , m_holder(holder)
    , m_action(new QAction(QString::fromUtf8("업데이트 확인…"), this)) {
    m_action->setObjectName("checkForUpdates");
    m_action->setMenuRole(QAction::NoRole);
    m_action->setEnabled(false);
    // Binding first lets a trigger work even if the menu never showed; when the service has no
    // updater, nothing happens.
    connect(m_action, &QAction::triggered, this, [this] {
        bind();
        const UpdateService* service = m_service.data();
        if (Updater* updater = service != nullptr ? service->updaterController() : nullptr) {
            updater->checkForUpdates();
        }
    });
}

void UpdateCommand::addTo(QMenu* menu) {
    menu->addAction(m_action);
    connect(menu, &QMenu::aboutToShow, this, &UpdateCommand::bind);
}

void UpdateCommand::bind() {
    // Binds only while the bound service lives; once it is destroyed the QPointer clears, and the
    // next call takes the holder's service again.
    if (m_service) {
        return;
    }
    m_service = &m_holder.service();
    connect(m_service, &UpdateService::changed, this, &UpdateCommand::refresh);
    refresh();
}

void UpdateCommand::refresh() {
    const UpdateService* service = m_service.data();
    m_action->setEnabled(service != nullptr && service->canCheckForUpdates());
}

} // namespace halvorin
