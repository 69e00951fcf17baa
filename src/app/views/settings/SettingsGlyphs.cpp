/*
 * Draws the settings symbols with QPainter strokes and fills on a 16 × 16 grid and wraps each one
 * in an icon. settingsIcon hands QIcon a GlyphIconEngine that holds only a glyph and a tone. At
 * each paint the engine reads the tone's colour from the application palette, fades it for the
 * disabled mode, and scales the grid into the largest square centred in the requested rect.
 * pixmap() renders through that same paint path onto a transparent pixmap, so both routes give the
 * same image.
 */
#include "views/settings/SettingsGlyphs.h"

#include <QGuiApplication>
#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <cmath>
#include <numbers>

namespace halvorin {
namespace {

// Strokes and fills in a 16 × 16 box.
void drawGlyph(QPainter& painter, SettingsGlyph glyph, QColor color) {
    // Every glyph starts from this round-capped 1.4 pen with no brush, in grid units (1.4 becomes
    // 2.8 px at a 32 px side). Cases that fill set the brush themselves, and paint() saves and
    // restores the painter around this call.
    QPen pen(color, 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    switch (glyph) {
    case SettingsGlyph::gear: {
        // Eight teeth 45° apart, each a radial stroke from the rim at radius 4.5 out to 7. For
        // example, tooth 2 at 90° runs from (8, 12.5) to (8, 15), since y grows downward.
        for (int tooth = 0; tooth < 8; ++tooth) {
            const double angle = tooth * std::numbers::pi / 4;
            painter.drawLine(QPointF(8 + 4.5 * std::cos(angle), 8 + 4.5 * std::sin(angle)),
                             QPointF(8 + 7 * std::cos(angle), 8 + 7 * std::sin(angle)));
        }
        painter.drawEllipse(QPointF(8, 8), 4.5, 4.5);
        painter.drawEllipse(QPointF(8, 8), 1.8, 1.8);
        break;
    }
    case SettingsGlyph::serverRack:
        for (int shelf = 0; shelf < 3; ++shelf) {
            // Three shelves 3.6 tall at a 4.6 pitch: their tops sit at 1.5, 6.1 and 10.7, and the
            // last ends at 14.3.
            painter.drawRoundedRect(QRectF(2, 1.5 + shelf * 4.6, 12, 3.6), 1, 1);
        }
        break;
    case SettingsGlyph::bell:
    // The badged bell shares the outline and only adds the filled dot at the upper right.
    case SettingsGlyph::bellBadge: {
        QPainterPath bell;
        bell.moveTo(3, 12);
        bell.cubicTo(4.5, 10, 4, 3, 8, 3);
        bell.cubicTo(12, 3, 11.5, 10, 13, 12);
        bell.closeSubpath();
        painter.drawPath(bell);
        painter.drawLine(QPointF(7, 14.2), QPointF(9, 14.2));
        if (glyph == SettingsGlyph::bellBadge) {
            painter.setBrush(color);
            painter.drawEllipse(QPointF(13, 3.5), 2, 2);
        }
        break;
    }
    case SettingsGlyph::circleArrows:
        // Arc angles are in sixteenths of a degree, counterclockwise from three o'clock. The two
        // 140° arcs cover 30°–170° and 210°–350°, leaving 40° gaps at left and right, and the two
        // short strokes stand near the arc ends at 30° and 210° as arrow tips.
        painter.drawArc(QRectF(2.5, 2.5, 11, 11), 30 * 16, 140 * 16);
        painter.drawArc(QRectF(2.5, 2.5, 11, 11), 210 * 16, 140 * 16);
        painter.drawLine(QPointF(13.2, 5), QPointF(13.3, 2.2));
        painter.drawLine(QPointF(2.8, 11), QPointF(2.7, 13.8));
        break;
    case SettingsGlyph::plus:
        painter.drawLine(QPointF(8, 2.5), QPointF(8, 13.5));
        painter.drawLine(QPointF(2.5, 8), QPointF(13.5, 8));
        break;
    case SettingsGlyph::network:
        painter.drawEllipse(QPointF(8, 8), 6, 6);
        // A meridian ellipse 2.6 wide inside the radius-6 outline, crossed by the equator line.
        painter.drawEllipse(QPointF(8, 8), 2.6, 6);
        painter.drawLine(QPointF(2, 8), QPointF(14, 8));
        break;
    case SettingsGlyph::trash:
        painter.drawLine(QPointF(2.5, 4), QPointF(13.5, 4));
        painter.drawLine(QPointF(6, 4), QPointF(6.5, 2));
        painter.drawLine(QPointF(10, 4), QPointF(9.5, 2));
        painter.drawRoundedRect(QRectF(4, 4, 8, 10), 1.2, 1.2);
        painter.drawLine(QPointF(6.8, 6.5), QPointF(6.8, 11.5));
        painter.drawLine(QPointF(9.2, 6.5), QPointF(9.2, 11.5));
        break;
    case SettingsGlyph::clipboard:
        painter.drawRoundedRect(QRectF(3, 3, 10, 11.5), 1.5, 1.5);
        // The tab is drawn after the board and filled, so it covers the board's top edge where the
        // two overlap.
        painter.setBrush(color);
        painter.drawRoundedRect(QRectF(5.5, 1.5, 5, 3), 1, 1);
        break;
    case SettingsGlyph::moon: {
        QPainterPath moon;
        moon.addEllipse(QPointF(7.5, 8.5), 5.5, 5.5);
        QPainterPath bite;
        bite.addEllipse(QPointF(10.5, 5.5), 4.5, 4.5);
        painter.setBrush(color);
        // The crescent is the disc minus a second disc offset up and to the right, filled with the
        // colour.
        painter.drawPath(moon.subtracted(bite));
        break;
    }
    case SettingsGlyph::checkmarkCircle:
        painter.setBrush(color);
        painter.drawEllipse(QPointF(8, 8), 6.5, 6.5);
        // The check is white over the filled disc, whatever the palette, unlike the tone-coloured
        // glyphs.
        painter.setPen(QPen(Qt::white, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.drawPolyline(QPolygonF({QPointF(5, 8.2), QPointF(7.2, 10.4), QPointF(11, 5.8)}));
        break;
    case SettingsGlyph::warningTriangle: {
        painter.setBrush(color);
        painter.drawPolygon(QPolygonF({QPointF(8, 1.5), QPointF(15, 14), QPointF(1, 14)}));
        painter.setPen(QPen(Qt::white, 1.6, Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(QPointF(8, 6), QPointF(8, 9.5));
        // With the 1.6 round-capped pen, this single point paints as the exclamation dot.
        painter.drawPoint(QPointF(8, 12));
        break;
    }
    }
}

class GlyphIconEngine final : public QIconEngine {
public:
    GlyphIconEngine(SettingsGlyph glyph, Tone tone)
        : m_glyph(glyph)
        , m_tone(tone) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
        QColor color = toneColor(m_tone, QGuiApplication::palette());
        if (mode == QIcon::Disabled) {
            // The disabled mode keeps the hue and takes 45% of its alpha, so an opaque colour
            // drops to alpha 0.45.
            color.setAlphaF(color.alphaF() * 0.45f);
        }
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        // Fits the grid into the largest centred square. For a 24 × 16 rect, the side is 16, the
        // origin moves 4 right, and the scale is 1.
        const double side = std::min(rect.width(), rect.height());
        painter->translate(rect.x() + (rect.width() - side) / 2, rect.y() + (rect.height() - side) / 2);
        painter->scale(side / 16.0, side / 16.0);
        drawGlyph(*painter, m_glyph, color);
        painter->restore();
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        QPixmap pixmap(size);
        // A new QPixmap's contents are undefined, so it is cleared to transparent before the glyph
        // is drawn.
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        paint(&painter, QRect(QPoint(0, 0), size), mode, state);
        return pixmap;
    }

    // The clone carries only the glyph and the tone; the colour is still read anew at each paint.
    QIconEngine* clone() const override { return new GlyphIconEngine(m_glyph, m_tone); }

private:
    SettingsGlyph m_glyph;
    Tone m_tone;
};

} // namespace

QIcon settingsIcon(SettingsGlyph glyph, Tone tone) {
    // QIcon takes ownership of the engine and deletes it with the last copy of the icon.
    return QIcon(new GlyphIconEngine(glyph, tone));
}

} // namespace halvorin
