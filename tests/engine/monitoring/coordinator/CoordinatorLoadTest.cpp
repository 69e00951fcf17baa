/*
 * Tests the coordinator's start-up load, which restores stored runtimes, experiment runs and alert
 * rules from the database, merges a legacy JSON history file into them and then retires that file
 * to a backup. The CoordinatorLoad fixture seeds the harness's database and folder before `start`,
 * and `holdPolls` keeps each worker's poll blocked until it is stopped, so the restored state is
 * what the assertions see. Other tests check that the load neither overwrites a runtime a poll
 * produced meanwhile nor restores a server removed during it, and that restored series carry no
 * spare capacity through later polls. A failed legacy import is shown, keeps the file and still
 * lets workers start, and the last two tests drive HistoryArchiveStore directly.
 */
#include "CoordinatorTestSupport.h"

#include "core/Cancellation.h"
#include "core/ExperimentEventParser.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

namespace halvorin {
namespace {

using testsupport::CoordinatorHarness;
using testsupport::FaultyDatabase;
using testsupport::Gate;
using testsupport::kStartTime;
using testsupport::makeServer;
using testsupport::makeSnapshot;
using testsupport::readFile;
using testsupport::waitUntil;
using testsupport::writeFile;

namespace fs = std::filesystem;

// The legacy point is filed under this key, and the assertions read the restored series under the
// same key.
const std::string kGPU = "GPU-00000000-1111-2222-3333-444444444444";

// One legacy point of the server's GPU two minutes before the start.
std::string legacyFileFor(const UUID& serverID) {
    // The date is written against Date's reference offset, so subtracting kReferenceOffset from
    // the wall second is what lets the import read it back as kStartTime - 120.
    return R"({"servers":{")" + serverID.uuidString() + R"(":{")" + kGPU +
           R"(":[{"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","date":)" +
           std::to_string(kStartTime - 120 - Date::kReferenceOffset) + R"(,"utilization":42,"memoryFraction":0.5}]}}})";
}

// A single run.start event with no finish, so the restored run is still running, which is what
// turns on isPreventingSleep in the first test.
ExperimentEventBatch startedRun() {
    return ExperimentEventParser::parse(
        R"({"schema_version":1,"event_id":"evt-1","run_id":"run-1","sequence":1,"type":"run.start",)"
        R"("timestamp":"2025-10-09T08:00:00Z","project":"llm","name":"sft"})"
        "\n");
}

class CoordinatorLoad : public ::testing::Test {
protected:
    // The worker's polls of `server` wait until stopped, so the restored runtime stays in view.
    void holdPolls(const ServerConfiguration& server) {
        // The gate is never opened, so `pass` returns only once the stop token fires; throwing
        // CancellationError then ends the poll without a snapshot, and the runtime keeps the
        // restored idle phase.
        harness.source->script(server.id, [](const ServerConfiguration&, std::stop_token stop) -> HostSnapshot {
            Gate never;
            never.pass(stop);
            throw CancellationError();
        });
    }
    // Each server gets one stored snapshot at kStartTime - 60, the capture time the first test
    // expects on the restored runtime.
    void storeHistoryOf(const std::vector<ServerConfiguration>& servers) {
        harness.database->real().saveServers(servers);
        for (const ServerConfiguration& server : servers) {
            harness.database->real().saveSnapshot(makeSnapshot(server.id, Date{kStartTime - 60}, 11, 40), server);
        }
    }

