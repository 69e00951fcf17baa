/*
 * Tests the store's launch-at-login handling against FakeLoginItemManager, and the queuing of this
 * device's preference record in the sync outbox. SetLaunchAtLogin waits until the launch-time
 * status has been written, asks for a change, waits for the second status read, then checks the
 * shown value, the error message and the stored setting. DevicePreference wraps the real database
 * in CountingPersistence to count enqueueSync calls, and builds the store with a short delay
 * passed through DashboardStoreOptions.
 */
#include "QtWait.h"
#include "StoreFixture.h"
#include "core/CloudRecordFields.h"
#include "support/CaseName.h"

#include <gtest/gtest.h>

#include <atomic>

namespace halvorin {
namespace {

using testsupport::CaseName;
using testsupport::FakeLoginItemManager;
using testsupport::processEventsUntil;
using testsupport::StoreFixture;
using OnSet = FakeLoginItemManager::OnSet;

// Uses the fixture's default login item manager.
class LoginItem : public StoreFixture {};

// A stored true shows first. Once the system's status is read, it turns false, the setting is
// rewritten to false, and no error message is set.
TEST_F(LoginItem, theSystemsStatusReplacesTheStoredValueAtLaunch) {
    defaults->setBool(SettingsKey::launchAtLogin, true);
    makeStore();
    EXPECT_TRUE(store->launchAtLogin()) << "the stored value shows until the status is known";
    ASSERT_TRUE(processEventsUntil([&] { return !store->launchAtLogin(); }));
    EXPECT_EQ(defaults->boolValue(SettingsKey::launchAtLogin), false);
    EXPECT_EQ(store->loginItemErrorMessage(), std::nullopt);
}

// Row fields: the system's status at launch, how the fake reacts to a set, the value asked for,
// and the expected shown value and message.
struct LoginCase {
    const char* name;
    LoginItemStatus initial;
    OnSet onSet;
    bool wanted;
    bool expectedLaunchAtLogin;
    std::optional<std::string> expectedMessage;
};

class SetLaunchAtLogin : public StoreFixture, public ::testing::WithParamInterface<LoginCase> {};

// Two status reads are the launch read and the re-read after the set. The outcome follows the
// re-read status, not the value asked for: a system error leaves an enabled item true and shows
// the system's own text, and a set that silently does nothing leaves it false with the approval
// message.
TEST_P(SetLaunchAtLogin, readsTheStatusAgainAndWordsTheOutcome) {
    const LoginCase& row = GetParam();
    loginItem = std::make_shared<FakeLoginItemManager>(row.initial, row.onSet);
    makeStore();
    // The launch-time status has landed once it is written.
    ASSERT_TRUE(processEventsUntil([&] { return defaults->boolValue(SettingsKey::launchAtLogin).has_value(); }));

    store->setLaunchAtLogin(row.wanted);
    ASSERT_TRUE(processEventsUntil([&] { return loginItem->statusReads() == 2; }));
    ASSERT_TRUE(processEventsUntil([&] {
        return store->launchAtLogin() == row.expectedLaunchAtLogin &&
               store->loginItemErrorMessage() == row.expectedMessage;
    })) << store->loginItemErrorMessage().value_or("(none)");
    EXPECT_EQ(defaults->boolValue(SettingsKey::launchAtLogin), row.expectedLaunchAtLogin);
}

// kApproval is the store's own wording; kRequiresApproval comes from the error type's description.
const std::string kApproval = "시스템 설정의 로그인 항목에서 Halvorin를 승인하세요.";
const std::string kRequiresApproval = LoginItemManagerError::requiresApproval().errorDescription();

INSTANTIATE_TEST_SUITE_P(
    Outcomes, SetLaunchAtLogin,
    ::testing::Values(
        LoginCase{"registers", LoginItemStatus::notRegistered, OnSet::register_, true, true, std::nullopt},
        LoginCase{"unregisters", LoginItemStatus::enabled, OnSet::register_, false, false, std::nullopt},
        LoginCase{"registeredButWaitingForApproval", LoginItemStatus::notRegistered, OnSet::registerNeedingApproval,
                  true, true, kRequiresApproval},
        LoginCase{"systemErrorKeepsTheRealStatus", LoginItemStatus::enabled, OnSet::throwSystemError, false, true,
                  std::string("The operation couldn’t be completed.")},
        LoginCase{"silentlyNotRegistered", LoginItemStatus::notRegistered, OnSet::nothing, true, false, kApproval}),
    CaseName{});

// The database under the store, counting the device preferences queued through it.
class CountingPersistence final : public SnapshotRepository {
public:
    // Holds the database, to which every override forwards unchanged.
    explicit CountingPersistence(std::shared_ptr<TelemetryDatabase> database)
        : m_database(std::move(database)) {}

