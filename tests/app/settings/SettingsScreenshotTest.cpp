// Screenshots of each settings tab with realistic content, light and dark, against golden images. Run with
// HALVORIN_UPDATE_GOLDENS=1 to write new goldens; look at each one before committing it.

#include "SettingsWidgetFixture.h"
#include "app/GoldenImage.h"
#include "views/settings/AlertsTab.h"
#include "views/settings/GeneralTab.h"
#include "views/settings/ServerEditorRow.h"
#include "views/settings/ServersTab.h"
#include "views/settings/SettingsWindow.h"

#include <QDir>
#include <QFontDatabase>
#include <QImage>
#include <QScrollArea>
#include <QTabWidget>

#include <cstdlib>
#include <filesystem>

namespace halvorin::testsupport {
namespace {

// Fixed colours for each scheme, so the goldens depend on neither the platform's nor the program's
// theme; disabled text and button text get their own dimmer colour.
QPalette fixedPalette(bool dark) {
    QPalette palette;
    const QColor window = dark ? QColor(0x1E, 0x1F, 0x23) : QColor(0xF5, 0xF5, 0xF7);
    const QColor text = dark ? QColor(0xEC, 0xEC, 0xEE) : QColor(0x1D, 0x1D, 0x1F);
    const QColor base = dark ? QColor(0x2A, 0x2B, 0x30) : QColor(0xFF, 0xFF, 0xFF);
    const QColor button = dark ? QColor(0x33, 0x34, 0x3A) : QColor(0xEC, 0xEC, 0xEE);
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, base);
    palette.setColor(QPalette::AlternateBase, window);
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Button, button);
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::Highlight, QColor(0x3B, 0x82, 0xF6));
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::PlaceholderText, dark ? QColor(0x80, 0x80, 0x86) : QColor(0x9A, 0x9A, 0xA0));
    palette.setColor(QPalette::Disabled, QPalette::Text, dark ? QColor(0x70, 0x70, 0x76) : QColor(0xA8, 0xA8, 0xAE));
    palette.setColor(QPalette::Disabled, QPalette::ButtonText,
                     dark ? QColor(0x70, 0x70, 0x76) : QColor(0xA8, 0xA8, 0xAE));
    return palette;
}

// The bool parameter chooses the dark palette when true and the light one when false, and it also
// picks the -dark or -light golden file.
class SettingsScreenshot : public SettingsWidgetFixture, public ::testing::WithParamInterface<bool> {
protected:
    // The palette is set before any widget exists, and the servers, the migration flags and the
    // card scale are written before makeStore builds the store. The state is published before the
    // window is made. The third server is disabled and the second uses port 2222, so both of those
    // states appear in the shots.
    void SetUp() override {
        QApplication::setPalette(fixedPalette(GetParam()));
        ServerConfiguration a100 = server("A100 학습 서버", "gpu@a100.lab");
        a100.accentHex = "62D4C5";
        ServerConfiguration rtx = server("RTX 4090 워크스테이션", "rtx4090");
        rtx.accentHex = "FFB347";
        rtx.port = 2222;
        ServerConfiguration spare = server("예비 서버", "spare@10.0.0.7");
        spare.accentHex = "A78BFA";
        spare.isEnabled = false;
        servers = {a100, rtx, spare};
        setUsersServers(servers);
        defaults->setDouble(SettingsKey::gpuCardScale, 1.1);
        makeStore();
        publish(realisticState());
        window = std::make_unique<SettingsWindow>(
            *store, [](QWidget*) { return false; }, clock);
        window->show();
        settle();
    }
    // Puts back the fixed light palette, so later tests in the same process are not left with dark
    // colours.
    void TearDown() override { QApplication::setPalette(fixedPalette(false)); }

    // Fills every section the tabs show: a sync status with pending items and a message, sleep
    // prevention on, one run and four alert rules of different kinds. Their updatedAt lies 10, 20,
    // 30 and 40 seconds before the clock's time, so no two share a timestamp. The idle rule is
    // disabled with the six-hour cooldown, the loss rule is tied to the run and the temperature
    // rule to the first server.
    MonitoringState realisticState() {
        MonitoringState state;
        state.cloudSyncState = CloudSyncState::idle();
        state.cloudPendingItemCount = 3;
        state.cloudDiagnosticMessage = "모바일 앱과 연결했습니다.";
        state.isPreventingSleep = true;
        ExperimentRunSummary run;
        run.runID = "run-7f3a";
        run.serverID = servers[0].id;
        run.name = "llama-finetune-v3";
        state.experimentRuns = {run};
        auto rule = [&](ExperimentAlertRuleKind kind, double age) {
            ExperimentAlertRule made;
            made.id = UUID::random().uuidString();
            made.kind = kind;
            made.durationSeconds = kind == ExperimentAlertRuleKind::serverIdle ? 1800 : 900;
            made.cooldownSeconds = 600;
            made.updatedAt = Date{clock.wallSeconds() - age};
            return made;
        };
        auto loss = rule(ExperimentAlertRuleKind::metricAbove, 10);
        loss.metricName = "loss";
        loss.threshold = 2.5;
        loss.runID = "run-7f3a";
        auto failed = rule(ExperimentAlertRuleKind::failed, 20);
        auto temperature = rule(ExperimentAlertRuleKind::temperatureAbove, 30);
        temperature.threshold = 82;
        temperature.serverID = servers[0].id;
        auto idle = rule(ExperimentAlertRuleKind::serverIdle, 40);
        idle.isEnabled = false;
        idle.cooldownSeconds = 21600;
        state.experimentAlertRules = {loss, failed, temperature, idle};
        return state;
    }

