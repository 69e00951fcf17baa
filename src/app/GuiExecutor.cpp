/*
 * Posts work to the Qt application object as a queued invocation, so it runs later on that
 * object's thread.
 */
#include "GuiExecutor.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace halvorin {

void GuiExecutor::post(std::function<void()> work) {
    QCoreApplication* application = QCoreApplication::instance();
    if (application == nullptr || !work) {
        return;
    }
    QMetaObject::invokeMethod(application, std::move(work), Qt::QueuedConnection);
}

} // namespace halvorin
