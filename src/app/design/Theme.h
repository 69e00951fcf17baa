#pragma once

#include <QPalette>

namespace halvorin {

// The two fixed palettes of the Fusion style; custom painting reads its colours from the widget's palette at paint
// time, so a change of scheme needs only a repaint.
struct Theme {
    Theme() = delete;

    static QPalette light();
    static QPalette dark();
};

} // namespace halvorin
