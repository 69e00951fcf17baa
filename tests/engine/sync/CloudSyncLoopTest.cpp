/*
 * Drives CloudSyncCoordinator through its background loop and its public calls (start, stop,
 * processNow, pair, unpair, deleteAllSyncedData) against the fixture's database, fake transport
 * and settable clock. Each test builds a coordinator with chosen pauses, starts it or runs passes
 * itself, then checks the outbox, the transport's recorded calls and the published state. The
 * heartbeat a pass queues is read back from the fake cloud under its "collector-status-" record
 * ID. Loop threads are counted by name through /proc, and SQL triggers make outbox inserts fail on
 * demand.
 */
#include "core/CloudRecordFields.h"
#include "sync/CloudSyncCoordinator.h"
#include "sync/FirebaseSyncError.h"

#include "SyncFixture.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

namespace halvorin {
namespace {

using namespace std::chrono_literals;
using testsupport::waitUntil;

// The sync loops running in this process, by their threads' name.
std::size_t loopThreadCount() {
    // On Linux each entry under /proc/self/task is one thread of this process, and its comm file
    // holds that thread's name. The count is therefore the number of threads named
    // kLoopThreadName, and it drops to 0 once every loop thread has exited.
    std::size_t count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        count += name == CloudSyncCoordinator::kLoopThreadName ? 1 : 0;
    }
    return count;
}

// The coordinator is created only by build(), so a test can enqueue rows and set transport hooks
// before it exists; m_sync stays null until then.
class SyncLoop : public testsupport::SyncFixture {
protected:
    std::unique_ptr<CloudSyncCoordinator> m_sync;

    // Both pauses default to one hour, so after its first pass the loop thread sleeps for the rest
    // of the test and only the test's own processNow() calls run further passes. Passing 1 ms for
    // one of them makes the loop repeat quickly after that kind of pass. The bundle lookup answers
    // only the short version key, and the heartbeat's appVersion is expected to carry that value.
    void build(std::chrono::milliseconds pause = 1h, std::chrono::milliseconds unavailablePause = 1h) {
        CloudSyncOptions settings = options();
        settings.pause = pause;
        settings.unavailablePause = unavailablePause;
        settings.bundle = [](const std::string& key) -> std::optional<std::string> {
            return key == "CFBundleShortVersionString" ? std::optional<std::string>("2.4.1") : std::nullopt;
        };
        m_sync = std::make_unique<CloudSyncCoordinator>(m_db, m_transport, m_clock, settings);
    }

    // The first pass of a loop has ended once it published its final state.
    bool waitForState(const CloudSyncState& state) {
        // Returns false if waitUntil gives up before the states match, so callers ASSERT on the
        // result.
        return waitUntil([&] { return m_sync->state() == state; });
    }

