// Screenshots of the updates tab and the offer dialog, compared with golden images under tests/fixtures/screens.
// HALVORIN_WRITE_SCREENS=1 writes missing or differing goldens instead of failing; look at every one before keeping it.

#include "GuiExecutor.h"
#include "UpdateFakes.h"
#include "app/GoldenImage.h"
#include "app/QtWait.h"
#include "core/Json.h"
#include "updates/UpdateDialogs.h"
#include "updates/UpdateOfferDialog.h"
#include "updates/UpdateService.h"
#include "views/settings/UpdatesTab.h"

#include <QApplication>
#include <QFontDatabase>
#include <QImage>
#include <QPushButton>
#include <QStyle>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace halvorin {
namespace {

using testsupport::FakeUpdater;

// Also restored in TearDown so that a dark test does not leave its palette to the next one.
QPalette lightPalette() {
    return QApplication::style()->standardPalette();
}

// Disabled text gets its own grey in all three text roles, so disabled controls look different
// from enabled ones in the dark golden.
QPalette darkPalette() {
    QPalette palette;
    const QColor window(0x2b, 0x2b, 0x2e);
    const QColor text(0xee, 0xee, 0xf0);
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, QColor(0x1f, 0x1f, 0x22));
    palette.setColor(QPalette::AlternateBase, window);
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Button, QColor(0x3a, 0x3a, 0x3e));
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::Highlight, QColor(0x3d, 0x7e, 0xe0));
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::Light, QColor(0x4a, 0x4a, 0x4e));
    palette.setColor(QPalette::Midlight, QColor(0x40, 0x40, 0x44));
    palette.setColor(QPalette::Mid, QColor(0x30, 0x30, 0x33));
    palette.setColor(QPalette::Dark, QColor(0x1a, 0x1a, 0x1c));
    palette.setColor(QPalette::Shadow, Qt::black);
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        palette.setColor(QPalette::Disabled, role, QColor(0x7a, 0x7a, 0x80));
    }
    return palette;
}

// A missing golden counts as share 1.0, so it always fails or gets written. Up to 0.5% of pixels
// may differ: at a scale of one a 580 by 440 grab is 255200 pixels, so up to 1276 of them may
// differ. Goldens are written only when the variable is exactly "1"; otherwise this run's image
// goes to the temporary directory and the failure names both files.
void expectLooksLikeGolden(QWidget& widget, const std::string& name) {
    const QImage actual = widget.grab().toImage();
    const std::filesystem::path golden = std::filesystem::path(HALVORIN_SCREENS_DIR) / (name + ".png");
    const QImage expected(QString::fromStdString(golden.string()));
    const double share = expected.isNull() ? 1.0 : testsupport::differingShare(actual, expected, 24);
    if (share <= 0.005) {
        return;
    }
    const char* write = std::getenv("HALVORIN_WRITE_SCREENS");
    if (write != nullptr && std::string(write) == "1") {
        std::filesystem::create_directories(golden.parent_path());
        ASSERT_TRUE(actual.save(QString::fromStdString(golden.string())));
        return;
    }
    const auto saved = std::filesystem::temp_directory_path() / (name + ".actual.png");
    actual.save(QString::fromStdString(saved.string()));
    ADD_FAILURE() << name << ": " << share * 100 << "% of the pixels differ from " << golden << "; this run's image is "
                  << saved;
}

class UpdateScreens : public ::testing::Test {
protected:
    // Runs once for the suite, so a machine without the font fails before any image is compared.
    static void SetUpTestSuite() {
        ASSERT_TRUE(QFontDatabase::families().contains("Noto Sans CJK KR"))
            << "Hangul renders as boxes without fonts-noto-cjk";
    }
    void TearDown() override { QApplication::setPalette(lightPalette()); }

