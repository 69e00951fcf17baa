/*
 * Checks what the coordinator's commands leave in the published state. A parameterised suite runs
 * each command after an optional arrange step, which makes the fake database or transport fail. It
 * then waits for the cloud diagnostic or storage error text and compares it with a fixed string.
 * Other tests cover the collector name sent when pairing, the time stamp a saved rule gets, the
 * tombstone a deleted rule leaves, and a deletion of all data while a poll is held. The last test
 * checks how start clamps the poll interval and when notification permission is requested.
 */
#include "CoordinatorTestSupport.h"

#include "support/CaseName.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

namespace halvorin {
namespace {

using testsupport::CoordinatorHarness;
using testsupport::FaultyDatabase;
using testsupport::Gate;
using testsupport::kStartTime;
using testsupport::makeServer;
using testsupport::makeSnapshot;
using testsupport::waitUntil;
using Operation = FaultyDatabase::Operation;

// Picks which optional message of MonitoringState a case reads.
enum class Field { cloudDiagnostic, storageError };

// The rule has no server and uses the failed kind; the updatedAt passed in is overwritten on save,
// as the rule-stamping test below shows.
ExperimentAlertRule ruleWithID(const std::string& id, Date updatedAt = Date{0}) {
    ExperimentAlertRule rule;
    rule.id = id;
    rule.kind = ExperimentAlertRuleKind::failed;
    rule.updatedAt = updatedAt;
    return rule;
}

// arrange may be null; it runs only when set, before the command.
struct OutcomeCase {
    const char* name;
    std::function<void(CoordinatorHarness&)> arrange;
    std::function<void(MonitoringCoordinator&)> command;
    Field field;
    std::string expected;
};

class CommandOutcome : public ::testing::TestWithParam<OutcomeCase> {};

// Messages are published asynchronously, so the test first waits for the chosen field to be set
// and then compares the state read afterwards.
TEST_P(CommandOutcome, showsItsFixedText) {
    CoordinatorHarness harness;
    if (GetParam().arrange) {
        GetParam().arrange(harness);
    }
    GetParam().command(*harness.coordinator);
    const auto field = [&](const MonitoringState& state) {
        return GetParam().field == Field::cloudDiagnostic ? state.cloudDiagnosticMessage : state.storageErrorMessage;
    };
    ASSERT_TRUE(harness.waitFor([&](const MonitoringState& state) { return field(state).has_value(); }));
    EXPECT_EQ(field(*harness.state()), GetParam().expected);
}

// The callback is null: these cases read the outcome only from the published state.
void pair(MonitoringCoordinator& coordinator) {
    coordinator.pairMobile("ABCD-EFGH-JKLM", nullptr);
}
void unpair(MonitoringCoordinator& coordinator) {
    coordinator.unpairMobile();
}
void sendTest(MonitoringCoordinator& coordinator) {
    coordinator.sendTestCloudAlert();
}
void saveRule(MonitoringCoordinator& coordinator) {
    coordinator.saveExperimentAlertRule(ruleWithID("rule-1"));
}
void deleteRule(MonitoringCoordinator& coordinator) {
    coordinator.deleteExperimentAlertRule("rule-1");
}
void deleteAll(MonitoringCoordinator& coordinator) {
    coordinator.deleteAllStoredData();
}
// Builds an arrange step that makes the fake database fail one operation; every expected text for
// such a case ends in the fake's "disk I/O error".
std::function<void(CoordinatorHarness&)> failing(Operation operation) {
    return [operation](CoordinatorHarness& harness) {
        harness.database->fail(operation);
    };
}

INSTANTIATE_TEST_SUITE_P(
    Commands, CommandOutcome,
    ::testing::Values(
        OutcomeCase{"pairingSucceeded", nullptr, pair, Field::cloudDiagnostic, "iPhone·Android 계정과 연결되었습니다."},
        OutcomeCase{"pairingFailed", [](CoordinatorHarness& h) { h.transport->failPair("코드가 만료되었습니다."); },
                    pair, Field::cloudDiagnostic, "모바일 연결에 실패했습니다: 코드가 만료되었습니다."},
        OutcomeCase{"unpairingSucceeded", nullptr, unpair, Field::cloudDiagnostic,
                    "이 Mac의 모바일 연결을 해제했습니다."},
        OutcomeCase{"unpairingFailed", [](CoordinatorHarness& h) { h.transport->failUnpair("keychain locked"); },
                    unpair, Field::cloudDiagnostic, "연결 해제에 실패했습니다: keychain locked"},
        OutcomeCase{"testAlertSent", nullptr, sendTest, Field::cloudDiagnostic,
                    "테스트 알림을 모바일로 보냈습니다. 푸시가 늦어도 앱을 열면 다시 가져옵니다."},
        OutcomeCase{"testAlertQueuedWhileSyncIsUnavailable",
                    [](CoordinatorHarness& h) { h.transport->failPrepare("모바일 연결이 필요합니다."); }, sendTest,
                    Field::cloudDiagnostic, "테스트 알림을 전송 대기열에 저장했습니다. 모바일 연결이 필요합니다."},
        OutcomeCase{"testAlertNotStored", failing(Operation::recordAlertEvent), sendTest, Field::cloudDiagnostic,
                    "테스트 알림을 저장하지 못했습니다: disk I/O error"},
        OutcomeCase{"ruleNotSaved", failing(Operation::saveRule), saveRule, Field::storageError,
                    "알림 규칙을 저장하지 못했습니다: disk I/O error"},
        OutcomeCase{"ruleNotDeleted", failing(Operation::deleteRule), deleteRule, Field::storageError,
                    "알림 규칙을 삭제하지 못했습니다: disk I/O error"},
        OutcomeCase{"localDeletionFailedHidesTheCloudError",
                    [](CoordinatorHarness& h) {
                        // Both deletions fail, and the expected text carries only the local
                        // database error, not the transport's "offline".
                        h.database->fail(Operation::deleteAll);
                        h.transport->failDeleteAll("offline");
                    },
                    deleteAll, Field::storageError, "모니터링 데이터를 삭제하지 못했습니다: disk I/O error"},
        OutcomeCase{"cloudDeletionFailed", [](CoordinatorHarness& h) { h.transport->failDeleteAll("offline"); },
                    deleteAll, Field::storageError,
                    "로컬 데이터는 삭제했지만 공유 요약은 삭제하지 못했습니다: offline"}),
    testsupport::CaseName{});

// hostName is what the host-name provider returns; sent is the collector name the transport must
// receive.
struct NameCase {
    const char* name;
    std::optional<std::string> hostName;
    std::string sent;
};

class PairingName : public ::testing::TestWithParam<NameCase> {};

TEST_P(PairingName, isTheHostNameOrTheFixedFallback) {
    CoordinatorHarness::Setup setup;
    // GetParam is static, so this captureless lambda can call it whenever the harness asks for the
    // host name.
    setup.hostName = [] {
        return GetParam().hostName;
    };
    CoordinatorHarness harness(std::move(setup));
    // -1 marks a callback that has not run yet; 1 and 0 record true and false.
    std::atomic<int> paired = -1;
    harness.coordinator->pairMobile("ABCD-EFGH-JKLM", [&](bool result) { paired = result ? 1 : 0; });
    ASSERT_TRUE(waitUntil([&] { return paired != -1; }));
    EXPECT_EQ(paired, 1);
    EXPECT_EQ(harness.transport->pairedCollectorName(), GetParam().sent);
}

// An empty name and no name at all both fall back to the same fixed collector name.
INSTANTIATE_TEST_SUITE_P(Hosts, PairingName,
                         ::testing::Values(NameCase{"namedHost", "lab-desktop", "lab-desktop"},
                                           NameCase{"emptyName", "", "Mac Halvorin"},
                                           NameCase{"noName", std::nullopt, "Mac Halvorin"}),
                         testsupport::CaseName{});

// The rule is saved with updatedAt 5, but the state shows kStartTime, the clock's time. After
// deletion the row stays in the database, marked deleted.
TEST(CoordinatorRules, savingStampsTheCurrentTimeAndDeletingDropsTheRuleFromTheList) {
    CoordinatorHarness harness;
    harness.coordinator->saveExperimentAlertRule(ruleWithID("rule-1", Date{5}));
    ASSERT_TRUE(harness.waitFor([](const MonitoringState& state) { return state.experimentAlertRules.size() == 1; }));
    EXPECT_EQ(harness.state()->experimentAlertRules.front().updatedAt, Date{kStartTime});

    harness.coordinator->deleteExperimentAlertRule("rule-1");
    ASSERT_TRUE(harness.waitFor([](const MonitoringState& state) { return state.experimentAlertRules.empty(); }));
    EXPECT_TRUE(harness.database->real().loadAlertRulesIncludingDeleted().front().isDeleted);
}

// A poll under way when everything is deleted returns afterwards: nothing of it is stored or shown, and the
// restarted worker polls as soon as it has ended.
TEST(CoordinatorDeletion, clearsEverythingDropsPollsBegunBeforeAndRestartsMonitoring) {
    const ServerConfiguration server = makeServer("gpu-a");
    auto gate = std::make_shared<Gate>();
    std::atomic<int> poll = 0;
    CoordinatorHarness harness; // ends before what its source's script uses
    // Only the second poll blocks at the gate, and its snapshot is dated kStartTime + 100. The
    // first and third polls return snapshots dated kStartTime, so the surviving date shows which
    // poll was kept.
    harness.source->script(server.id, [&](const ServerConfiguration&, std::stop_token) {
        if (++poll == 2) {
            gate->pass();
            return makeSnapshot(server.id, Date{kStartTime + 100}, 77, 40);
        }
        return makeSnapshot(server.id, Date{kStartTime}, 0, 40);
    });
    harness.coordinator->start({server}, 3, false);
    // One recorded delay means the first poll ended and the worker is sleeping.
    ASSERT_TRUE(waitUntil([&] { return harness.sleeps->delays().size() == 1; }));
    harness.coordinator->saveExperimentAlertRule(ruleWithID("rule-1"));
    harness.sleeps->release();
    // The second poll is now held inside the script, started before the deletion below.
    ASSERT_TRUE(waitUntil([&] { return gate->arrivals() == 1; }));

    harness.coordinator->deleteAllStoredData();
    ASSERT_TRUE(waitUntil([&] { return harness.transport->deletions() == 1; }));
    ASSERT_TRUE(harness.waitFor([](const MonitoringState& state) { return state.experimentAlertRules.empty(); }));
    // The held poll now returns its kStartTime + 100 snapshot after everything was cleared.
    gate->open();

    // A second delay and a third poll show that the restarted worker polled again once the held
    // poll ended.
    ASSERT_TRUE(waitUntil([&] { return harness.sleeps->delays().size() == 2 && poll == 3; }));
    const auto runtime = harness.runtime(server.id);
    EXPECT_EQ(runtime->phase, ConnectionPhase::online);
    // Both the shown and the stored snapshot come from the third poll, so the held poll's result
    // was dropped.
    EXPECT_EQ(runtime->snapshot->capturedAt(), Date{kStartTime});
    const auto stored = harness.database->real().loadRuntimes({server}, Date{kStartTime + 200});
    EXPECT_EQ(stored.at(server.id).snapshot->capturedAt(), Date{kStartTime});
    EXPECT_EQ(harness.state()->storageErrorMessage, std::nullopt);
    EXPECT_TRUE(harness.waitFor([](const MonitoringState& state) {
        return state.cloudSyncState.kind() != CloudSyncState::Kind::stopped;
    })) << "the sync loop runs again";
}

// An interval of 0.5 is raised to 1 and 90 is lowered to 60. Each start with notifications on asks
// for permission, giving 2 requests; switching off asks nothing, and switching on again makes 3.
TEST(CoordinatorSettings, startClampsTheIntervalAndEverySwitchOnAsksForPermission) {
    CoordinatorHarness harness;
    harness.coordinator->start({}, 0.5, true);
    EXPECT_EQ(harness.coordinator->pollInterval(), 1);
    harness.coordinator->start({}, 90, true);
    EXPECT_EQ(harness.coordinator->pollInterval(), 60);
    ASSERT_TRUE(waitUntil([&] { return harness.center->authorizationRequests() == 2; }));

    harness.coordinator->updateNotificationsEnabled(false);
    harness.coordinator->updateNotificationsEnabled(true);
    ASSERT_TRUE(waitUntil([&] { return harness.center->authorizationRequests() == 3; }));
}

} // namespace
} // namespace halvorin
