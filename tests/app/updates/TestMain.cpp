// The updates tests run with a widget application: the tab and the dialogs are widgets, and the updater posts its
// reports to the application's event loop. The application is readied as the program readies it; a fixed font and
// locale keep the screenshots the same everywhere.

#include "ApplicationStart.h"

#include "app/TestFonts.h"

#include <QApplication>
#include <QFont>
#include <QLocale>
#include <gtest/gtest.h>

int main(int argc, char* argv[]) {
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests happens without the test environment, and needs no display either.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    halvorin::testsupport::useTestFonts();
    QApplication application(argc, argv);
    halvorin::prepareApplication(application);
    QLocale::setDefault(QLocale(QLocale::Korean, QLocale::SouthKorea));
    QFont font("Noto Sans CJK KR");
    font.setPixelSize(13);
    font.setHintingPreference(QFont::PreferNoHinting);
    QApplication::setFont(font);
    return RUN_ALL_TESTS();
}