    // Number of enqueueSync calls; atomic, and polled by the tests' wait loops.
    std::atomic<int> enqueued{0};

    void saveServers(const std::vector<ServerConfiguration>& servers) override { m_database->saveServers(servers); }
    void saveSnapshot(const HostSnapshot& snapshot, const ServerConfiguration& server) override {
        m_database->saveSnapshot(snapshot, server);
    }
    std::unordered_map<UUID, ServerRuntime> loadRuntimes(const std::vector<ServerConfiguration>& servers,
                                                         Date now) override {
        return m_database->loadRuntimes(servers, now);
    }
    bool importLegacyHistoryIfNeeded(const HistoryArchive& archive) override {
        return m_database->importLegacyHistoryIfNeeded(archive);
    }
    std::optional<PersistedAlertState> loadAlertState(const std::string& key) override {
        return m_database->loadAlertState(key);
    }
    void saveAlertState(const PersistedAlertState& state) override { m_database->saveAlertState(state); }
    void removeAlertState(const std::string& key) override { m_database->removeAlertState(key); }
    std::optional<std::string> loadCursor(const UUID& serverID, const std::string& stream) override {
        return m_database->loadCursor(serverID, stream);
    }
    void saveCursor(const std::string& cursor, const UUID& serverID, const std::string& stream) override {
        m_database->saveCursor(cursor, serverID, stream);
    }
    // Counts only after the database call returns, so an enqueue that throws is not counted.
    void enqueueSync(const std::string& recordType, const std::string& recordID, const std::string& operation,
                     const std::vector<std::uint8_t>& payload, const std::string& deduplicationKey,
                     Date createdAt) override {
        m_database->enqueueSync(recordType, recordID, operation, payload, deduplicationKey, createdAt);
        ++enqueued;
    }
    std::vector<SyncOutboxItem> pendingSyncItems(std::int64_t limit, Date now) override {
        return m_database->pendingSyncItems(limit, now);
    }
    void markSyncItemCompleted(const SyncOutboxItem& item) override { m_database->markSyncItemCompleted(item); }
    void markSyncItemFailed(const SyncOutboxItem& item, std::int64_t attemptCount, Date nextAttemptAt) override {
        m_database->markSyncItemFailed(item, attemptCount, nextAttemptAt);
    }
    void recordAlertEvent(const CloudAlertEvent& event) override { m_database->recordAlertEvent(event); }

private:
    std::shared_ptr<TelemetryDatabase> m_database;
};

class DevicePreference : public StoreFixture {
protected:
    // Builds the store directly instead of through makeStore, to inject the counting persistence
    // and the preference delay; the coordinator factory keeps a pointer to the fake coordinator it
    // creates.
    DashboardStore& makeCountingStore(std::chrono::milliseconds delay) {
        counting = std::make_shared<CountingPersistence>(database);
        store = std::make_unique<DashboardStore>(
            defaults, source, counting,
            [this](const MonitoringCoordinatorInputs& inputs) {
                auto made = std::make_unique<testsupport::FakeMonitoringCoordinator>(inputs.executor);
                coordinator = made.get();
                return made;
            },
            loginItem, executor, clock, DashboardStoreOptions{delay});
        return *store;
    }
    // Reads up to 100 pending items at a time far after the fixture clock's 1'700'000'000, so
    // items whose retry time lies ahead are included too.
    std::vector<SyncOutboxItem> outbox() { return database->pendingSyncItems(100, Date{4'000'000'000}); }

    std::shared_ptr<CountingPersistence> counting;
};

// Without any change, one save is queued at launch under "device-preference-mac-" plus the
// collector id, stamped with the clock's time and holding the default preferences.
TEST_F(DevicePreference, isQueuedShortlyAfterLaunch) {
    makeCountingStore(std::chrono::milliseconds(1));
    ASSERT_TRUE(processEventsUntil([&] { return counting->enqueued == 1; }));
    const auto items = outbox();
    ASSERT_EQ(items.size(), 1u);
    const std::string expectedID = "device-preference-mac-" + store->collectorID();
    EXPECT_EQ(items[0].recordType, "DevicePreference");
    EXPECT_EQ(items[0].recordID, expectedID);
    EXPECT_EQ(items[0].operation, "save");
    EXPECT_EQ(items[0].createdAt, Date{1'700'000'000});
    const CloudRecordFields fields =
        decodeCloudRecordFields(std::string(items[0].payload.begin(), items[0].payload.end()));
    CloudDevicePreference expected;
    expected.deviceID = "mac-" + store->collectorID();
    expected.platform = "macOS";
    expected.appearance = "system";
    expected.updatedAt = Date{1'700'000'000};
    EXPECT_EQ(fields, expected.recordFields());
}

// The clock moves 5 then 1 second, so the single queued item carries the last change's time,
// 1'700'000'006. It merges every change of the burst: light appearance and notifications on. A
// further 100 ms brings no second enqueue.
TEST_F(DevicePreference, aBurstOfChangesQueuesOnlyTheLast) {
    // The wait runs on the event loop, which does not run during the burst.
    makeCountingStore(std::chrono::milliseconds(1));
    clock.advance(5);
    store->setAppearance(AppAppearance::dark);
    store->setNotificationsEnabled(true);
    clock.advance(1);
    store->setAppearance(AppAppearance::light);

    ASSERT_TRUE(processEventsUntil([&] { return counting->enqueued >= 1; }));
    testsupport::processEventsFor(std::chrono::milliseconds(100));
    EXPECT_EQ(counting->enqueued, 1);
    const auto items = outbox();
    ASSERT_EQ(items.size(), 1u);
    const CloudRecordFields fields =
        decodeCloudRecordFields(std::string(items[0].payload.begin(), items[0].payload.end()));
    EXPECT_EQ(fields.values.at("appearance"), CloudFieldValue::string("light"));
    EXPECT_EQ(fields.values.at("notificationsEnabled"), CloudFieldValue::boolean(true));
    EXPECT_EQ(items[0].createdAt, Date{1'700'000'006});
}

// A regular file where the database folder should be keeps the database from opening; the change
// still reaches the settings and the store, but nothing is queued.
TEST_F(DevicePreference, aDatabaseThatCannotOpenLeavesTheSettingsAlone) {
    testsupport::writeFile(folder.path() / "not-a-folder", "x");
    database = std::make_shared<TelemetryDatabase>(folder.path() / "not-a-folder" / "halvorin.sqlite", clock);
    makeCountingStore(std::chrono::milliseconds(1));
    store->setAppearance(AppAppearance::dark);
    testsupport::processEventsFor(std::chrono::milliseconds(50));
    EXPECT_EQ(counting->enqueued, 0);
    EXPECT_EQ(defaults->stringValue(SettingsKey::appearance), "dark");
    EXPECT_EQ(store->appearance(), AppAppearance::dark);
}

} // namespace
} // namespace halvorin
