// Whether updates are configured, decided once from the bundle, and what the tab and the menu command show for it.

#include "GuiExecutor.h"
#include "UpdateFakes.h"
#include "app/QtWait.h"
#include "core/Json.h"
#include "support/CaseName.h"
#include "updates/UpdateCommand.h"
#include "updates/UpdateService.h"
#include "views/settings/MinimalSettingsForm.h"
#include "views/settings/UpdatesTab.h"

#include <QCheckBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QVBoxLayout>
#include <gtest/gtest.h>

namespace halvorin {
namespace {

using testsupport::CaseName;
using testsupport::FakeUpdater;
using testsupport::processEventsUntil;

// One row of the table below: configured is what isConfigured must answer for the bundle, and
// version is the exact text the tab's currentVersion label must show.
struct ConfigurationCase {
    const char* name;
    Json bundle; // the information dictionary
    bool configured;
    const char* version;
};

// A nonempty string used as the key entry in configured bundles; the cases only need it to be
// present and a string.
const Json kKey = "Zm9yIHRlc3RzIG9ubHkgLSBub3QgYSByZWFsIGtleSE=";

class UpdateConfiguration : public ::testing::TestWithParam<ConfigurationCase> {};

// The service is reached only through the holder's factory, which made counts, and the updater
// factory stores the fake so the configured branch can read its calls; updater stays null when no
// updater is made, and only the configured branch reads it.
TEST_P(UpdateConfiguration, decidesFromTheBundleAndShowsIt) {
    const ConfigurationCase& c = GetParam();
    const BundleInfo bundle = BundleInfo::fromJsonText(dumpJson(c.bundle));
    GuiExecutor executor;
    FakeUpdater* updater = nullptr;
    // Stays 0 while the command is built and added to the menu, and must be exactly 1 after any
    // number of service() calls and after bind, proving the holder builds once and only on demand.
    int made = 0;
    UpdateServiceHolder holder([&] {
        ++made;
        return std::make_unique<UpdateService>(bundle, [&](const UpdaterConfiguration&) {
            // Automatic checks off and downloads on: the status text and the download expectations
            // below depend on these two starting values.
            auto fake = std::make_unique<FakeUpdater>(executor, false, true);
            updater = fake.get();
            return fake;
        });
    });
    UpdateCommand command(holder);
    QMenu menu;
    command.addTo(&menu);
    // The command's action starts disabled even for a configured bundle, since nothing has asked
    // for the service yet.
    EXPECT_EQ(made, 0) << "the service is made only when first needed";
    EXPECT_FALSE(command.action()->isEnabled());

    UpdateService& service = holder.service();
    EXPECT_EQ(&holder.service(), &service);
    EXPECT_EQ(made, 1);
    EXPECT_EQ(service.isConfigured(), c.configured);
    EXPECT_EQ(service.updaterController() != nullptr, c.configured);
    // The fake reports its can-check flag only through executor.post, so the service cannot know
    // it until the event loop runs.
    EXPECT_FALSE(service.canCheckForUpdates()) << "the first report arrives on a later turn";
    UpdatesTab tab(service, bundle.lookup());
    EXPECT_FALSE(tab.findChild<QPushButton*>("checkNow")->isEnabled()) << "before the updater's first report";
    // Binding after the service exists must reuse it rather than build a second one, as the
    // unchanged count of 1 shows.
    command.bind();
    EXPECT_EQ(made, 1);

    if (c.configured) {
        // Waiting for the posted report; start has to be the fake's first call, and the status
        // wording matches checks being off.
        ASSERT_TRUE(processEventsUntil([&] { return service.canCheckForUpdates(); }));
        EXPECT_EQ(updater->calls.front(), "start");
        EXPECT_EQ(service.statusText().toStdString(), "자동 확인이 꺼져 있습니다.");
        EXPECT_TRUE(service.automaticallyDownloadsUpdates()) << "read from the updater";
    } else {
        // Nothing will ever be posted here, so a fixed 50 ms of event processing stands in for a
        // condition to wait on, and the flag must still be false afterwards.
        testsupport::processEventsFor(std::chrono::milliseconds(50));
        EXPECT_FALSE(service.canCheckForUpdates());
        EXPECT_EQ(service.statusText(), UpdateService::notConfiguredText());
        EXPECT_FALSE(service.automaticallyDownloadsUpdates());
    }
    // Both the action and the button follow the service's flag asynchronously, so each is polled
    // until it matches the case.
    ASSERT_TRUE(processEventsUntil([&] { return command.action()->isEnabled() == c.configured; }));
    ASSERT_TRUE(
        processEventsUntil([&] { return tab.findChild<QPushButton*>("checkNow")->isEnabled() == c.configured; }));
    // The label joins the short version and the build, so "1.4.0" and "27" give "1.4.0 (27)"; a
    // bundle with neither shows the development text instead.
    EXPECT_EQ(tab.findChild<QLabel*>("currentVersion")->text().toStdString(), c.version);
    EXPECT_EQ(tab.findChild<QCheckBox*>("automaticallyChecks")->isEnabled(), c.configured);
    // Disabled in both branches: the fake starts with automatic checks off, and an unconfigured
    // service has no updater at all.
    EXPECT_FALSE(tab.findChild<QCheckBox*>("automaticallyDownloads")->isEnabled()) << "automatic checks are off";
    EXPECT_EQ(tab.findChild<QLabel*>("updateStatus")->text(), service.statusText());
    // isVisibleTo(&tab) is used because the tab itself is never shown, so plain isVisible would be
    // false in both cases.
    EXPECT_EQ(tab.findChild<QLabel*>("configurationNote")->isVisibleTo(&tab), !c.configured);
    if (c.configured) {
        command.action()->trigger();
        EXPECT_EQ(updater->calls.back(), "checkForUpdates");
    }
}

// Always writes version 1.4.0 build 27, and adds each entry only when given, so std::nullopt
// leaves the entry out entirely, which differs from an empty string or a value of another type.
Json bundleWith(std::optional<Json> feed, std::optional<Json> key) {
    Json bundle = {{"CFBundleShortVersionString", "1.4.0"}, {"CFBundleVersion", "27"}};
    if (feed) {
        bundle["HalvorinUpdateFeedURL"] = *feed;
    }
    if (key) {
        bundle["HalvorinUpdatePublicKey"] = *key;
    }
    return bundle;
}

// Only an https feed, lowercase and with no leading space, together with a string key configures;
// a one-space key counts, while an empty key, a number feed or an array key does not. The empty
// bundle also loses its version numbers.
INSTANTIATE_TEST_SUITE_P(
    Bundles, UpdateConfiguration,
    ::testing::Values(
        ConfigurationCase{"httpsFeedAndKey", bundleWith("https://updates.example.org/feed.json", kKey), true,
                          "1.4.0 (27)"},
        ConfigurationCase{"keyOfOneSpace", bundleWith("https://u.example.org/f", " "), true, "1.4.0 (27)"},
        ConfigurationCase{"noEntriesAtAll", Json::object(), false, "개발 (—)"},
        ConfigurationCase{"feedWithoutKey", bundleWith("https://u.example.org/f", std::nullopt), false, "1.4.0 (27)"},
        ConfigurationCase{"keyWithoutFeed", bundleWith(std::nullopt, kKey), false, "1.4.0 (27)"},
        ConfigurationCase{"emptyKey", bundleWith("https://u.example.org/f", ""), false, "1.4.0 (27)"},
        ConfigurationCase{"plainHttpFeed", bundleWith("http://u.example.org/f", kKey), false, "1.4.0 (27)"},
        ConfigurationCase{"capitalScheme", bundleWith("HTTPS://u.example.org/f", kKey), false, "1.4.0 (27)"},
        ConfigurationCase{"leadingSpace", bundleWith(" https://u.example.org/f", kKey), false, "1.4.0 (27)"},
        ConfigurationCase{"feedNotAString", bundleWith(Json(42), kKey), false, "1.4.0 (27)"},
        ConfigurationCase{"keyNotAString", bundleWith("https://u.example.org/f", Json::array()), false, "1.4.0 (27)"}),
    CaseName());

// The service with an updater that is configured and whose automatic checks are off.
class ConfiguredService : public ::testing::Test {
protected:
    // The updater factory also checks that the feed address reaches the updater unchanged; the tab
    // is built last and declared after the service, so it is destroyed before the service it
    // refers to.
    ConfiguredService() {
        const BundleInfo bundle = BundleInfo::fromJsonText(dumpJson(bundleWith("https://u.example.org/f", kKey)));
        service = std::make_unique<UpdateService>(bundle, [this](const UpdaterConfiguration& config) {
            EXPECT_EQ(config.feedURL, "https://u.example.org/f");
            auto fake = std::make_unique<FakeUpdater>(executor, false, true);
            updater = fake.get();
            return fake;
        });
        tab = std::make_unique<UpdatesTab>(*service, bundle.lookup());
    }
    template <typename Widget> Widget* child(const char* name) { return tab->findChild<Widget*>(name); }

