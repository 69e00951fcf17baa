/*
 * Builds the offer window: a fixed-width dialog with a bold title, the summary line, read-only
 * notes and three buttons. Every way of closing it becomes exactly one chosen signal. Buttons go
 * through choose(), which answers and then ends the dialog. Any other ending reaches the done
 * override, which answers later. m_answered lets only the first answer be emitted.
 */
#include "updates/UpdateOfferDialog.h"

#include "updates/UpdatePrompts.h"
#include "updates/UpdateTexts.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace halvorin {

namespace {

QPushButton* button(const char* text, const char* name, QWidget* parent) {
    auto* made = new QPushButton(QString::fromUtf8(text), parent);
    made->setObjectName(name);
    // With autoDefault off on every button, Enter presses only download, which is made the default
    // below.
    made->setAutoDefault(false);
    return made;
}

} // namespace

UpdateOfferDialog::UpdateOfferDialog(const UpdateItem& item, const QString& runningLabel, QWidget* parent)
    : QDialog(parent) {
    setObjectName("updateOffer");
    setWindowTitle(QString::fromUtf8(UpdateText::windowTitle));
    setFixedWidth(480);

    auto* title = new QLabel(QString::fromUtf8(UpdateText::offerTitle), this);
    title->setObjectName("offerTitle");
    QFont titleFont = title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.25);
    titleFont.setBold(true);
    title->setFont(titleFont);

    auto* summary = new QLabel(summaryText(item, runningLabel), this);
    summary->setObjectName("offerSummary");
    // The summary is plain text because the version and build in it come from the feed.
    summary->setTextFormat(Qt::PlainText);
    summary->setWordWrap(true);

    auto* notesTitle = new QLabel(QString::fromUtf8(UpdateText::notes), this);
    auto* notes = new QPlainTextEdit(this);
    notes->setObjectName("offerNotes");
    notes->setReadOnly(true);
    notes->setPlainText(QString::fromStdString(item.notes));
    notes->setMinimumHeight(160);

    auto* skip = button(UpdateText::skip, "skipButton", this);
    auto* later = button(UpdateText::later, "laterButton", this);
    auto* download = button(UpdateText::download, "downloadButton", this);
    download->setDefault(true);
    connect(skip, &QPushButton::clicked, this, [this] { choose(UpdateChoice::skip); });
    connect(later, &QPushButton::clicked, this, [this] { choose(UpdateChoice::later); });
    connect(download, &QPushButton::clicked, this, [this] { choose(UpdateChoice::download); });

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(skip);
    buttons->addStretch(1);
    buttons->addWidget(later);
    buttons->addWidget(download);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 16);
    layout->setSpacing(8);
    layout->addWidget(title);
    layout->addWidget(summary);
    layout->addSpacing(6);
    layout->addWidget(notesTitle);
    // Stretch factor 1 gives the notes any extra height the window gets.
    layout->addWidget(notes, 1);
    layout->addSpacing(6);
    layout->addLayout(buttons);
}

QString UpdateOfferDialog::summaryText(const UpdateItem& item, const QString& runningLabel) {
    QString text = QString("Halvorin %1 (%2)을(를) 받을 수 있습니다. 현재 버전은 %3입니다.")
                       .arg(QString::fromStdString(item.version), QString::fromStdString(item.build), runningLabel);
    // An unreadable date drops the publication line rather than showing a wrong day; the day is
    // taken in UTC, so it can differ from the local calendar day.
    const QDateTime published = QDateTime::fromString(QString::fromStdString(item.published), Qt::ISODate);
    if (published.isValid()) {
        text += QString("\n게시일: %1").arg(published.toUTC().date().toString("yyyy년 M월 d일"));
    }
    return text;
}

void UpdateOfferDialog::choose(UpdateChoice choice) {
    if (!m_answered) {
        m_answered = true;
        emit chosen(choice);
    }
    // Calls the base done directly, bypassing the override below, so no second "later" answer
    // follows; download ends as Accepted and the other choices as Rejected.
    QDialog::done(choice == UpdateChoice::download ? Accepted : Rejected);
}

void UpdateOfferDialog::done(int result) {
    // Escape, the close button or any other ending without a button lands here and is answered as
    // later.
    if (!m_answered) {
        m_answered = true;
        emit chosen(UpdateChoice::later);
    }
    QDialog::done(result);
}

} // namespace halvorin
