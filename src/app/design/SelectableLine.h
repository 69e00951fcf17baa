#pragma once

#include "design/TextLine.h"

#include <QLineEdit>

namespace halvorin {

// One line of plain text in a tone of the palette that the user can select and copy, with the pointer or, once it
// has focus, the keyboard. At rest a text wider than the line is cut with an ellipsis like a TextLine; while it has
// focus or a selection the whole text scrolls with the selection.
class SelectableLine final : public QLineEdit {
    Q_OBJECT

public:
    SelectableLine(const QFont& font, TextTone tone, QWidget* parent = nullptr);

    // Shows `text`. A line is refreshed at every published state, and QLineEdit::setText drops the selection and
    // moves the cursor even when the text is the same; so an unchanged text leaves both as the user left them.
    void setText(const QString& text);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void applyTone();

    TextTone m_tone;
    bool m_applyingTone = false;
};

} // namespace halvorin
