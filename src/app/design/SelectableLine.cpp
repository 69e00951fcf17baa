#include "design/SelectableLine.h"

#include "design/TextStyles.h"

#include <QEvent>
#include <QPainter>

namespace halvorin {
namespace {

// A frameless line edit keeps this much room before its text; the text starts at the widget's edge instead, where a
// TextLine puts it.
constexpr int kLineEditMargin = 2;

} // namespace

SelectableLine::SelectableLine(const QFont& font, TextTone tone, QWidget* parent)
    : QLineEdit(parent)
    , m_tone(tone) {
    setFont(font);
    setReadOnly(true);
    setFrame(false);
    setTextMargins(-kLineEditMargin, 0, 0, 0);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setFixedHeight(int(TextStyles::lineHeight(font)));
    applyTone();
}

void SelectableLine::setText(const QString& text) {
    if (text != QLineEdit::text()) {
        QLineEdit::setText(text);
    }
}

QSize SelectableLine::sizeHint() const {
    return {fontMetrics().horizontalAdvance(text()) + 1, int(TextStyles::lineHeight(font()))};
}

QSize SelectableLine::minimumSizeHint() const {
    return {0, int(TextStyles::lineHeight(font()))};
}

void SelectableLine::changeEvent(QEvent* event) {
    QLineEdit::changeEvent(event);
    if (event->type() == QEvent::PaletteChange && !m_applyingTone) {
        applyTone();
    }
}

// The tone is a share of the window text colour, read anew whenever the palette changes.
void SelectableLine::applyTone() {
    m_applyingTone = true;
    QPalette colors = palette();
    QColor color = TextStyles::primary(colors);
    if (m_tone == TextTone::secondary) {
        color = TextStyles::secondary(colors);
    } else if (m_tone == TextTone::tertiary) {
        color = TextStyles::tertiary(colors);
    }
    colors.setColor(QPalette::Text, color);
    colors.setColor(QPalette::Base, Qt::transparent);
    setPalette(colors);
    m_applyingTone = false;
}

void SelectableLine::paintEvent(QPaintEvent* event) {
    if (hasFocus() || hasSelectedText() || fontMetrics().horizontalAdvance(text()) <= width()) {
        QLineEdit::paintEvent(event);
        return;
    }
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::Text));
    painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                     fontMetrics().elidedText(text(), Qt::ElideRight, width()));
}

} // namespace halvorin
