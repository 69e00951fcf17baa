/*
 * Checks DashboardStore against the fixture's fake coordinator. A table covers the hub label and
 * the active-work flag that the store derives from a published MonitoringState; further tests
 * cover selecting, adding, removing, moving and resetting servers, stepping the layout, and
 * forwarding cloud and rule commands. The helpers build shared runtimes and snapshots with chosen
 * GPU utilisations and processes. List tests compare the store's list with the JSON written to
 * settings and with the coordinator's last server update. Tests of ignored input compare the
 * settings write counter before and after the call.
 */
#include "QtWait.h"
#include "StoreFixture.h"
#include "core/CloudRecordFields.h"
#include "support/CaseName.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

#include <atomic>

namespace halvorin {
namespace {

using testsupport::CaseName;
using testsupport::processEventsUntil;
using testsupport::StoreFixture;

// Returns a shared const runtime; leaving `snapshot` empty gives a runtime with a phase and
// nothing captured.
std::shared_ptr<const ServerRuntime> runtime(ConnectionPhase phase, std::optional<HostSnapshot> snapshot = {}) {
    ServerRuntime made;
    made.phase = phase;
    made.snapshot = std::move(snapshot);
    return std::make_shared<const ServerRuntime>(std::move(made));
}

// Makes one GPU per utilisation, indexed and named by position ("GPU-0", "GPU-1", …) with 1000 MiB
// of memory, so {4.9} gives a single GPU at 4.9 %.
HostSnapshot snapshotAt(double capturedAt, std::vector<double> utilizations = {},
                        std::vector<GPUProcessRecord> processes = {}) {
    std::vector<GPUDevice> gpus;
    for (double utilization : utilizations) {
        GPUDevice gpu;
        gpu.index = std::int64_t(gpus.size());
        gpu.uuid = "GPU-" + std::to_string(gpus.size());
        gpu.utilization = utilization;
        gpu.memoryTotalMiB = 1000;
        gpus.push_back(gpu);
    }
    return HostSnapshot(UUID::random(), "node", Date{capturedAt}, 10, gpus, std::move(processes));
}

ExperimentRunSummary runWith(ExperimentRunStatus status) {
    ExperimentRunSummary run;
    run.runID = "run-1";
    run.status = status;
    return run;
}

// Derived values over a published state.
struct DerivedCase {
    const char* name;
    // A factory rather than a value, so each case builds its state, with fresh random ids, only
    // when it runs.
    std::function<MonitoringState()> state;
    const char* hubStatus;
    bool activeWork;
};

class Derived : public StoreFixture, public ::testing::WithParamInterface<DerivedCase> {};

TEST_P(Derived, answersFromThePublishedState) {
    makeStore();
    // No events are processed between the publish and the reads, so both answers must follow the
    // coordinator's state directly rather than wait for the relayed change signal.
    coordinator->publish(GetParam().state());
    EXPECT_EQ(store->hubStatusLabel(), GetParam().hubStatus);
    EXPECT_EQ(store->hasActiveWork(), GetParam().activeWork);
}

INSTANTIATE_TEST_SUITE_P(
    States, Derived,
    ::testing::Values(DerivedCase{"nothingYet", [] { return MonitoringState(); }, "연결 대기 중", false},
                      DerivedCase{"storageErrorWinsOverPolling",
                                  [] {
                                      MonitoringState s;
                                      // The storage error outranks both the poll in flight and the
                                      // online server. The online runtime has no snapshot, so
                                      // nothing counts as active work.
                                      s.storageErrorMessage = "disk full";
                                      s.refreshingServerIDs.insert(UUID::random());
                                      s.runtimes[UUID::random()] = runtime(ConnectionPhase::online);
                                      return s;
                                  },
                                  "저장소 확인 필요", false},
                      DerivedCase{"pollInFlight",
                                  [] {
                                      MonitoringState s;
                                      s.refreshingServerIDs.insert(UUID::random());
                                      return s;
                                  },
                                  "GPU 서버 수집 중", false},
                      DerivedCase{"oneServerOnline",
                                  [] {
                                      MonitoringState s;
                                      // One online server is enough for its label. Its only GPU,
                                      // at 4.9 %, stays below the 5.0 % that the
                                      // gpuAtFivePercentIsActive case counts as active.
                                      s.runtimes[UUID::random()] = runtime(ConnectionPhase::offline);
                                      s.runtimes[UUID::random()] =
                                          runtime(ConnectionPhase::online, snapshotAt(1, {4.9}));
                                      return s;
                                  },
                                  "Mac 허브 동작 중", false},
                      DerivedCase{"stalledRunWithIdleGPUsIsActive",
                                  [] {
                                      MonitoringState s;
                                      // A stalled run counts as active work even though the only
                                      // GPU is idle and its server is offline; the succeeded run
                                      // of the next case does not count.
                                      s.experimentRuns = {runWith(ExperimentRunStatus::stalled)};
                                      s.runtimes[UUID::random()] =
                                          runtime(ConnectionPhase::offline, snapshotAt(1, {0}));
                                      return s;
                                  },
                                  "연결 대기 중", true},
                      DerivedCase{"finishedRunIsNotActive",
                                  [] {
                                      MonitoringState s;
                                      s.experimentRuns = {runWith(ExperimentRunStatus::succeeded)};
                                      return s;
                                  },
                                  "연결 대기 중", false},
                      DerivedCase{"gpuAtFivePercentIsActive",
                                  [] {
                                      MonitoringState s;
                                      // Exactly 5.0 % counts as active, so together with the 4.9 %
                                      // case the bound lies between the two and includes 5.0.
                                      s.runtimes[UUID::random()] = runtime(ConnectionPhase::idle, snapshotAt(1, {5.0}));
                                      return s;
                                  },
                                  "연결 대기 중", true},
                      DerivedCase{"aProcessMakesIdleGPUsActive",
                                  [] {
                                      MonitoringState s;
                                      s.runtimes[UUID::random()] =
                                          runtime(ConnectionPhase::idle, snapshotAt(1, {0}, {GPUProcessRecord{}}));
                                      return s;
                                  },
                                  "연결 대기 중", true}),
    CaseName{});

class StoreOperations : public StoreFixture {
protected:
    // A store over servers A, B, C, D, with A selected.
    void makeStoreWithFourServers() {
        // Both migration flags are marked done before the store is built, because the tests rely
        // on the list reading exactly ABCD.
        setStoredServers({server("A", "a"), server("B", "b"), server("C", "c"), server("D", "d")});
        defaults->setBool(SettingsKey::migratedRTX4090Server, true);
        defaults->setBool(SettingsKey::migratedRTX3080TiServer, true);
        makeStore();
    }
    // Display names are single letters, so the order reads as a string such as "BCAD".
    std::string names() const {
        std::string out;
        for (const auto& each : store->servers()) {
            out += each.displayName;
        }
        return out;
    }
    // Uses at(), so a position past the end throws std::out_of_range.
    const UUID& idOf(std::size_t position) const { return store->servers().at(position).id; }
};

TEST_F(StoreOperations, latestSnapshotDateIsTheNewestCapture) {
    makeStore();
    // With no runtimes there is no date.
    EXPECT_EQ(store->latestSnapshotDate(), std::nullopt);
    MonitoringState state;
    state.runtimes[UUID::random()] = runtime(ConnectionPhase::online, snapshotAt(200));
    state.runtimes[UUID::random()] = runtime(ConnectionPhase::offline, snapshotAt(300));
    // The newest capture wins whatever the phase, so the offline server's 300 beats the online
    // 200. The runtime without a snapshot is skipped.
    state.runtimes[UUID::random()] = runtime(ConnectionPhase::idle);
    coordinator->publish(state);
    EXPECT_EQ(store->latestSnapshotDate(), Date{300});
}

TEST_F(StoreOperations, relaysABurstOfCoordinatorChangesAsOneChange) {
    makeStore();
    // Waits for the store's write of the launch-at-login setting before the spy starts counting,
    // so that write is not part of the burst.
    ASSERT_TRUE(processEventsUntil([&] { return defaults->boolValue(SettingsKey::launchAtLogin).has_value(); }));
    QSignalSpy changed(store.get(), &DashboardStore::changed);
    coordinator->publish(MonitoringState());
    coordinator->publish(MonitoringState());
    ASSERT_TRUE(processEventsUntil([&] { return changed.count() > 0; }));
    // After the first change arrives, another 50 ms of events gives a late second relay the chance
    // to show up; the two publishes must still count as one.
    testsupport::processEventsFor(std::chrono::milliseconds(50));
    EXPECT_EQ(changed.count(), 1);
}

TEST_F(StoreOperations, selectedServerFollowsTheSelection) {
    makeStoreWithFourServers();
    EXPECT_EQ(store->selectedServer()->displayName, "A");
    store->setSelectedServerID(idOf(2));
    EXPECT_EQ(store->selectedServer()->displayName, "C");
    // An id that is not in the list selects nothing rather than falling back to the first server.
    // Clearing the selection with nullopt does fall back to the first.
    store->setSelectedServerID(UUID::random());
    EXPECT_EQ(store->selectedServer(), std::nullopt) << "an id no longer listed selects nothing";
    store->setSelectedServerID(std::nullopt);
    EXPECT_EQ(store->selectedServer()->displayName, "A");
    store->setServers({});
    EXPECT_EQ(store->selectedServer(), std::nullopt);
}

TEST_F(StoreOperations, addServerAppendsADisabledServerAndSelectsIt) {
    makeStore();
    // Settings are empty here, so the store starts from four initial servers and the two added
    // ones land at positions 4 and 5.
    store->addServer();
    store->addServer();
    const auto& list = store->servers();
    ASSERT_EQ(list.size(), 6u);
    for (const auto& added : {list[4], list[5]}) {
        EXPECT_EQ(added.displayName, "새 GPU 서버");
        EXPECT_EQ(added.sshHost, "user@hostname");
        EXPECT_EQ(added.port, 22);
        EXPECT_EQ(added.accentHex, "A78BFA");
        EXPECT_FALSE(added.isEnabled);
        EXPECT_EQ(added.alerts, (ServerAlertConfiguration{true, 82.0, false, 95.0, false, 30}));
    }
    // Each add takes a fresh id, and the selection moves to the latest one.
    EXPECT_NE(list[4].id, list[5].id);
    EXPECT_EQ(store->selectedServerID(), list[5].id);
    EXPECT_EQ(storedServers(), list);
    EXPECT_EQ(coordinator->serverUpdates.back(), list);
}

TEST_F(StoreOperations, removingRepairsTheSelection) {
    makeStoreWithFourServers();
    store->setSelectedServerID(idOf(1));
    store->removeServers({0});
    EXPECT_EQ(names(), "BCD");
    // B is selected and only A is removed, so B stays selected.
    EXPECT_EQ(store->selectedServer()->displayName, "B") << "an unselected removal keeps the selection";

    // Positions refer to the list as it was before the call. From BCD, {0, 2} removes B and D
    // together and leaves C; removing them one after the other would have shifted D out of reach.
    // Because B was selected, C becomes selected.
    store->removeServers({0, 2});
    EXPECT_EQ(names(), "C");
    EXPECT_EQ(store->selectedServer()->displayName, "C") << "the first remaining server is selected";
    EXPECT_EQ(storedServers(), store->servers());
    EXPECT_EQ(coordinator->serverUpdates.back(), store->servers());

    // Removing the last server leaves no selection.
    store->removeServers({0});
    EXPECT_TRUE(store->servers().empty());
    EXPECT_EQ(store->selectedServerID(), std::nullopt);
}

TEST_F(StoreOperations, positionsOutsideTheListAreIgnored) {
    makeStoreWithFourServers();
    const int writesBefore = defaults->writes;
    // Both positions lie past the four servers, so nothing is removed and nothing is written.
    store->removeServers({4, 99});
    EXPECT_EQ(names(), "ABCD");
    EXPECT_EQ(defaults->writes, writesBefore);

    // Valid positions in the same call are still removed: 1 drops B, and 7 is skipped.
    store->removeServers({1, 7});
    EXPECT_EQ(names(), "ACD");
}

TEST_F(StoreOperations, removeServerByAnUnknownIdChangesNothing) {
    makeStoreWithFourServers();
    const int writesBefore = defaults->writes;
    const std::size_t updatesBefore = coordinator->serverUpdates.size();
    // An unknown id neither writes settings nor sends the coordinator a new list.
    store->removeServer(UUID::random());
    EXPECT_EQ(names(), "ABCD");
    EXPECT_EQ(defaults->writes, writesBefore);
    EXPECT_EQ(coordinator->serverUpdates.size(), updatesBefore);

    store->removeServer(idOf(3));
    EXPECT_EQ(names(), "ABC");
}

struct MoveCase {
    const char* name;
    // Positions in the ABCD list at the start of the test.
    std::size_t dragged;
    std::size_t target;
    const char* expected;
};

class MoveServer : public StoreOperations, public ::testing::WithParamInterface<MoveCase> {};

TEST_P(MoveServer, landsOnTheTargetsPosition) {
    makeStoreWithFourServers();
    const std::optional<UUID> selectedBefore = store->selectedServerID();
    // The dragged server takes the target's position and the servers in between shift by one. A
    // onto C gives BCAD, and D onto B gives ADBC. The selection (A) is kept by id.
    store->moveServer(idOf(GetParam().dragged), idOf(GetParam().target));
    EXPECT_EQ(names(), GetParam().expected);
    EXPECT_EQ(store->selectedServerID(), selectedBefore);
    EXPECT_EQ(storedServers(), store->servers());
}

INSTANTIATE_TEST_SUITE_P(Table, MoveServer,
                         ::testing::Values(MoveCase{"downOntoC", 0, 2, "BCAD"}, MoveCase{"upOntoB", 3, 1, "ADBC"},
                                           MoveCase{"ontoItself", 1, 1, "ABCD"},
                                           MoveCase{"toTheNeighbourBelow", 1, 2, "ACBD"},
                                           MoveCase{"toTheTop", 3, 0, "DABC"}),
                         CaseName{});

TEST_F(StoreOperations, movingWithAnUnknownIdChangesNothing) {
    makeStoreWithFourServers();
    const int writesBefore = defaults->writes;
    // An unknown id on either side leaves both the list and the settings untouched.
    store->moveServer(UUID::random(), idOf(0));
    store->moveServer(idOf(0), UUID::random());
    EXPECT_EQ(names(), "ABCD");
    EXPECT_EQ(defaults->writes, writesBefore);
}

TEST_F(StoreOperations, resetServersBringsBackTheDefaultsAndSelectsTheFirst) {
    makeStoreWithFourServers();
    // Even with D selected, reset selects the first of the initial servers.
    store->setSelectedServerID(idOf(3));
    store->resetServers();
    EXPECT_EQ(store->servers(), ServerConfiguration::initialServers());
    EXPECT_EQ(store->selectedServerID(), store->servers().front().id);
    EXPECT_EQ(storedServers(), store->servers());
}

TEST_F(StoreOperations, layoutStepsStopAtTheEndsWithoutWriting) {
    makeStore();
    // The store starts at detailed, the largest step, so growing further changes nothing and
    // writes no layout setting.
    store->makeLayoutLarger();
    EXPECT_EQ(store->layoutMode(), DashboardLayoutMode::detailed);
    EXPECT_FALSE(defaults->stringValue(SettingsKey::layoutMode));

    // Steps go detailed, mini, micro, and each real step writes the new mode's name.
    store->makeLayoutSmaller();
    EXPECT_EQ(defaults->stringValue(SettingsKey::layoutMode), "mini");
    store->makeLayoutSmaller();
    EXPECT_EQ(store->layoutMode(), DashboardLayoutMode::micro);
    const int writesBefore = defaults->writes;
    // At micro, the smallest step, shrinking writes nothing.
    store->makeLayoutSmaller();
    EXPECT_EQ(defaults->writes, writesBefore);

    // Growing from micro stops at mini, the next step up, rather than jumping back to detailed.
    store->makeLayoutLarger();
    EXPECT_EQ(store->layoutMode(), DashboardLayoutMode::mini) << "one step at a time";
    EXPECT_EQ(defaults->stringValue(SettingsKey::layoutMode), "mini");
}

TEST_F(StoreOperations, forwardsTheCloudAndRuleCommands) {
    makeStore();
    // Calls the coordinator received while the store was built are dropped, so only the commands
    // below are compared.
    coordinator->calls.clear();
    ExperimentAlertRule rule;
    rule.id = "rule-7";
    store->syncCloudNow();
    store->unpairMobile();
    store->sendTestIPhoneAlert();
    store->saveExperimentAlertRule(rule);
    store->deleteExperimentAlertRule("rule-8");
    store->deleteAllStoredData();
    // The test alert is forwarded as sendTestCloudAlert, and the fake records each rule command
    // with its rule id after a colon.
    EXPECT_EQ(coordinator->calls,
              (std::vector<std::string>{"syncCloudNow", "unpairMobile", "sendTestCloudAlert",
                                        "saveExperimentAlertRule:rule-7", "deleteExperimentAlertRule:rule-8",
                                        "deleteAllStoredData"}));
}

} // namespace
} // namespace halvorin
