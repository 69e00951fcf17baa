#pragma once

#include "design/Color.h"

namespace halvorin {

// The five colours that carry meaning on every screen.
struct AppPalette {
    AppPalette() = delete;

    static constexpr Color teal{0.34, 0.86, 0.76};
    static constexpr Color blue{0.45, 0.61, 1.0};   // memory bars
    static constexpr Color amber{1.0, 0.70, 0.26};  // power bars, warnings, busy
    static constexpr Color red{1.0, 0.38, 0.36};    // saturated, hot, offline
    static constexpr Color green{0.36, 0.82, 0.51}; // online
};

} // namespace halvorin