    // Declared first, so it is destroyed last and outlives the service and the fake that post
    // through it.
    GuiExecutor executor;
    FakeUpdater* updater = nullptr;
    std::unique_ptr<UpdateService> service;
    std::unique_ptr<UpdatesTab> tab;
};

// The download box is checked while disabled because the fake's download preference starts true;
// clicking checks forwards to the updater at once, but the box is enabled only once the event loop
// has run.
TEST_F(ConfiguredService, turningAutomaticChecksOnEnablesTheDownloadToggleAndRewordsTheStatus) {
    auto* checks = child<QCheckBox>("automaticallyChecks");
    auto* downloads = child<QCheckBox>("automaticallyDownloads");
    EXPECT_TRUE(downloads->isChecked()) << "a disabled toggle still shows the preference";
    checks->click();
    EXPECT_EQ(updater->calls.back(), "setAutomaticallyChecks:on");
    ASSERT_TRUE(processEventsUntil([&] { return downloads->isEnabled(); }));
    EXPECT_EQ(child<QLabel>("updateStatus")->text().toStdString(), "업데이트를 자동으로 확인합니다.");

    // Downloads are turned off first, so when checks go off again the box must be disabled and
    // still unchecked, and the service must read false from the updater.
    downloads->click();
    EXPECT_EQ(updater->calls.back(), "setAutomaticallyDownloads:off");
    checks->click();
    ASSERT_TRUE(processEventsUntil([&] { return !downloads->isEnabled(); }));
    EXPECT_FALSE(downloads->isChecked()) << "turning checks off keeps the download preference";
    EXPECT_FALSE(service->automaticallyDownloadsUpdates());
}

// Two identical assignments yield two calls, so the service does not compare with the current
// value before forwarding.
TEST_F(ConfiguredService, forwardsEveryAssignmentEvenOfTheSameValue) {
    service->setAutomaticallyChecksForUpdates(false);
    service->setAutomaticallyChecksForUpdates(false);
    EXPECT_EQ(std::count(updater->calls.begin(), updater->calls.end(), "setAutomaticallyChecks:off"), 2);
}

TEST_F(ConfiguredService, theButtonAsksTheUpdaterAndFollowsItsCanCheckFlag) {
    auto* button = child<QPushButton>("checkNow");
    ASSERT_TRUE(processEventsUntil([&] { return button->isEnabled(); }));
    button->click();
    EXPECT_EQ(updater->calls.back(), "checkForUpdates");

    // The button must follow the flag in both directions, each change arriving through a posted
    // report.
    updater->setCanCheck(false);
    ASSERT_TRUE(processEventsUntil([&] { return !button->isEnabled(); }));
    updater->setCanCheck(true);
    ASSERT_TRUE(processEventsUntil([&] { return button->isEnabled(); }));
}

// An empty bundle must never reach the updater factory, yet the service still holds and returns an
// assigned preference, and its status stays the not-configured text.
TEST(UnconfiguredService, keepsAnAssignedPreferenceWithoutAnUpdater) {
    UpdateService service(BundleInfo::fromJsonText("{}"), [](const UpdaterConfiguration&) -> std::unique_ptr<Updater> {
        ADD_FAILURE() << "no updater is made without a configuration";
        return nullptr;
    });
    service.setAutomaticallyChecksForUpdates(true);
    EXPECT_TRUE(service.automaticallyChecksForUpdates());
    EXPECT_EQ(service.statusText(), UpdateService::notConfiguredText());
}

// Three copies of the configuration note in a 240-pixel column must wrap: the note needs at least
// four font lines of height and at least the height heightForWidth asks for at its width.
TEST(MinimalSettingsNoteLayout, wrapsALongNoteInsteadOfCuttingIt) {
    QWidget column;
    auto* layout = new QVBoxLayout(&column);
    auto* section = new MinimalSettingsSection("섹션");
    auto* note = new MinimalSettingsNote(QString(UpdatesTab::configurationNoteText()).repeated(3),
                                         SettingsTextOpacity::tertiary);
    section->addContent(note);
    layout->addWidget(section);
    layout->addStretch(1);
    column.setFixedSize(240, 600);
    column.show();
    // Waits for layout to give the note a width inside the column before its height is measured.
    ASSERT_TRUE(processEventsUntil([&] { return note->width() > 0 && note->width() <= 240; }));
    EXPECT_GE(note->height(), 4 * note->fontMetrics().height());
    EXPECT_GE(note->height(), note->heightForWidth(note->width())) << "every line of the note gets its room";
}

} // namespace
} // namespace halvorin
