#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QString>

#include <optional>

namespace halvorin {

// The named text sizes of every screen, in device-independent pixels (one design point is one pixel).
enum class TextStyle { headline, subheadline, caption, caption2, callout, title2, title3, body };

struct TextStyles {
    TextStyles() = delete;

    static double pixelSize(TextStyle style);
    // The application's family at the style's size; headline is semibold unless a weight is given.
    static QFont font(TextStyle style, std::optional<QFont::Weight> weight = std::nullopt);
    // Any size, for the card's scaled texts.
    static QFont sized(double pixels, QFont::Weight weight = QFont::Normal);
    // The monospaced family, for command lines and the uuid tail.
    static QFont monospaced(double pixels, QFont::Weight weight = QFont::Normal);
    static QFont monospaced(TextStyle style);

    // The height of one line of `font`: 1.2 × its size. The CJK family's own line box is far taller than its
    // glyphs, which would spread every row.
    static double lineHeight(const QFont& font);

    // The palette's text colour at 0.55, 0.35 and 0.2 opacity.
    static QColor primary(const QPalette& palette);
    static QColor secondary(const QPalette& palette);
    static QColor tertiary(const QPalette& palette);
    static QColor quaternary(const QPalette& palette);
};

// A tooltip that shows `text` as written: a tooltip that looks like markup would otherwise be drawn as rich text,
// and commands and folders come from servers.
QString plainToolTip(const QString& text);

// `color` at `opacity` times its own alpha.
QColor withOpacity(QColor color, double opacity);

} // namespace halvorin
