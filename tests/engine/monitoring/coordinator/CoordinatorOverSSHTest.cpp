/*
 * Runs the coordinator end to end against a FakeGpuHost reached through a real ssh executable,
 * with SSHSnapshotCollector as the source that `overSSH` builds. FakeGpuState holds the GPU rows,
 * journal lines and agent setup the fake host serves, and each test fills it before the harness
 * starts. The first test follows one poll into storage, the temperature alert, an experiment
 * rule's notification on a private session bus and the cloud outbox. The second stops and restarts
 * sshd to check back-off and a single loss and recovery alert, and the third checks that removing
 * a server ends its hanging remote command. Notifications are counted either in the harness's
 * recording center or in the mock notification server's log.
 */
#include "CoordinatorTestSupport.h"

#include "alerts/FreedesktopNotificationCenter.h"
#include "core/SSHSnapshotCollector.h"
#include "engine/alerts/NotificationBus.h"
#include "support/FakeGpuHost.h"
#include "support/SSHValues.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>

namespace halvorin {
namespace {

using testsupport::CoordinatorHarness;
using testsupport::FakeGpuHost;
using testsupport::FakeGpuState;
using testsupport::runOptionsIn;
using testsupport::serverAt;
using testsupport::TemporaryFolder;
using testsupport::waitUntil;

// The same id appears in the GPU row and as the key of the runtime's history series.
const std::string kGPU = "GPU-5d1d1c2a-9a3e-4f0b-8c6d-0123456789ab";
// One A100 at 50 % and 90 °C, above the default threshold of 82 °C.
const std::string kHotGPURow =
    "0, " + kGPU + ", NVIDIA A100-SXM4-80GB, 50, 40960, 81920, 90, 250.10, 400.00, 535.104.05";

// A run that starts and finishes with reason "completed", which the test expects to show as
// succeeded and to fire the succeeded rule.
const std::vector<std::string> kFinishedRun{
    R"({"schema_version":1,"event_id":"e2e-1","run_id":"e2e-run","sequence":1,"type":"run.start",)"
    R"("timestamp":"2025-10-09T08:00:00Z","project":"llm","name":"llama-7b"})",
    R"({"schema_version":1,"event_id":"e2e-2","run_id":"e2e-run","sequence":2,"type":"run.finish",)"
    R"("timestamp":"2025-10-09T09:00:00Z","project":"llm","name":"llama-7b","reason":"completed","progress":1.0})"};

// Counts the requests whose title matches exactly, taken from one copy of the center's list.
int titled(const CoordinatorHarness& harness, const std::string& title) {
    const auto requests = harness.center->requests();
    return static_cast<int>(
        std::ranges::count_if(requests, [&](const NotificationRequest& request) { return request.title == title; }));
}

// Waiting for the authorization request shows the setting has reached the center before any poll
// runs; the ASSERT returns only from this helper.
void enableNotifications(CoordinatorHarness& harness) {
    harness.coordinator->updateNotificationsEnabled(true);
    ASSERT_TRUE(waitUntil([&] { return harness.center->authorizationRequests() >= 1; }));
}

// The init-captures hold the ssh executable path and run options as values, so the factory does
// not refer back to host, state or folder; the harness passes in its clock.
CoordinatorHarness::Setup overSSH(const FakeGpuHost& host, const FakeGpuState& state, const TemporaryFolder& folder) {
    CoordinatorHarness::Setup setup;
    setup.makeSource = [executable = host.sshExecutableFor(state).string(),
                        options = runOptionsIn(folder)](const Clock& clock) {
        return std::make_shared<SSHSnapshotCollector>(executable, options, clock);
    };
    return setup;
}

// Searches for the title in quotes, so a title that is only the start of a longer one is not
// counted; each hit resumes one character further on.
int notified(const testsupport::MockNotificationServer& server, const std::string& title) {
    const std::string log = server.log();
    const std::string quoted = "\"" + title + "\"";
    int count = 0;
    for (auto at = log.find(quoted); at != std::string::npos; at = log.find(quoted, at + 1)) {
        ++count;
    }
    return count;
}

// One poll with every part that runs here: the collector over real SSH, the database file, the alert evaluator and
// the experiment rules posting to the desktop notification service on a private bus, and the sync engine draining
// the outbox into a fake cloud.
TEST(CoordinatorOverSSH, onePollReachesStorageAlertsExperimentRulesAndTheCloud) {
    const FakeGpuHost& host = FakeGpuHost::shared();
    TemporaryFolder folder;
    FakeGpuState state(folder.path() / "gpu-state");
    state.setGpuRows({kHotGPURow});
    state.setComputeAppRows({});
    state.installAgent(FakeGpuState::AgentInstall::command);
    state.setJournalLines(kFinishedRun);
    testsupport::PrivateSessionBus bus;
    testsupport::MockNotificationServer notifications(bus);
    CoordinatorHarness::Setup setup = overSSH(host, state, folder);
    // Notifications go to the mock server through the private bus rather than the user's session.
    setup.notificationDownstream = std::make_shared<FreedesktopNotificationCenter>(bus.address());
    CoordinatorHarness harness(std::move(setup));
    ServerConfiguration server = serverAt(FakeGpuHost::kHostAlias, host.port());
    server.displayName = "lab-a100";
    ExperimentAlertRule rule;
    rule.id = "rule-succeeded";
    rule.kind = ExperimentAlertRuleKind::succeeded;
    rule.updatedAt = Date{testsupport::kStartTime - 3600};
    harness.database->real().saveAlertRule(rule);
    // Enabled before start so the first poll's alerts are posted.
    enableNotifications(harness);

    harness.coordinator->start({server}, 3, true);

    ASSERT_TRUE(harness.waitFor([&](const MonitoringState& current) {
        const auto found = current.runtimes.find(server.id);
        return found != current.runtimes.end() && found->second->phase == ConnectionPhase::online;
    }));
    const auto runtime = harness.runtime(server.id);
    // The 90 comes straight from the row's temperature field.
    EXPECT_EQ(runtime->snapshot->hottestTemperature(), 90);
    EXPECT_EQ(runtime->history.at(kGPU).size(), 1u);
    ASSERT_TRUE(waitUntil([&] { return notified(notifications, "lab-a100 온도 경고") == 1; })) << notifications.log();
    ASSERT_TRUE(waitUntil([&] { return notified(notifications, "실험 완료") == 1; })) << notifications.log();
    ASSERT_TRUE(harness.waitFor([](const MonitoringState& current) {
        return !current.experimentRuns.empty() &&
               current.experimentRuns.front().status == ExperimentRunStatus::succeeded;
    }));
    EXPECT_EQ(state.agentCursors(), std::vector<std::string>{"0"});
    // Read back from the database file, independent of the in-memory runtime.
    const auto stored = harness.database->real().loadRuntimes({server}, runtime->snapshot->capturedAt());
    EXPECT_EQ(stored.at(server.id).snapshot->gpus().size(), 1u);

    harness.clock.advance(300); // the five-minute cloud bucket is due once its window has closed
    const std::set<std::string> expected{"AlertEvent", "CollectorStatus", "LatestSnapshot", "MetricBucket",
                                         "Run",        "ServerProfile"};
    EXPECT_TRUE(waitUntil([&] {
        const auto types = harness.transport->appliedRecordTypes();
        return std::ranges::includes(types, expected);
    })) << "the outbox items reach the cloud";

    EXPECT_TRUE(harness.waitFor([](const MonitoringState& current) { return current.lastCloudSyncAt.has_value(); }));
}

// The server's sshd stops and comes back on a new port under the same alias: the poll fails over to offline with
// back-off and one loss alert, and the first poll after the return reports the recovery once.
TEST(CoordinatorOverSSH, backsOffWhileSSHDIsStoppedAndRecoversWithTheRestoredAlert) {
    // This test owns its host in its own folder because it stops it; the restart reuses the same
    // folder.
    TemporaryFolder hostFolder("halvorin-own-gpu-host");
    std::unique_ptr<FakeGpuHost> host = FakeGpuHost::start(hostFolder.path());
    TemporaryFolder folder;
    FakeGpuState state(folder.path() / "gpu-state");
    state.setGpuRows({kHotGPURow});
    state.setComputeAppRows({});
    CoordinatorHarness harness(overSSH(*host, state, folder));
    ServerConfiguration server = serverAt(FakeGpuHost::kHostAlias); // the alias names the port
    server.displayName = "lab-a100";
    enableNotifications(harness);
    harness.coordinator->start({server}, 3, true);
    // The first recorded sleep means the first poll, which succeeded, has finished.
    ASSERT_TRUE(waitUntil([&] { return harness.sleeps->delays().size() == 1; }));
    ASSERT_EQ(harness.runtime(server.id)->phase, ConnectionPhase::online);

    host.reset();
    // Two releases give polls 2 and 3, both against the stopped host.
    for (std::size_t poll = 2; poll <= 3; ++poll) {
        harness.sleeps->release();
        ASSERT_TRUE(waitUntil([&] { return harness.sleeps->delays().size() == poll; }));
    }
    const auto offline = harness.runtime(server.id);
    EXPECT_EQ(offline->phase, ConnectionPhase::offline);
    EXPECT_EQ(offline->errorMessage, "SSH 연결이 거부되었습니다.");
    ASSERT_TRUE(waitUntil([&] { return titled(harness, "lab-a100 연결 끊김") == 1; }));

    host = FakeGpuHost::start(hostFolder.path());
    harness.sleeps->release();
    ASSERT_TRUE(waitUntil([&] { return harness.sleeps->delays().size() == 4; }));
    // After the success 10 s; after the first failure still 10; the second straight failure
    // doubles it to 20; the recovered poll returns to 10.
    EXPECT_EQ(harness.sleeps->delays(), (std::vector<double>{10, 10, 20, 10}));
    EXPECT_EQ(harness.runtime(server.id)->phase, ConnectionPhase::online);
    ASSERT_TRUE(waitUntil([&] { return titled(harness, "lab-a100 연결 복구") == 1; }));
    // Two failed polls in a row still raised only one loss alert.
    EXPECT_EQ(titled(harness, "lab-a100 연결 끊김"), 1);
}

// The server's nvidia-smi hangs; removing the server stops its worker, whose stop ends the ssh child at once.
TEST(CoordinatorOverSSH, removingAServerEndsItsHangingSSHCommand) {
    const FakeGpuHost& host = FakeGpuHost::shared();
    TemporaryFolder folder;
    FakeGpuState state(folder.path() / "gpu-state");
    state.setGpuRows({kHotGPURow});
    const auto started = state.folder() / "nvidia-smi-started";
    std::filesystem::create_directories(state.folder() / "bin");
    // The marker file shows the remote command has started; the 20 s sleep outlasts the wait
    // below.
    testsupport::writeFile(state.folder() / "bin/nvidia-smi",
                           "#!/bin/sh\ntouch '" + started.string() + "'\nexec sleep 20\n", true);
    CoordinatorHarness harness(overSSH(host, state, folder));
    const ServerConfiguration server = serverAt(FakeGpuHost::kHostAlias, host.port());
    harness.coordinator->start({server}, 3, false);
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(started); }));

    harness.coordinator->updateServers({});

    // The 10 s limit is shorter than the remote sleep, so passing shows the ssh child was ended
    // early.
    EXPECT_TRUE(waitUntil([&] { return harness.state()->refreshingServerIDs.empty(); }, std::chrono::seconds(10)))
        << "the poll ended long before the remote command would have";
    EXPECT_TRUE(harness.sleeps->delays().empty()) << "the stopped worker did not go on to wait for another poll";
    // No entry with this prefix remains in the test folder once the stopped command is cleaned up.
    EXPECT_TRUE(waitUntil([&] { return folder.entriesStartingWith("Halvorin-").empty(); }));
}

} // namespace
} // namespace halvorin
