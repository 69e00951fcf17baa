// The updates tests run with a widget application: the tab and the dialogs are widgets, and the updater posts its
// reports to the application's event loop. Fixed style, font and locale keep the screenshots the same everywhere.

#include <QApplication>
#include <QFont>
#include <QLocale>
#include <QStyleFactory>
#include <gtest/gtest.h>

int main(int argc, char* argv[]) {
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests happens without the test environment, and needs no display either.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication application(argc, argv);
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    QLocale::setDefault(QLocale(QLocale::Korean, QLocale::SouthKorea));
    QFont font("Noto Sans CJK KR");
    font.setPixelSize(13);
    font.setHintingPreference(QFont::PreferNoHinting);
    QApplication::setFont(font);
    return RUN_ALL_TESTS();
}
