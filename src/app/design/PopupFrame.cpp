/*
 * A frameless popup window tied to an anchor widget. It sizes itself to its content and is placed
 * below the anchor, or above when below lacks room. It closes when the anchor is destroyed and
 * emits closed whenever hidden. popupPlacement does the positioning on plain rectangles: centred
 * horizontally on the anchor and clamped to the available area.
 */
#include "design/PopupFrame.h"

#include "design/TextStyles.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>

namespace halvorin {

QPoint popupPlacement(const QRect& anchor, const QSize& size, const QRect& available, int gap) {
    // Centred on the anchor, then clamped, where right() + 1 is the exclusive right edge. The left
    // clamp applies last, so a popup wider than the area aligns with the area's left edge.
    int x = anchor.left() + (anchor.width() - size.width()) / 2;
    x = std::max(available.left(), std::min(x, available.right() + 1 - size.width()));
    // The room from just under the anchor plus the gap to the area's exclusive bottom edge.
    const int roomBelow = available.bottom() + 1 - (anchor.bottom() + 1 + gap);
    const int roomAbove = anchor.top() - gap - available.top();
    int y = 0;
    if (size.height() <= roomBelow) {
        y = anchor.bottom() + 1 + gap;
    } else if (size.height() <= roomAbove) {
        y = anchor.top() - gap - size.height();
    } else if (roomBelow >= roomAbove) {
        y = std::max(available.top(), available.bottom() + 1 - size.height());
    } else {
        y = available.top();
    }
    return {x, y};
}

PopupFrame::PopupFrame(QWidget* anchor)
    : QFrame(anchor ? anchor->window() : nullptr, Qt::Popup | Qt::FramelessWindowHint)
    , m_anchor(anchor) {
    setObjectName("popupFrame");
    // Closing also deletes the frame.
    setAttribute(Qt::WA_DeleteOnClose);
    // Translucent, so the corners outside paintEvent's rounded rectangle stay see-through.
    setAttribute(Qt::WA_TranslucentBackground);
    auto* layout = new QVBoxLayout(this);
    // A 1 px margin keeps the content inside the 1 px outline paintEvent draws.
    layout->setContentsMargins(1, 1, 1, 1);
    if (anchor) {
        connect(anchor, &QObject::destroyed, this, &QWidget::close);
    }
}

void PopupFrame::setContent(QWidget* content) {
    if (m_content) {
        // deleteLater rather than delete, so the old content may be the caller. It stays in the
        // layout until the event loop deletes it.
        m_content->deleteLater();
    }
    m_content = content;
    layout()->addWidget(content);
}

QRect PopupFrame::anchorGlobalRect() const {
    const QWidget* anchor = m_anchor.data();
    // With no anchor the rectangle is empty and contains no point, so a press is never kept as one
    // on the anchor.
    if (anchor == nullptr) {
        return {};
    }
    return QRect(anchor->mapToGlobal(QPoint(0, 0)), anchor->size());
}

void PopupFrame::reposition() {
    // adjustSize first, so size() reflects the current content when the position is computed.
    adjustSize();
    const QRect anchorRect = anchorGlobalRect();
    const QWidget* anchor = m_anchor.data();
    QScreen* screen = anchor != nullptr ? anchor->screen() : this->screen();
    // Without any screen, a 1920 × 1080 area at the origin is assumed.
    const QRect available = screen ? screen->availableGeometry() : QRect(0, 0, 1920, 1080);
    move(popupPlacement(anchorRect, size(), available));
}

void PopupFrame::showAtAnchor() {
    reposition();
    show();
}

void PopupFrame::mousePressEvent(QMouseEvent* event) {
    const QPoint global = event->globalPosition().toPoint();
    // A press outside a popup is delivered to the popup, and the base handler closes it. Accepting
    // a press that lands on the anchor skips that.
    if (!rect().contains(event->position().toPoint()) && anchorGlobalRect().contains(global)) {
        event->accept(); // a press on the anchor keeps the popup open
        return;
    }
    QFrame::mousePressEvent(event);
}

void PopupFrame::hideEvent(QHideEvent* event) {
    QFrame::hideEvent(event);
    // Emitted on every hide, including a close from a press outside, before WA_DeleteOnClose
    // deletes the frame.
    emit closed();
}

void PopupFrame::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // Inset by half a pixel so the 1 px outline falls on whole pixels, with 10 px corner radii.
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    painter.fillPath(path, palette().color(QPalette::Base));
    painter.setPen(QPen(TextStyles::quaternary(palette()), 1));
    painter.drawPath(path);
}

} // namespace halvorin
