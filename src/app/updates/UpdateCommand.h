#pragma once

#include <QAction>
#include <QPointer>

class QMenu;

namespace halvorin {

class UpdateService;
class UpdateServiceHolder;

// The application menu's "업데이트 확인…": enabled while the update service can check, and on trigger asks the
// service's updater, when there is one, for a check. The service is made the first time the command needs it: when
// its menu is about to show (for the enabled state) or when it is triggered; until then the action is disabled.
class UpdateCommand final : public QObject {
    Q_OBJECT

public:
    UpdateCommand(UpdateServiceHolder& holder, QObject* parent = nullptr);

    QAction* action() const { return m_action; }
    // Adds the action to `menu` and binds it to the service when the menu is about to show.
    void addTo(QMenu* menu);
    // Makes or takes the service and follows its can-check flag from now on.
    void bind();

private:
    void refresh();

    UpdateServiceHolder& m_holder;
    QAction* m_action;
    QPointer<UpdateService> m_service;
};

} // namespace halvorin
