/*
 * Maps design symbol names to SVG resource files through a fixed table. pixmap renders a symbol at
 * a device-pixel size, recolours it to one colour and caches the result. paint derives the request
 * from the target rectangle and the painter's device, then centres the pixmap it gets back.
 */
#include "design/Icons.h"

#include <QHash>
#include <QPainter>
#include <QSvgRenderer>

#include <array>
#include <cmath>
#include <utility>

namespace halvorin {
namespace {

// Looked up linearly by exact name. Two names may share a file, as "bolt" and "bolt.fill" do, and
// a name absent here gets no icon.
constexpr std::array<std::pair<std::string_view, const char*>, 37> kSymbols{{
    {"server.rack", "server-rack"},
    {"gauge.with.dots.needle.67percent", "gauge"},
    {"memorychip", "memorychip"},
    {"thermometer.medium", "thermometer"},
    {"terminal", "terminal"},
    {"moon.stars", "moon-stars"},
    {"folder", "folder"},
    {"moon.fill", "moon-fill"},
    {"bolt.fill", "bolt-fill"},
    {"burst.fill", "burst-fill"},
    {"bolt.horizontal.circle", "bolt-horizontal-circle"},
    {"magnifyingglass", "magnifyingglass"},
    {"checkmark.circle", "checkmark-circle"},
    {"checkmark.circle.fill", "checkmark-circle-fill"},
    {"xmark.circle.fill", "xmark-circle-fill"},
    {"pause.circle.fill", "pause-circle-fill"},
    {"stop.circle", "stop-circle"},
    {"waveform.path.ecg", "waveform-ecg"},
    {"number", "number"},
    {"clock", "clock"},
    {"chevron.right", "chevron-right"},
    {"chevron.down", "chevron-down"},
    {"bolt", "bolt-fill"},
    {"pin", "pin"},
    {"pin.fill", "pin-fill"},
    {"arrow.clockwise", "arrow-clockwise"},
    {"gearshape", "gearshape"},
    {"rectangle.resize", "rectangle-resize"},
    {"slider.horizontal.3", "slider-horizontal-3"},
    {"rectangle.split.2x1", "rectangle-split-2x1"},
    {"rectangle.compress.vertical", "rectangle-compress-vertical"},
    {"minus.rectangle", "minus-rectangle"},
    {"exclamationmark.triangle.fill", "exclamationmark-triangle-fill"},
    {"exclamationmark.triangle", "exclamationmark-triangle"},
    {"moon.zzz.fill", "moon-zzz-fill"},
    {"iphone.and.arrow.forward", "iphone-arrow-forward"},
    {"macwindow", "macwindow"},
}};

} // namespace

QString Icons::resourcePath(std::string_view symbol) {
    for (const auto& [name, file] : kSymbols) {
        if (name == symbol) {
            return QStringLiteral(":/icons/%1.svg").arg(QLatin1String(file));
        }
    }
    return {};
}

QPixmap Icons::pixmap(std::string_view symbol, const QColor& color, int pixels, double devicePixelRatio) {
    const QString path = resourcePath(symbol);
    // An unknown symbol or a non-positive size gives a null pixmap, which paint treats as nothing
    // to draw.
    if (path.isEmpty() || pixels <= 0) {
        return {};
    }
    // GUI thread only, like every widget.
    static QHash<QString, QPixmap> cache;
    // Rounded to whole device pixels: 10 logical pixels at ratio 1.5 render at 15.
    const int devicePixels = int(std::lround(pixels * devicePixelRatio));
    // The key holds the resource path, the device-pixel size and the colour's ARGB in hex. The
    // same symbol in two colours or at two pixel sizes therefore gets separate entries.
    const QString key = QStringLiteral("%1|%2|%3").arg(path).arg(devicePixels).arg(color.rgba(), 8, 16);
    if (const auto found = cache.constFind(key); found != cache.constEnd()) {
        return *found;
    }
    QImage image(devicePixels, devicePixels, QImage::Format_ARGB32_Premultiplied);
    // Cleared to transparent first, so areas the SVG leaves untouched stay clear after the
    // SourceIn fill.
    image.fill(Qt::transparent);
    {
        // Scoped so the painter finishes before the image is converted to a pixmap.
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        QSvgRenderer renderer(path);
        renderer.render(&painter, QRectF(0, 0, devicePixels, devicePixels));
        // SourceIn paints the colour only where the rendered SVG has alpha, keeping its
        // antialiased edges and discarding its own colours.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(image.rect(), color);
    }
    QPixmap made = QPixmap::fromImage(image);
    made.setDevicePixelRatio(devicePixelRatio);
    // Past 512 entries the whole cache is emptied, and it refills from this insert on.
    if (cache.size() > 512) {
        cache.clear();
    }
    cache.insert(key, made);
    return made;
}

void Icons::paint(QPainter& painter, const QRectF& rect, std::string_view symbol, const QColor& color) {
    const double side = std::min(rect.width(), rect.height());
    const double ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    // The requested size is the rectangle's shorter side, so a 20 × 12 rectangle draws a 12 px
    // icon.
    const QPixmap drawn = pixmap(symbol, color, int(std::lround(side)), ratio);
    if (drawn.isNull()) {
        return;
    }
    // Pixel size over the ratio gives the drawn logical size, which is what is centred in the
    // rectangle.
    const QSizeF size = QSizeF(drawn.size()) / ratio;
    painter.drawPixmap(QPointF(rect.center().x() - size.width() / 2, rect.center().y() - size.height() / 2), drawn);
}

} // namespace halvorin
