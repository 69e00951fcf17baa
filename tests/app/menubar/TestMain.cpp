// The menu-bar panel's tests run with widgets: an application object readied as the program readies it, with the
// Fusion style, a fixed font, the light palette, the Korean locale and UTC, on one 1920 × 1080 offscreen screen.

#include "ApplicationStart.h"
#include "app/TestFonts.h"
#include "app/detail/DetailTestEnvironment.h"

#include <gtest/gtest.h>

int main(int argc, char* argv[]) {
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests runs this too, without the test's environment.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" HALVORIN_MENUBAR_SCREEN_CONFIG);
    }
    halvorin::testsupport::detail::prepareProcessEnvironment();
    halvorin::testsupport::useTestFonts();
    QApplication application(argc, argv);
    halvorin::prepareApplication(application);
    halvorin::testsupport::detail::applyFixedLook(false);
    return RUN_ALL_TESTS();
}
