// The detail screen's tests run with widgets: an application object readied as the program readies it, with the
// Fusion style, a fixed font, the light palette, the Korean locale and UTC, so that texts and pictures are the same
// on every machine.

#include "ApplicationStart.h"
#include "DetailTestEnvironment.h"
#include "app/TestFonts.h"

#include <gtest/gtest.h>

int main(int argc, char* argv[]) {
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests runs this too, without the test's environment.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" HALVORIN_DETAIL_SCREEN_CONFIG);
    }
    halvorin::testsupport::detail::prepareProcessEnvironment();
    halvorin::testsupport::useTestFonts();
    QApplication application(argc, argv);
    halvorin::prepareApplication(application);
    halvorin::testsupport::detail::applyFixedLook(false);
    return RUN_ALL_TESTS();
}
