/*
 * Implements the updater's prompts with windows that delete themselves when closed. The three
 * notices share showMessage, which builds a plain-text message box with a single OK button. The
 * offer wraps UpdateOfferDialog and passes its chosen signal on to the caller's reply.
 */
#include "updates/UpdateDialogs.h"

#include "updates/UpdateOfferDialog.h"
#include "updates/UpdateTexts.h"

#include <QAbstractButton>
#include <QLabel>
#include <QMessageBox>

namespace halvorin {

namespace {

void showMessage(QMessageBox::Icon icon, const UpdateMessage& message, const char* name) {
    // The box has no parent, so it is a window of its own, and open() returns at once, leaving the
    // event loop running.
    auto* box = new QMessageBox(icon, QString::fromUtf8(UpdateText::windowTitle), message.title);
    box->setObjectName(name);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setTextFormat(Qt::PlainText);
    box->setInformativeText(message.detail);
    // The detail may carry a version or a path from outside; it is never read as markup.
    if (auto* detail = box->findChild<QLabel*>("qt_msgbox_informativelabel")) {
        detail->setTextFormat(Qt::PlainText);
    }
    box->setTextInteractionFlags(Qt::TextSelectableByMouse);
    box->setStandardButtons(QMessageBox::Ok);
    box->button(QMessageBox::Ok)->setText(QString::fromUtf8(UpdateText::ok));
    box->open();
}

} // namespace

void UpdateDialogs::offer(const UpdateItem& item, const std::string& runningLabel,
                          std::function<void(UpdateChoice)> reply) {
    auto* dialog = new UpdateOfferDialog(item, QString::fromStdString(runningLabel));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // The dialog is the connection's context, so the reply goes away with the dialog; because
    // chosen is emitted once, the reply runs at most once.
    QObject::connect(dialog, &UpdateOfferDialog::chosen, dialog, std::move(reply));
    dialog->show();
    // raise and activateWindow bring the offer in front of other windows and give it focus.
    dialog->raise();
    dialog->activateWindow();
}

void UpdateDialogs::showUpToDate(const std::string& runningLabel) {
    showMessage(QMessageBox::Information, upToDateMessage(QString::fromStdString(runningLabel)), "updateUpToDate");
}

void UpdateDialogs::showFailure(const UpdateFailure& failure) {
    showMessage(QMessageBox::Warning, updateFailureMessage(failure), "updateFailure");
}

void UpdateDialogs::showDownloaded(const UpdateItem& item, const std::filesystem::path& package) {
    showMessage(QMessageBox::Information, downloadedMessage(item, QString::fromStdString(package.string())),
                "updateDownloaded");
}

} // namespace halvorin
