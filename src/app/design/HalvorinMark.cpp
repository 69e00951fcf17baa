/*
 * Paints the logo into a square. A symbol icon is rendered black, recoloured through a
 * teal-to-blue gradient using it as a mask, and centred at 64% of the side. A teal dot is offset
 * towards the upper right. The widget draws this over its whole fixed square.
 */
#include "design/HalvorinMark.h"

#include "design/AppPalette.h"
#include "design/Icons.h"

#include <QLinearGradient>
#include <QPainter>

#include <cmath>

namespace halvorin {

HalvorinMark::HalvorinMark(double size, QWidget* parent)
    : QWidget(parent) {
    // Rounded up, so a size of 28.5 gives a 29 px square.
    const int side = int(std::ceil(size));
    setFixedSize(side, side);
}

void HalvorinMark::paint(QPainter& painter, const QRectF& square) {
    const double side = square.width();
    const double glyph = 0.64 * side;
    const QRectF glyphRect(square.center().x() - glyph / 2, square.center().y() - glyph / 2, glyph, glyph);
    // The glyph as a mask, filled with the gradient.
    const double ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    // Rendered at the painter's device pixel ratio so it stays sharp on high-density screens. The
    // colour is always black, so Icons::pixmap keeps one cache entry per size.
    QImage image(Icons::pixmap("waveform.path.ecg", Qt::black, int(std::lround(glyph)), ratio).toImage());
    if (!image.isNull()) {
        QPainter mask(&image);
        // SourceIn keeps the icon's alpha and replaces its colour with the gradient, so only the
        // glyph's shape gets filled.
        mask.setCompositionMode(QPainter::CompositionMode_SourceIn);
        QLinearGradient gradient(0, 0, image.width(), image.height());
        gradient.setColorAt(0, AppPalette::teal.qColor());
        gradient.setColorAt(1, AppPalette::blue.qColor());
        mask.fillRect(image.rect(), gradient);
        mask.end();
        // Set after painting so the image's logical size is its pixel size over the ratio,
        // matching glyphRect.
        image.setDevicePixelRatio(ratio);
        painter.drawImage(glyphRect.topLeft(), image);
    }
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(AppPalette::teal.qColor());
    const double radius = 0.05 * side;
    // Uses the square's width as its side. On a 100 px square the dot has radius 5 and sits 31 px
    // right of the centre and 25 px above it.
    painter.drawEllipse(square.center() + QPointF(0.31 * side, -0.25 * side), radius, radius);
    painter.restore();
}

void HalvorinMark::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paint(painter, QRectF(rect()));
}

} // namespace halvorin