    CoordinatorHarness harness;
    // Retiring the legacy file moves it from the first of these names to the second, as the
    // HistoryArchiveStore tests below also show.
    fs::path legacy = harness.folder.path() / "history-v1.json";
    fs::path backup = harness.folder.path() / "history-v1.migrated-backup.json";
};

TEST_F(CoordinatorLoad, restoresRuntimesRunsAndRulesAndRetiresTheLegacyFile) {
    const ServerConfiguration server = makeServer("gpu-a");
    storeHistoryOf({server});
    harness.database->real().ingestExperimentBatch(startedRun(), server);
    writeFile(legacy, legacyFileFor(server.id));
    // The stale backup must be replaced: the test later expects the backup to hold exactly the
    // legacy file's text.
    writeFile(backup, "an older backup");
    holdPolls(server);
    harness.coordinator->setPreventSleepWhileActive(true);
    // Checked false before start, so the later true can only come from the restored running run.
    ASSERT_FALSE(harness.state()->isPreventingSleep);

    harness.coordinator->start({server}, 3, false);

    ASSERT_TRUE(harness.waitFor([](const MonitoringState& state) { return state.isPreventingSleep; }))
        << "the restored running run keeps the computer awake";
    ASSERT_TRUE(harness.waitFor([](const MonitoringState& state) { return !state.experimentAlertRules.empty(); }));
    ASSERT_TRUE(harness.waitFor([](const MonitoringState& state) { return !state.experimentRuns.empty(); }));
    const auto runtime = harness.runtime(server.id);
    ASSERT_TRUE(runtime->snapshot.has_value());
    EXPECT_EQ(runtime->phase, ConnectionPhase::idle);
    EXPECT_EQ(runtime->snapshot->capturedAt(), Date{kStartTime - 60});
    EXPECT_EQ(runtime->longHistory.at(kGPU).size(), 2u) << "the legacy point and the stored sample";
    EXPECT_EQ(harness.state()->experimentRuns.front().runID, "run-1");
    EXPECT_FALSE(fs::exists(legacy));
    EXPECT_EQ(readFile(backup), legacyFileFor(server.id));
}

// The restore is read before a worker's first poll finishes, and stored after it.
TEST_F(CoordinatorLoad, neitherOverwritesANewerRuntimeNorRestoresRemovedServers) {
    const ServerConfiguration polled = makeServer("gpu-a");
    const ServerConfiguration removed = makeServer("gpu-b");
    storeHistoryOf({polled, removed});
    auto loading = std::make_shared<Gate>();
    // The load parks on this gate; one arrival means it has begun reading but has not stored
    // anything yet.
    harness.database->hold(FaultyDatabase::Operation::loadRuntimes, loading);
    holdPolls(removed);

    harness.coordinator->start({polled, removed}, 3, false);
    ASSERT_TRUE(waitUntil([&] { return loading->arrivals() == 1; }));
    // `removed` leaves the server list while the load is still held, so its restored runtime must
    // be dropped when the load lands.
    harness.coordinator->updateServers({polled});
    // `polled` goes online from its own first poll, at kStartTime, before the held load is
    // released.
    ASSERT_TRUE(harness.waitFor([&](const MonitoringState& state) {
        const auto found = state.runtimes.find(polled.id);
        return found != state.runtimes.end() && found->second->phase == ConnectionPhase::online;
    }));
    loading->open();
    harness.coordinator->sendTestCloudAlert(); // runs after the load on the same queue
    ASSERT_TRUE(harness.waitFor([](const MonitoringState& state) { return state.cloudDiagnosticMessage.has_value(); }));

    // The restored snapshot at kStartTime - 60 lost to the newer polled one at kStartTime.
    EXPECT_EQ(harness.runtime(polled.id)->phase, ConnectionPhase::online);
    EXPECT_EQ(harness.runtime(polled.id)->snapshot->capturedAt(), Date{kStartTime});
    EXPECT_FALSE(harness.state()->runtimes.contains(removed.id));
}

// Every poll applies to a copy of the runtime, which has no room to spare; a series must not double to take the
// poll's point, or the restored history would keep that slack as long as it lives.
TEST_F(CoordinatorLoad, restoredHistoryKeepsToItsSizeThroughPolls) {
    const ServerConfiguration server = makeServer("gpu-a");
    harness.database->real().saveServers({server});
    // Thirty stored samples, 10 s apart, from kStartTime - 300 to kStartTime - 10.
    for (int poll = 30; poll >= 1; --poll) {
        harness.database->real().saveSnapshot(makeSnapshot(server.id, Date{kStartTime - 10.0 * poll}, 11, 40), server);
    }
    constexpr int kPolls = 14; // past two minute boundaries, so the long series grows too
    std::atomic<int> polls = 0;
    harness.source->script(server.id, [&](const ServerConfiguration&, std::stop_token) {
        // Poll n (from 0) is captured at kStartTime + 10 n, so the fourteenth lands at kStartTime
        // + 130.
        return makeSnapshot(server.id, Date{kStartTime + 10.0 * polls++}, 22, 40);
    });
    const testsupport::CoordinatorEnd end(harness);
    harness.coordinator->start({server}, 10, false);
    for (int poll = 1; poll < kPolls; ++poll) {
        // Each pass waits for the poll-th sleep and releases it; 13 releases give 14 polls in all.
        ASSERT_TRUE(waitUntil([&] { return harness.sleeps->delays().size() >= static_cast<std::size_t>(poll); }));
        harness.sleeps->release();
    }
    ASSERT_TRUE(harness.waitFor([&](const MonitoringState& state) {
        const auto found = state.runtimes.find(server.id);
        return found != state.runtimes.end() && found->second->snapshot &&
               found->second->snapshot->capturedAt() == Date{kStartTime + 10.0 * (kPolls - 1)};
    }));

    const auto runtime = harness.runtime(server.id);
    // With the last poll at +130 the window starts at -170: 17 restored points (-170 to -10) plus
    // 14 polled points (0 to +130) make 31.
    ASSERT_EQ(runtime->history.at(kGPU).size(), 31u) << "the last 300 seconds, both ends included";
    for (const auto* series : {&runtime->history.at(kGPU), &runtime->longHistory.at(kGPU)}) {
        EXPECT_LE(series->capacity(), series->size() + 1);
    }
}

TEST_F(CoordinatorLoad, failedImportIsShownStopsTheLoadAndKeepsTheLegacyFile) {
    const ServerConfiguration server = makeServer("gpu-a");
    storeHistoryOf({server});
    writeFile(legacy, legacyFileFor(server.id));
    // The import fails before anything is merged, so the load stops there.
    harness.database->fail(FaultyDatabase::Operation::importLegacy);
    holdPolls(server);

    harness.coordinator->start({server}, 3, false);

    ASSERT_TRUE(harness.waitFor([](const MonitoringState& state) { return state.storageErrorMessage.has_value(); }));
    EXPECT_EQ(harness.state()->storageErrorMessage, "로컬 이력을 불러오지 못했습니다: disk I/O error");
    // The workers start even though the load failed; with polls held, the runtime has no snapshot
    // because nothing was restored.
    ASSERT_TRUE(waitUntil([&] { return harness.source->polls(server.id) == 1; })) << "the workers start anyway";
    EXPECT_FALSE(harness.runtime(server.id)->snapshot.has_value());
    // A failed import leaves the legacy file where it was for a later attempt.
    EXPECT_TRUE(fs::exists(legacy));
}

TEST(HistoryArchiveStore, malformedFileReadsEmptyAndIsStillRetired) {
    testsupport::TemporaryFolder folder;
    const fs::path file = folder.path() / "history-v1.json";
    // The point lacks its fields, so the whole file reads as an empty archive rather than a
    // partial one.
    writeFile(file, R"({"servers":{"A":{"GPU-1":[{"id":"not a point"}]}}})");
    HistoryArchiveStore store(file);

    EXPECT_EQ(store.load(), HistoryArchive{});
    // Even an unreadable file is moved to the backup name.
    store.markMigrated();
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(fs::exists(folder.path() / "history-v1.migrated-backup.json"));
    // With no file left this call does nothing, and load still yields an empty archive.
    store.markMigrated(); // nothing left to move
    EXPECT_EQ(store.load(), HistoryArchive{});
}

TEST(HistoryArchiveStore, defaultLocationIsInTheApplicationFolder) {
    // The lookup answers only XDG_DATA_HOME, so the path must be built under /data.
    const AppPaths paths([](const std::string& name) -> std::optional<std::string> {
        return name == "XDG_DATA_HOME" ? std::optional<std::string>("/data") : std::nullopt;
    });
    EXPECT_EQ(HistoryArchiveStore::defaultLocation(paths), fs::path("/data/Halvorin/history-v1.json"));
}

} // namespace
} // namespace halvorin
