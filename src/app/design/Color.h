#pragma once

#include <QColor>

#include <string_view>

namespace halvorin {

// An opaque sRGB colour with components from 0 to 1.
struct Color {
    double red = 0;
    double green = 0;
    double blue = 0;

    // A server's accent from its six hexadecimal digits. Never fails: everything that is not a letter, digit or
    // mark is trimmed from both ends; a text that is not then six characters long gives the fallback accent, and
    // six characters that do not start with hexadecimal digits give black (only the leading run of digits, with an
    // optional "0x", is read).
    static Color hex(std::string_view text);

    QColor qColor() const { return QColor::fromRgbF(float(red), float(green), float(blue)); }

    friend bool operator==(const Color&, const Color&) = default;
};

} // namespace halvorin
