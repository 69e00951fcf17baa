#pragma once

#include <cstdlib>

namespace halvorin::testsupport {

// Qt finds its fonts through fontconfig. The face's tests read a configuration of their own (tests/app/fonts.conf.in,
// written into the build tree) that offers only the fonts the dependency script installs, so that what they draw
// does not depend on which other fonts the machine has. Call before the application object exists; programs the
// tests start inherit it.
inline void useTestFonts() {
    ::setenv("FONTCONFIG_FILE", HALVORIN_TEST_FONTCONFIG_FILE, 1);
}

} // namespace halvorin::testsupport
