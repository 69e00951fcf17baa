#pragma once

#include <QDialog>

namespace halvorin {

// Declared in updates/UpdatePrompts.h and updates/UpdateFeed.h, which moc cannot read.
enum class UpdateChoice;
struct UpdateItem;

// The offer of a new version with its notes, shown as plain text, and the three answers. Closing the window answers
// "later". chosen() is emitted exactly once.
class UpdateOfferDialog final : public QDialog {
    Q_OBJECT

public:
    UpdateOfferDialog(const UpdateItem& item, const QString& runningLabel, QWidget* parent = nullptr);

    // The line under the title: the offered and the running version, and the publication day when the feed's date
    // can be read.
    static QString summaryText(const UpdateItem& item, const QString& runningLabel);

signals:
    void chosen(halvorin::UpdateChoice choice);

protected:
    void done(int result) override;

private:
    void choose(UpdateChoice choice);

    bool m_answered = false;
};

} // namespace halvorin
