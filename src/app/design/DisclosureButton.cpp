/*
 * Draws a frameless checkable control as a chevron icon followed by optional text. It sizes itself
 * from a padded chevron box plus the text's advance.
 */
#include "design/DisclosureButton.h"

#include "design/Icons.h"
#include "design/TextStyles.h"

#include <QPainter>

namespace halvorin {
namespace {

constexpr int kChevron = 10;
constexpr int kGap = 4;

} // namespace

DisclosureButton::DisclosureButton(const QString& title, QWidget* parent)
    : QAbstractButton(parent) {
    setText(title);
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
    // Fixed both ways, so layouts give it exactly its sizeHint.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize DisclosureButton::sizeHint() const {
    const QFontMetrics metrics = fontMetrics();
    const int textWidth = text().isEmpty() ? 0 : kGap + metrics.horizontalAdvance(text());
    // The chevron box is 10 px with 2 px padding on each side. A title 60 px wide gives 10 + 4 + 4
    // + 60 = 78 px.
    return {kChevron + 4 + textWidth, std::max(kChevron + 4, int(TextStyles::lineHeight(font())))};
}

void DisclosureButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QColor color = TextStyles::tertiary(palette());
    // The chevron starts 2 px in and is centred vertically. Its right edge at 12 plus the 4 px gap
    // puts the text at x = 16.
    const QRectF chevron(2, (height() - kChevron) / 2.0, kChevron, kChevron);
    Icons::paint(painter, chevron, isChecked() ? "chevron.down" : "chevron.right", color);
    if (!text().isEmpty()) {
        painter.setPen(color);
        painter.drawText(QRectF(chevron.right() + kGap, 0, width() - chevron.right() - kGap, height()),
                         Qt::AlignLeft | Qt::AlignVCenter, text());
    }
}

} // namespace halvorin
