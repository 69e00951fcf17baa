// The pairing field of the hub section, through the store and the real monitoring coordinator, pairs this computer
// with the phone's account at the fake cloud: the backend's claim and the authentication emulator's sign-in.

#include "SettingsWidgetFixture.h"
#include "views/settings/MacHubSection.h"
#include "views/settings/SettingsForm.h"

#include "alerts/FreedesktopNotificationCenter.h"
#include "engine/sync/FirebaseFakeCloud.h"
#include "monitoring/HistoryArchiveStore.h"
#include "monitoring/HubEnvironmentMonitor.h"
#include "monitoring/MonitoringCoordinator.h"
#include "monitoring/SleepActivityController.h"
#include "sync/FirebaseRESTSyncTransport.h"

#include <QLineEdit>
#include <QTest>

#include <cstdlib>
#include <memory>

namespace halvorin::testsupport {
namespace {

// No desktop bus is reached: the hub's notifications, wake reports and sleep hold have nowhere to go.
constexpr const char* kNoBus = "unix:path=/nonexistent/halvorin-test-bus";

class PairingWithFakeCloud : public SettingsWidgetFixture {
protected:
    // Both desktop buses point at a path that does not exist. The fake cloud folder is set with
    // overwrite 0, so a folder already given in the environment is kept over the fixture
    // directory.
    void SetUp() override {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", kNoBus, 1);
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", kNoBus, 1);
        ::setenv(FakeCloud::kFolderVariable, HALVORIN_FAKE_CLOUD_FIXTURE_DIR, 0);
        // The tenant must exist before the store, because building the coordinator reads its
        // backend URL and endpoints.
        cloud = std::make_unique<FakeCloudTenant>();
        setUsersServers({});
        // The store builds its coordinator through this lambda, so the monitoring it starts next
        // runs on makeCoordinator's coordinator.
        store = std::make_unique<DashboardStore>(
            defaults, source, database,
            [this](const MonitoringCoordinatorInputs& inputs) { return makeCoordinator(inputs); }, loginItem, executor,
            clock);
        store->startMonitoring();
    }

    // The source, persistence and collector ID come from the store's inputs unchanged. The
    // archive, monitor and sleep controller are fresh, and the sync transport uses the tenant's
    // URL and endpoints, an empty in-memory credential store and 60 second timeouts.
    std::unique_ptr<MonitoringCoordinating> makeCoordinator(const MonitoringCoordinatorInputs& inputs) {
        MonitoringCoordinatorParts parts;
        parts.source = inputs.source;
        parts.persistence = inputs.persistence;
        parts.notificationCenter = std::make_shared<FreedesktopNotificationCenter>(kNoBus);
        parts.historyArchiveStore = std::make_unique<HistoryArchiveStore>(folder.path() / "history-v1.json");
        parts.environmentMonitor = std::make_unique<HubEnvironmentMonitor>();
        parts.sleepActivityController = std::make_unique<SleepActivityController>();
        parts.syncTransport = std::make_shared<FirebaseRESTSyncTransport>(
            FirebaseHubConfiguration{"demo-halvorin", "test-key", cloud->backendURL()},
            std::make_shared<InMemoryCredentialStore>(), FakeCloud::shared().client(), cloud->endpoints(),
            FirebaseTimeouts{std::chrono::seconds(60), std::chrono::seconds(60)});
        parts.collectorID = inputs.collectorID;
        // The executor belongs to the inputs, so the shared pointer's deleter does nothing; the
        // coordinator must not outlive that executor.
        parts.executor = std::shared_ptr<Executor>(&inputs.executor, [](Executor*) {});
        return std::make_unique<MonitoringCoordinator>(std::move(parts));
    }

    // Holds the history archive file that each coordinator built here writes.
    TemporaryFolder folder{"halvorin-pairing"};
    std::unique_ptr<FakeCloudTenant> cloud;
};

// The code is registered in upper case for the tenant's user but typed in lower case, so pairing
// must accept it regardless of case.
TEST_F(PairingWithFakeCloud, aTypedCodePairsThroughTheBackendAndTheSignIn) {
    cloud->addPairingCode("ABCD2345EFGH", cloud->userID(), "backend-collector");
    MacHubSection section(*store);
    section.resize(560, 400);
    showActive(&section);
    auto* field = child<QLineEdit>(&section, "pairingCodeField");
    field->setFocus();
    QTest::keyClicks(field, "abcd2345efgh");
    QTest::mouseClick(child<ToneButton>(&section, "connectButton"), Qt::LeftButton);

    auto* note = child<ToneLabel>(&section, "cloudDiagnosticNote");
    // Waits up to 60 seconds for any note. On timeout it reports the coordinator's diagnostic, the
    // sync state, every request the cloud saw and what is left in the field.
    ASSERT_TRUE(processEventsUntil([&] { return !note->text().isEmpty(); }, std::chrono::seconds(60)))
        << "diagnostic: " << store->monitoring().state()->cloudDiagnosticMessage.value_or("(none)")
        << " sync: " << store->monitoring().state()->cloudSyncState.message()
        << " requests: " << cloud->requests().dump() << " field: " << field->text().toStdString();
    EXPECT_EQ(note->text().toStdString(), "iPhone·Android 계정과 연결되었습니다.");
    EXPECT_TRUE(field->text().isEmpty()) << "a successful pairing empties the field";
    // One claim only: the click must not send the code twice.
    EXPECT_EQ(cloud->requests("claim").size(), 1u);
}

} // namespace
} // namespace halvorin::testsupport
