/*
 * Paints one line of text, elided at the right to the widget's width, in a fixed colour or a tone
 * read from the palette at paint time. Setters that change the size hint (text, font) also call
 * updateGeometry; the others only repaint.
 */
#include "design/TextLine.h"

#include "design/TextStyles.h"

#include <QPainter>

#include <cmath>

namespace halvorin {

TextLine::TextLine(QWidget* parent)
    : QWidget(parent) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

TextLine::TextLine(const QFont& font, TextTone tone, QWidget* parent)
    : TextLine(parent) {
    setFont(font);
    m_tone = tone;
}

void TextLine::setText(const QString& text) {
    // An unchanged text causes no relayout or repaint.
    if (text == m_text) {
        return;
    }
    m_text = text;
    // sizeHint depends on the text's width, so layouts must recompute it.
    updateGeometry();
    update();
}

void TextLine::setTone(TextTone tone) {
    m_tone = tone;
    update();
}

void TextLine::setColor(std::optional<QColor> color) {
    m_color = std::move(color);
    update();
}

void TextLine::setTextFont(const QFont& font) {
    setFont(font);
    updateGeometry();
    update();
}

void TextLine::setAlignment(Qt::Alignment alignment) {
    m_alignment = alignment;
    update();
}

// Uses the same width test as elidedText in paintEvent, so it is false exactly when the drawn text
// is cut.
bool TextLine::isShownWhole() const {
    return fontMetrics().horizontalAdvance(m_text) <= width();
}

QSize TextLine::sizeHint() const {
    const QFontMetrics metrics = fontMetrics();
    // The extra pixel keeps a text exactly as wide as the hint from being elided.
    return {metrics.horizontalAdvance(m_text) + 1, int(TextStyles::lineHeight(font()))};
}

QSize TextLine::minimumSizeHint() const {
    // A zero minimum width lets a layout shrink the line down to only its ellipsis.
    return {0, int(TextStyles::lineHeight(font()))};
}

void TextLine::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QColor color = m_color.value_or(TextStyles::primary(palette()));
    // A fixed colour overrides the tone; otherwise the tone picks the palette shade.
    if (!m_color) {
        if (m_tone == TextTone::secondary) {
            color = TextStyles::secondary(palette());
        } else if (m_tone == TextTone::tertiary) {
            color = TextStyles::tertiary(palette());
        }
    }
    painter.setPen(color);
    const QString shown = fontMetrics().elidedText(m_text, Qt::ElideRight, width());
    painter.drawText(rect(), int(m_alignment) | Qt::TextSingleLine, shown);
}

} // namespace halvorin
