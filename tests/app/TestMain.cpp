// The store and its helpers post work to the application object's event loop, so the tests run with one: offscreen,
// with the runtime folder that the test registration made for them.

#include "app/TestFonts.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char* argv[]) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("XDG_RUNTIME_DIR", HALVORIN_APP_TEST_RUNTIME_DIR, 1);
    halvorin::testsupport::useTestFonts();
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
