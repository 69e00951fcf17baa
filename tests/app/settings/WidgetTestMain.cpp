// Widget tests run offscreen on one 1920 × 1080 screen, with animations off, the application readied as the program
// readies it (the Fusion style, Qt's own texts in Korean), a fixed Korean font and the ko_KR locale, so that what they
// show is the same on every machine.

#include "ApplicationStart.h"

#include "app/TestFonts.h"

#include <QApplication>
#include <QFont>
#include <QLocale>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

int main(int argc, char* argv[]) {
    // Under xvfb-run, QT_QPA_PLATFORM=xcb checks the top-level geometry once more against a real X server.
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (!platform || std::string(platform) != "xcb") {
        ::setenv("QT_QPA_PLATFORM", "offscreen:configfile=" HALVORIN_SCREEN_CONFIG, 1);
    }
    ::setenv("XDG_RUNTIME_DIR", HALVORIN_APP_TEST_RUNTIME_DIR, 1);
    ::setenv("HALVORIN_NO_ANIMATIONS", "1", 1);
    halvorin::testsupport::useTestFonts();
    ::testing::InitGoogleTest(&argc, argv);
    QLocale::setDefault(QLocale(QLocale::Korean, QLocale::SouthKorea));
    QApplication application(argc, argv);
    halvorin::prepareApplication(application);
    QFont font(QStringLiteral("Noto Sans CJK KR"));
    font.setPixelSize(13);
    font.setHintingPreference(QFont::PreferNoHinting);
    QApplication::setFont(font);
    return RUN_ALL_TESTS();
}