    CloudRecordFields heartbeat(const std::string& collectorID) {
        // If the fake cloud holds no heartbeat for this collector, the result is an empty field
        // set rather than a failure.
        const auto payload = m_transport.cloudPayload("collector-status-" + collectorID);
        return payload ? decodeCloudRecordFields(*payload) : CloudRecordFields{};
    }
};

TEST_F(SyncLoop, theFirstPassQueuesAndSendsAHeartbeatThatMarksThisHubAsCollecting) {
    // The heartbeat's lastSeen is the clock time of the first pass (kStart) and its lease ends 90
    // seconds later. A single stored item shows the first pass wrote only the heartbeat.
    build();
    m_sync->start("C1");
    ASSERT_TRUE(waitForState(CloudSyncState::idle()));

    const CloudRecordFields expected{{
        {"schemaVersion", CloudFieldValue::integer(1)},
        {"collectorID", CloudFieldValue::string("C1")},
        {"lastSeen", CloudFieldValue::date(Date{kStart})},
        {"leaseExpiresAt", CloudFieldValue::date(Date{kStart + 90})},
        {"state", CloudFieldValue::string("collecting")},
        {"platform", CloudFieldValue::string("macOS")},
        {"appVersion", CloudFieldValue::string("2.4.1")},
    }};
    EXPECT_EQ(heartbeat("C1"), expected);
    const auto stored = m_transport.storedItems();
    ASSERT_EQ(stored.size(), 1U);
    EXPECT_EQ(stored[0].recordType, "CollectorStatus");
    EXPECT_EQ(m_sync->lastSuccessfulSyncAt(), Date{kStart});
}

TEST_F(SyncLoop, heartbeatsAreQueuedEveryThirtySecondsAndAFailedOneIsTriedAgainAtOnce) {
    build();
    m_sync->start("C1");
    ASSERT_TRUE(waitForState(CloudSyncState::idle()));

    // At 29.9 s no heartbeat is due yet, so the cloud still holds only the first one.
    m_clock.advance(29.9);
    m_sync->processNow();
    EXPECT_EQ(m_transport.storedItems().size(), 1U);

    // At exactly 30 s a heartbeat is due, but the trigger aborts its insert into sync_outbox, so
    // the pass ends unavailable and nothing new is stored.
    m_clock.advance(0.1);
    execRaw("CREATE TRIGGER refuse BEFORE INSERT ON sync_outbox WHEN NEW.record_type = 'CollectorStatus' "
            "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    m_sync->processNow();
    EXPECT_EQ(m_sync->state().kind(), CloudSyncState::Kind::unavailable);
    EXPECT_EQ(m_transport.storedItems().size(), 1U);

    execRaw("DROP TRIGGER refuse;");
    // With the trigger gone, the very next pass queues the heartbeat without waiting another 30 s.
    // Its lastSeen is kStart + 30, and the pass prepares a second time because the previous pass
    // failed.
    m_sync->processNow();
    EXPECT_EQ(m_transport.storedItems().size(), 2U) << "the failed heartbeat did not restart the 30 seconds";
    EXPECT_EQ(heartbeat("C1").values.at("lastSeen"), CloudFieldValue::date(Date{kStart + 30}));
    EXPECT_EQ(m_transport.prepareCount(), 2) << "the failed pass dropped the preparation";
}

TEST_F(SyncLoop, startingAgainKeepsOneLoopAndOnlyTakesTheNewCollector) {
    build();
    m_sync->start("C1");
    ASSERT_TRUE(waitForState(CloudSyncState::idle()));
    // A second start() while the loop runs must not create another thread; it only replaces the
    // collector ID, so the heartbeat due 30 s later is written under C2.
    m_sync->start("C2");
    EXPECT_EQ(loopThreadCount(), 1U);

    m_clock.advance(30);
    m_sync->processNow();
    EXPECT_EQ(heartbeat("C2").values.at("collectorID"), CloudFieldValue::string("C2"));
}

TEST_F(SyncLoop, stopReturnsAtOnceAndThePassEndsAtItsNextItem) {
    // Both runs are created before kStart, so run-1 is the oldest row and is written first. The
    // fake transport blocks inside that write until release(), which lets stop() land in the
    // middle of a pass.
    enqueue("Run", "run-1", R"({"values":{}})", kStart - 2);
    enqueue("Run", "run-2", R"({"values":{}})", kStart - 1);
    m_transport.holdNextWriteOf("run-1");
    build();
    m_sync->start("C1");
    ASSERT_TRUE(m_transport.waitUntilHeld());

    // stop() returns and publishes stopped while the loop thread is still blocked in the write.
    m_sync->stop();
    EXPECT_EQ(m_sync->state(), CloudSyncState::stopped());
    m_transport.release();

    EXPECT_TRUE(waitUntil([&] { return loopThreadCount() == 0; })) << "the loop ends after the write in hand";
    // Only run-1 was attempted because the pass stops before its next item. run-2 and the
    // heartbeat queued at the start of the pass stay in the outbox; the heartbeat is created at
    // kStart and so is ordered after both runs.
    EXPECT_EQ(m_transport.attempts(), (std::vector<std::string>{"run-1"}));
    EXPECT_EQ(outboxIDs(), (std::vector<std::string>{"run-2", "collector-status-C1"}));
    EXPECT_EQ(m_sync->state(), CloudSyncState::stopped()) << "a stopped pass sets no state of its own";
}

TEST_F(SyncLoop, processNowReturnsAtOnceWhileAPassRuns) {
    enqueue("Run", "run-1", R"({"values":{}})");
    m_transport.holdNextWriteOf("run-1");
    build();
    // The first pass runs on its own thread and blocks in the held write. The test thread's
    // processNow() must return at once without a second pass, which the single attempt and the
    // single prepare show.
    std::thread running([this] { m_sync->processNow(); });
    ASSERT_TRUE(m_transport.waitUntilHeld());

    m_sync->processNow();
    EXPECT_EQ(m_transport.attempts(), (std::vector<std::string>{"run-1"}));
    EXPECT_EQ(m_transport.prepareCount(), 1);

    m_transport.release();
    running.join();
    EXPECT_TRUE(outbox().empty());
    EXPECT_EQ(m_sync->state(), CloudSyncState::idle());
}

TEST_F(SyncLoop, theLoopWaitsItsLongPauseOnlyWhileUnavailable) {
    // Every prepare throws, so every pass ends unavailable. With the unavailable pause at 1 ms and
    // the normal pause at an hour, reaching three prepares shows the loop waited the unavailable
    // pause.
    m_transport.onPrepare = [] {
        throw FirebaseSyncError::pairingRequired();
    };
    build(1h, 1ms);
    m_sync->start("C1");
    EXPECT_TRUE(waitUntil([&] { return m_transport.prepareCount() >= 3; }));
    m_sync->stop();
}

TEST_F(SyncLoop, theLoopWaitsItsShortPauseOtherwise) {
    // Each fetch moves the clock on, so every pass fetches once and the fetches count the passes.
    m_transport.onFetchAlertRules = [this] {
        m_clock.advance(30);
        return std::vector<ExperimentAlertRule>{};
    };
    // The normal pause is 1 ms and the unavailable pause an hour here, so three fetches can only
    // come from passes that ended without error.
    build(1ms, 1h);
    m_sync->start("C1");
    EXPECT_TRUE(waitUntil([&] { return m_transport.fetchCount() >= 3; }));
    m_sync->stop();
}

TEST_F(SyncLoop, pairingPreparesAgainAndRunsAPassWithTheRulesDue) {
    build();
    // The first pass fetches the rules, so another fetch is not due again for 30 s.
    m_sync->processNow();
    ASSERT_EQ(m_transport.fetchCount(), 1);

    // pair() forwards the code, collector ID and name, which the fake logs joined by "|". It then
    // prepares again and runs a pass at once, and that pass fetches the rules even though 30 s
    // have not passed.
    m_sync->pair("ABCD-EFGH-JKLM", "collector-x", "연구실 Mac");

    EXPECT_EQ(m_transport.pairCalls(), (std::vector<std::string>{"ABCD-EFGH-JKLM|collector-x|연구실 Mac"}));
    EXPECT_EQ(m_transport.prepareCount(), 2);
    EXPECT_EQ(m_transport.fetchCount(), 2) << "a pairing makes the rule fetch due at once";
    EXPECT_EQ(m_sync->state(), CloudSyncState::idle());
}

TEST_F(SyncLoop, aFailedPairingIsRethrownAndLeavesThePreparingState) {
    build();
    m_transport.onPair = [] {
        throw FirebaseSyncError::invalidPairingCode();
    };
    // The pairing error reaches the caller, the state stays preparing and prepare is never called.
    EXPECT_THROW(m_sync->pair("x", "c", "n"), FirebaseSyncError);
    EXPECT_EQ(m_sync->state(), CloudSyncState::preparing());
    EXPECT_EQ(m_transport.prepareCount(), 0);
}

TEST_F(SyncLoop, unpairingAsksForAPairingCodeAndForgetsTheLastSync) {
    enqueue("Run", "run-1", R"({"values":{}})");
    build();
    m_sync->processNow();
    ASSERT_TRUE(m_sync->lastSuccessfulSyncAt());

    m_transport.onUnpair = [] {
        throw FirebaseSyncError::httpStatus(500, std::nullopt);
    };
    // A failing unpair leaves the state idle and keeps the last sync date.
    EXPECT_THROW(m_sync->unpair(), FirebaseSyncError);
    EXPECT_EQ(m_sync->state(), CloudSyncState::idle()) << "a failed unpairing changes nothing";

    m_transport.onUnpair = nullptr;
    m_sync->unpair();
    // A successful unpair clears the last sync date and the count and publishes unavailable with a
    // message. The next pass then prepares again, which makes two prepares in all.
    EXPECT_EQ(m_sync->status(),
              (CloudSyncStatus{CloudSyncState::unavailable("모바일 앱에서 만든 연결 코드를 입력해 주세요."),
                               std::nullopt, 0}));
    m_sync->processNow();
    EXPECT_EQ(m_transport.prepareCount(), 2);
}

TEST_F(SyncLoop, deletingTheSyncedDataEndsIdleWithTheRulesDueAndKeepsTheOutbox) {
    bool deleted = false;
    m_transport.onDeleteAllData = [&] {
        deleted = true;
    };
    build();
    m_sync->processNow();
    enqueue("Run", "run-1", R"({"values":{}})");

    m_clock.advance(7);
    // The deletion happens at kStart + 7 with one row queued. The status becomes idle with that
    // time as the last sync and a count of 0, yet the row stays in the outbox. The following pass
    // fetches rules again without preparing again.
    m_sync->deleteAllSyncedData();

    EXPECT_TRUE(deleted);
    EXPECT_EQ(m_sync->status(), (CloudSyncStatus{CloudSyncState::idle(), Date{kStart + 7}, 0}));
    EXPECT_EQ(outbox().size(), 1U);
    m_sync->processNow();
    EXPECT_EQ(m_transport.fetchCount(), 2) << "the rules are fetched again within 30 seconds";
    EXPECT_EQ(m_transport.prepareCount(), 1);
}

TEST_F(SyncLoop, aFailedRemoteDeletionIsRethrownAndLeavesTheSyncingState) {
    build();
    m_transport.onDeleteAllData = [] {
        throw FirebaseSyncError::httpStatus(403, "denied");
    };
    // The thrown error reaches the caller. The state stays syncing with no last sync date, since
    // no pass has run before.
    EXPECT_THROW(m_sync->deleteAllSyncedData(), FirebaseSyncError);
    EXPECT_EQ(m_sync->status(), (CloudSyncStatus{CloudSyncState::syncing(), std::nullopt, 0}));
}

} // namespace
} // namespace halvorin
