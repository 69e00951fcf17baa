/*
 * Maps named text styles to pixel sizes and builds fonts from the application's font, so every
 * style shares its family. The same file derives the text tones from the palette's window text
 * colour by scaling alpha, and escapes tooltips so they show as plain text.
 */
#include "design/TextStyles.h"

#include <QApplication>

#include <cmath>

namespace halvorin {
namespace {

constexpr const char* kMonospacedFamily = "Noto Sans Mono CJK KR";

} // namespace

double TextStyles::pixelSize(TextStyle style) {
    switch (style) {
    case TextStyle::headline:
        return 13;
    case TextStyle::subheadline:
        return 12;
    case TextStyle::caption:
        return 11;
    case TextStyle::caption2:
        return 10;
    case TextStyle::callout:
        return 12;
    case TextStyle::title2:
        return 17;
    case TextStyle::title3:
        return 15;
    case TextStyle::body:
        return 13;
    }
    // Reached only for a value outside the enumerators.
    return 13;
}

QFont TextStyles::sized(double pixels, QFont::Weight weight) {
    QFont font = QApplication::font();
    // The size is rounded to whole pixels and kept at least 1: 12.6 becomes 13, and 0.4 would
    // round to 0 and become 1.
    font.setPixelSize(std::max(1, int(std::lround(pixels))));
    font.setWeight(weight);
    return font;
}

QFont TextStyles::font(TextStyle style, std::optional<QFont::Weight> weight) {
    const QFont::Weight standard = style == TextStyle::headline ? QFont::DemiBold : QFont::Normal;
    return sized(pixelSize(style), weight.value_or(standard));
}

QFont TextStyles::monospaced(double pixels, QFont::Weight weight) {
    QFont font = sized(pixels, weight);
    // The generic family follows the named one and the style hint asks for fixed width, so a
    // fixed-width font is still chosen when the first family is missing.
    font.setFamilies({kMonospacedFamily, "monospace"});
    font.setStyleHint(QFont::Monospace);
    return font;
}

QFont TextStyles::monospaced(TextStyle style) {
    return monospaced(pixelSize(style));
}

double TextStyles::lineHeight(const QFont& font) {
    // A font sized in points is converted at 96 pixels per inch; 13 pixels gives ceil(15.6) = 16,
    // and 10 points gives 13.33 pixels and ceil(16.0) = 16.
    const double pixels = font.pixelSize() > 0 ? font.pixelSize() : font.pointSizeF() * 96.0 / 72.0;
    return std::ceil(pixels * 1.2);
}

QString plainToolTip(const QString& text) {
    if (text.isEmpty()) {
        // An empty text stays empty, so no tooltip appears.
        return {};
    }
    // Escaping stops markup in the text from being read as rich text, and pre-wrap keeps its
    // spaces and line breaks while still wrapping.
    return QStringLiteral("<p style=\"white-space:pre-wrap\">") + text.toHtmlEscaped() + QStringLiteral("</p>");
}

QColor withOpacity(QColor color, double opacity) {
    // The opacity scales the existing alpha instead of replacing it; a colour at alpha 0.5 with
    // opacity 0.55 ends at 0.275.
    color.setAlphaF(float(color.alphaF() * opacity));
    return color;
}

QColor TextStyles::primary(const QPalette& palette) {
    return palette.color(QPalette::WindowText);
}
QColor TextStyles::secondary(const QPalette& palette) {
    return withOpacity(primary(palette), 0.55);
}
QColor TextStyles::tertiary(const QPalette& palette) {
    return withOpacity(primary(palette), 0.35);
}
QColor TextStyles::quaternary(const QPalette& palette) {
    return withOpacity(primary(palette), 0.2);
}

} // namespace halvorin
