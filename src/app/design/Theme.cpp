/*
 * Builds the light and dark QPalettes from eight base colours each through one mapping of those
 * colours to palette roles. Both themes get the same derived roles: placeholder and disabled text
 * are the text colour with a reduced alpha, and the bevel shades are lightened or darkened
 * versions of the button colour.
 */
#include "design/Theme.h"

#include <QColor>

namespace halvorin {
namespace {

// The order of these fields is the order of the values in light() and dark().
struct Colors {
    QColor window, base, alternate, text, button, highlight, highlightedText, link;
};

QPalette paletteOf(const Colors& c) {
    // Starts from a default palette, so roles not set below keep their default values.
    QPalette palette;
    // setColor without a colour group sets every group; the loop at the end overrides only the
    // Disabled group.
    palette.setColor(QPalette::Window, c.window);
    palette.setColor(QPalette::WindowText, c.text);
    palette.setColor(QPalette::Base, c.base);
    palette.setColor(QPalette::AlternateBase, c.alternate);
    palette.setColor(QPalette::Text, c.text);
    palette.setColor(QPalette::Button, c.button);
    palette.setColor(QPalette::ButtonText, c.text);
    palette.setColor(QPalette::ToolTipBase, c.base);
    palette.setColor(QPalette::ToolTipText, c.text);
    // Placeholder text is the text colour at alpha 110 of 255.
    palette.setColor(QPalette::PlaceholderText, QColor(c.text.red(), c.text.green(), c.text.blue(), 110));
    palette.setColor(QPalette::Highlight, c.highlight);
    palette.setColor(QPalette::HighlightedText, c.highlightedText);
    palette.setColor(QPalette::Link, c.link);
    palette.setColor(QPalette::BrightText, Qt::white);
    // lighter(130) and darker(130) scale the button colour's brightness by 30%, giving the light
    // and dark bevel shades that Fusion draws with.
    palette.setColor(QPalette::Light, c.button.lighter(130));
    palette.setColor(QPalette::Midlight, c.button.lighter(115));
    palette.setColor(QPalette::Mid, c.button.darker(130));
    palette.setColor(QPalette::Dark, c.button.darker(160));
    palette.setColor(QPalette::Shadow, Qt::black);
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        // Disabled text in the three text roles is the text colour at alpha 100 of 255.
        palette.setColor(QPalette::Disabled, role, QColor(c.text.red(), c.text.green(), c.text.blue(), 100));
    }
    return palette;
}

} // namespace

QPalette Theme::light() {
    // The values follow the field order of Colors: window, base, alternate, text, button,
    // highlight, highlighted text, link.
    return paletteOf({QColor(0xF5, 0xF5, 0xF7), QColor(0xFF, 0xFF, 0xFF), QColor(0xF0, 0xF0, 0xF3),
                      QColor(0x1D, 0x1D, 0x1F), QColor(0xEC, 0xEC, 0xEF), QColor(0x3A, 0x82, 0xF7), Qt::white,
                      QColor(0x1F, 0x6F, 0xE5)});
}

QPalette Theme::dark() {
    // The highlight and highlighted text are the same as in light().
    return paletteOf({QColor(0x1E, 0x1F, 0x22), QColor(0x26, 0x27, 0x2B), QColor(0x2C, 0x2D, 0x31),
                      QColor(0xEC, 0xEC, 0xEE), QColor(0x33, 0x34, 0x38), QColor(0x3A, 0x82, 0xF7), Qt::white,
                      QColor(0x6C, 0xA8, 0xFF)});
}

} // namespace halvorin
