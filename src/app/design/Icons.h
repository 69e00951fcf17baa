#pragma once

#include <QColor>
#include <QPixmap>
#include <QRectF>

#include <string_view>

class QPainter;

namespace halvorin {

// Our own SVG icons (resources/icons), looked up by the design's symbol name and recoloured at paint time.
struct Icons {
    Icons() = delete;

    // The resource path of a symbol, or empty when the table has none.
    static QString resourcePath(std::string_view symbol);
    // The symbol filled with `color`, `pixels` wide and high at the device pixel ratio; a null pixmap for an unknown
    // symbol.
    static QPixmap pixmap(std::string_view symbol, const QColor& color, int pixels, double devicePixelRatio = 1);
    static void paint(QPainter& painter, const QRectF& rect, std::string_view symbol, const QColor& color);
};

} // namespace halvorin
