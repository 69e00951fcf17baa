// The detail screen's tests run with widgets: an application object with the Fusion style, a fixed font, the
// light palette, the Korean locale and UTC, so that texts and pictures are the same on every machine.

#include "DetailTestEnvironment.h"

#include <gtest/gtest.h>

int main(int argc, char* argv[]) {
    ::testing::InitGoogleTest(&argc, argv);
    halvorin::testsupport::detail::prepareProcessEnvironment();
    QApplication application(argc, argv);
    halvorin::testsupport::detail::applyFixedLook(false);
    return RUN_ALL_TESTS();
}