    // The bundle is kept in the info member because the tab reads info.lookup() after this
    // returns; this fake starts with checks on and downloads off, unlike the configuration tests.
    std::unique_ptr<UpdateService> makeService(bool configured) {
        Json bundle = {{"CFBundleShortVersionString", "1.4.0"}, {"CFBundleVersion", "27"}};
        if (configured) {
            bundle["HalvorinUpdateFeedURL"] = "https://updates.example.org/feed.json";
            bundle["HalvorinUpdatePublicKey"] = "Zm9yIHRlc3RzIG9ubHkgLSBub3QgYSByZWFsIGtleSE=";
        }
        info = BundleInfo::fromJsonText(dumpJson(bundle));
        return std::make_unique<UpdateService>(
            info, [this](const UpdaterConfiguration&) { return std::make_unique<FakeUpdater>(executor, true, false); });
    }
    // Waits until the button matches the configured state, then 20 ms more so that layout and
    // painting can settle before the grab.
    void shoot(bool configured, const QPalette& palette, const std::string& name) {
        QApplication::setPalette(palette);
        auto service = makeService(configured);
        UpdatesTab tab(*service, info.lookup());
        tab.setAutoFillBackground(true);
        tab.resize(580, 440);
        tab.show();
        ASSERT_TRUE(testsupport::processEventsUntil(
            [&] { return tab.findChild<QPushButton*>("checkNow")->isEnabled() == configured; }));
        testsupport::processEventsFor(std::chrono::milliseconds(20));
        expectLooksLikeGolden(tab, name);
    }

    GuiExecutor executor;
    BundleInfo info;
};

TEST_F(UpdateScreens, configuredTabLight) {
    shoot(true, lightPalette(), "updates-tab-configured-light");
}

TEST_F(UpdateScreens, configuredTabDark) {
    shoot(true, darkPalette(), "updates-tab-configured-dark");
}

TEST_F(UpdateScreens, notConfiguredTabLight) {
    shoot(false, lightPalette(), "updates-tab-not-configured-light");
}

TEST_F(UpdateScreens, offerDialogLight) {
    QApplication::setPalette(lightPalette());
    // The notes hold bullets, line breaks and a markup tag, so the golden records how the dialog
    // draws each.
    const UpdateItem item{
        "1.5.0",
        "28",
        "2026-12-01T09:00:00Z",
        "https://updates.example.org/Halvorin-1.5.0.tar.gz",
        4096,
        "",
        "• 미니 대시보드에서 GPU 온도를 함께 표시합니다.\n• 서버 연결 오류 안내를 더 자세히 보여 줍니다.\n"
        "• <b>태그</b>는 글자 그대로 보입니다."};
    UpdateOfferDialog dialog(item, "1.4.0 (27)");
    dialog.show();
    testsupport::processEventsFor(std::chrono::milliseconds(20));
    expectLooksLikeGolden(dialog, "update-offer-light");
}

// The messages that end a check: where the verified package is, and a package that was deleted for its signature.
TEST_F(UpdateScreens, messagesLight) {
    QApplication::setPalette(lightPalette());
    UpdateDialogs dialogs;
    const UpdateItem item{"1.5.0", "28", "", "", 1, "", ""};
    dialogs.showDownloaded(item, "/home/user/.cache/Halvorin/Updates/Halvorin-1.5.0.tar.gz");
    dialogs.showFailure(UpdateFailure{UpdateFailure::Kind::signatureMismatch, 0});
    // Each message box is found among the visible top-level windows by its object name and closed
    // after its shot, so it does not stay open into later tests.
    for (const char* name : {"updateDownloaded", "updateFailure"}) {
        QWidget* box = nullptr;
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (window->objectName() == name && window->isVisible()) {
                box = window;
            }
        }
        ASSERT_NE(box, nullptr) << name;
        testsupport::processEventsFor(std::chrono::milliseconds(20));
        expectLooksLikeGolden(*box, std::string("update-message-") + name + "-light");
        box->close();
    }
}

} // namespace
} // namespace halvorin