    // Each shot is saved to the output directory first, so a failed comparison leaves the new
    // image there beside the golden. With HALVORIN_UPDATE_GOLDENS set to any value, the shot is
    // written as the golden and nothing is compared.
    void expectMatchesGolden(const QImage& shot, const QString& name) {
        const QString file = name + (GetParam() ? "-dark.png" : "-light.png");
        const QString golden = QStringLiteral(HALVORIN_FIXTURES_DIR "/screens/") + file;
        QDir().mkpath(QStringLiteral(HALVORIN_SCREENSHOT_OUTPUT_DIR));
        shot.save(QStringLiteral(HALVORIN_SCREENSHOT_OUTPUT_DIR "/") + file);
        if (std::getenv("HALVORIN_UPDATE_GOLDENS")) {
            QDir().mkpath(QStringLiteral(HALVORIN_FIXTURES_DIR "/screens"));
            ASSERT_TRUE(shot.save(golden));
            return;
        }
        const QImage expected(golden);
        ASSERT_FALSE(expected.isNull()) << "no golden " << golden.toStdString();
        // Sizes must match exactly, and both images are converted to RGB32 first, so the format
        // the PNG was stored in does not matter to the pixel comparison.
        ASSERT_EQ(expected.size(), shot.size()) << file.toStdString();
        const QImage a = expected.convertToFormat(QImage::Format_RGB32);
        const QImage b = shot.convertToFormat(QImage::Format_RGB32);
        // Fails once differingShare reports a share of 0.0001 or more, one in ten thousand.
        EXPECT_LT(differingShare(a, b, 48), 0.0001)
            << file.toStdString() << " differs; see " << HALVORIN_SCREENSHOT_OUTPUT_DIR;
    }
    // Switches tab and runs the queued refreshes before grabbing, so the shot shows the new tab
    // laid out and not the one before it.
    QImage grabTab(int index) {
        window->tabs()->setCurrentIndex(index);
        settle();
        return window->grab().toImage();
    }

    std::vector<ServerConfiguration> servers;
    std::unique_ptr<SettingsWindow> window;
};

// Not parameterised: it runs once, not once per scheme.
TEST(SettingsScreenshotFont, KoreanCapableFontIsInstalled) {
    EXPECT_TRUE(QFontDatabase::families().contains("Noto Sans CJK KR"))
        << "without it Hangul renders as boxes and the screenshots prove nothing";
}

// The goldens hold on any machine only if the tests draw with the dependency script's fonts alone (fonts-noto-cjk,
// fonts-dejavu-core): a monospace or sans-serif family that another package brings along would take over the
// rich-text code spans and the fallbacks.
TEST(SettingsScreenshotFont, onlyTheDependencyScriptsFontsAreOffered) {
    // Qt adds the generic names, which stand for one of the others.
    const QStringList others = {"DejaVu Sans", "DejaVu Sans Mono", "DejaVu Serif", "Monospace", "Sans Serif", "Serif"};
    // Every family offered must be a Noto CJK sans, mono or serif face or one of the listed names;
    // each stray family is reported on its own.
    for (const QString& family : QFontDatabase::families()) {
        const bool notoCJK = family.startsWith("Noto Sans CJK ") || family.startsWith("Noto Sans Mono CJK ") ||
                             family.startsWith("Noto Serif CJK ");
        EXPECT_TRUE(notoCJK || others.contains(family)) << family.toStdString();
    }
}

// Index 0 is the general tab. The window grab shows only what fits its fixed size, so the second
// shot grabs the tab's scrolled content widget itself.
TEST_P(SettingsScreenshot, GeneralTab) {
    expectMatchesGolden(grabTab(0), "settings-general");
    // The whole scrolled content, so the hub, card, SSH and privacy sections are seen too.
    QWidget* content = window->generalTab()->widget();
    expectMatchesGolden(content->grab().toImage(), "settings-general-full");
}

// Expands the second server's editor and makes its connection test fail with the given message.
TEST_P(SettingsScreenshot, ServersTab) {
    window->tabs()->setCurrentIndex(1);
    ServerEditorRow* row = window->serversTab()->row(servers[1].id);
    row->setExpanded(true);
    source->fail("rtx4090", "ssh: connect to host rtx4090 port 2222: Connection refused");
    store->testConnection(servers[1].id);
    // Waits until the store holds a finished result for that server, so the shot shows the error
    // and not a test still running; a timeout fails the test before any image is compared.
    ASSERT_TRUE(processEventsUntil([&] {
        const auto found = store->connectionTests().find(servers[1].id);
        return found != store->connectionTests().end() && found->second.kind() == ConnectionTestState::Kind::result;
    }));
    expectMatchesGolden(grabTab(1), "settings-servers");
}

// As on the general tab, shot once as the window shows it and once as its whole scrolled content.
TEST_P(SettingsScreenshot, AlertsTab) {
    expectMatchesGolden(grabTab(2), "settings-alerts");
    expectMatchesGolden(window->alertsTab()->widget()->grab().toImage(), "settings-alerts-full");
}

// ::testing::Bool() runs every test twice, named light for false and dark for true.
INSTANTIATE_TEST_SUITE_P(Schemes, SettingsScreenshot, ::testing::Bool(),
                         [](const auto& p) { return std::string(p.param ? "dark" : "light"); });

} // namespace
} // namespace halvorin::testsupport
