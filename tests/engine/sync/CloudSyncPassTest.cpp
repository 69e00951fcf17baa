/*
 * Checks single sync passes of CloudSyncCoordinator, run on the test thread with processNow()
 * against the fixture's outbox database, fake transport and clock. The tests cover which outbox
 * rows a pass sends and in what order, how a failure becomes a back-off on its row and an
 * unavailable state, when the rule fetch and the preparation are repeated, and which status
 * changes are announced. Transport hooks such as beforeStore, onPrepare and onFetchAlertRules
 * throw or move the clock at chosen moments. Parameterized suites cover lost-zone error codes, a
 * retention pass that drops a save while it is sent, and the back-off calculation nextAttemptDate.
 */
#include "core/Model.h"
#include "sync/CloudKitError.h"
#include "sync/CloudSyncCoordinator.h"
#include "sync/FirebaseSyncError.h"

#include "SyncFixture.h"
#include "support/CaseName.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

namespace halvorin {
namespace {

using testsupport::CaseName;

class SyncPass : public testsupport::SyncFixture {
protected:
    CloudSyncCoordinator m_sync{m_db, m_transport, m_clock, options()};

    // Builds a minimal alert rule of kind failed, with the given id and update time, for the fake
    // transport's rule fetch to return.
    ExperimentAlertRule cloudRule(const std::string& id, double updatedAt) {
        ExperimentAlertRule rule;
        rule.id = id;
        rule.kind = ExperimentAlertRuleKind::failed;
        rule.updatedAt = Date{updatedAt};
        return rule;
    }
};

TEST_F(SyncPass, anEmptyOutboxEndsIdleAfterTheRuleFetchWithoutAWrite) {
    m_transport.onFetchAlertRules = [this] {
        return std::vector{cloudRule("from-phone", kStart)};
    };

    // With nothing queued the pass still prepares once and fetches rules. It merges the fetched
    // rule into the database and raises the change counter, but makes no write and records no last
    // sync date.
    m_sync.processNow();

    EXPECT_EQ(m_sync.status(), (CloudSyncStatus{CloudSyncState::idle(), std::nullopt, 0}));
    EXPECT_TRUE(m_transport.attempts().empty());
    EXPECT_EQ(m_transport.prepareCount(), 1);
    ASSERT_EQ(m_db.loadAlertRules().size(), 1U) << "fetched rules are merged into the database";
    EXPECT_GT(m_changes.load(), 0);
}

class PublishedStatus : public testsupport::SyncFixture {
protected:
    std::vector<CloudSyncStatus> m_seen;
    CloudSyncCoordinator m_sync{m_db, m_transport, m_clock, recordingOptions()};

    // The only option set is a changed callback that appends the coordinator's current status, so
    // m_seen lists every announced status in order.
    CloudSyncOptions recordingOptions() {
        CloudSyncOptions settings;
        settings.changed = [this] {
            m_seen.push_back(m_sync.status());
        };
        return settings;
    }
};

TEST_F(PublishedStatus, everyChangeOfAPassIsAnnouncedInOrder) {
    enqueue("Run", "run-1", R"({"values":{}})");
    enqueue("Run", "run-2", R"({"values":{}})");

    m_sync.processNow();
    m_sync.stop();

    // The pass announces preparing, then the pending count of 2, then syncing. The first
    // successful write sets the last sync to kStart, and once both rows are gone the state is idle
    // with 0 pending. The second write happens at the same clock time and produces no entry, and
    // stop() adds stopped.
    const std::vector<CloudSyncStatus> expected{
        {CloudSyncState::preparing(), std::nullopt, 0}, {CloudSyncState::preparing(), std::nullopt, 2},
        {CloudSyncState::syncing(), std::nullopt, 2},   {CloudSyncState::syncing(), Date{kStart}, 2},
        {CloudSyncState::idle(), Date{kStart}, 0},      {CloudSyncState::stopped(), Date{kStart}, 0},
    };
    EXPECT_EQ(m_seen, expected) << "the second write at the same time changes nothing visible";
}

TEST_F(SyncPass, rowsWaitingForALaterRetryAreNotDueAndTheOutboxLooksEmpty) {
    enqueue("Run", "run-a", R"({"values":{}})");
    // The row is marked as failed twice and is not due until 60 s from now. The pass therefore
    // sends nothing, reports 0 pending and ends idle, although the row is still stored.
    m_db.markSyncItemFailed(outbox().front(), 2, Date{kStart + 60});

    m_sync.processNow();

    EXPECT_EQ(m_sync.state(), CloudSyncState::idle());
    EXPECT_EQ(m_sync.pendingItemCount(), 0);
    EXPECT_TRUE(m_transport.attempts().empty());
    EXPECT_EQ(outbox().size(), 1U);
}

TEST_F(SyncPass, aPassSendsAtMostFiftyDueRowsOldestFirstAndCountsAtMostFiftyLeft) {
    // Created in the reverse order of their row ids, so an order by id would show.
    for (int i = 119; i >= 0; --i) {
        // run-119 is inserted first, so row ids run opposite to creation times kStart - 1000 + i,
        // and run-0 is the oldest row. The pass must send run-0 to run-49 by creation time. It
        // leaves 70 rows, reports 50 pending because the count stops at 50, and stays syncing
        // because rows remain.
        enqueue("Run", "run-" + std::to_string(i), R"({"values":{}})", kStart - 1000 + i);
    }

    m_sync.processNow();

    std::vector<std::string> expected;
    for (int i = 0; i < 50; ++i) {
        expected.push_back("run-" + std::to_string(i));
    }
    EXPECT_EQ(m_transport.attempts(), expected);
    EXPECT_EQ(outbox().size(), 70U);
    EXPECT_EQ(m_sync.pendingItemCount(), 50);
    EXPECT_EQ(m_sync.state(), CloudSyncState::syncing()) << "rows remain after a pass without error";
}

TEST_F(SyncPass, aFailedWriteKeepsItsRowWithABackOffWhileTheOthersAreSent) {
    enqueue("Run", "run-1", R"({"values":{"n":{"int":{"_0":1}}}})", kStart - 3);
    enqueue("Run", "run-2", R"({"values":{"n":{"int":{"_0":2}}}})", kStart - 2);
    enqueue("Run", "run-3", R"({"values":{"n":{"int":{"_0":3}}}})", kStart - 1);
    // Each store moves the clock 1 s before it runs, so run-1 is sent at kStart + 1, run-2 fails
    // at kStart + 2 and run-3 is sent at kStart + 3. The failed row has attempt 1 and is due at
    // kStart + 2 + 5, the first back-off step. The last sync is run-3's time, and the state
    // carries the HTTP status and the message.
    m_transport.beforeStore = [this](const SyncOutboxItem& item) {
        m_clock.advance(1);
        if (item.recordID == "run-2") {
            throw FirebaseSyncError::httpStatus(503, "busy");
        }
    };

    m_sync.processNow();

    const auto rows = outbox();
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0].recordID, "run-2");
    EXPECT_EQ(rows[0].attemptCount, 1);
    EXPECT_EQ(rows[0].nextAttemptAt, Date{kStart + 2 + 5});
    EXPECT_EQ(m_sync.status(),
              (CloudSyncStatus{CloudSyncState::unavailable("동기화 요청 실패(503): busy"), Date{kStart + 3}, 1}));
}

TEST_F(SyncPass, aWriteWhoseLocalRemovalFailsStaysQueuedForAnotherWrite) {
    enqueue("Run", "run-1", R"({"values":{}})");
    // The trigger aborts every delete from sync_outbox, so the write reaches the transport but its
    // row cannot be removed. The pass counts that as a failed attempt, goes unavailable and
    // records no last sync date.
    execRaw("CREATE TRIGGER keep_rows BEFORE DELETE ON sync_outbox BEGIN SELECT RAISE(ABORT, 'disk says no'); END;");

    m_sync.processNow();

    ASSERT_EQ(outbox().size(), 1U);
    EXPECT_EQ(outbox().front().attemptCount, 1) << "counted as a failed attempt";
    EXPECT_EQ(m_sync.state().kind(), CloudSyncState::Kind::unavailable);
    EXPECT_EQ(m_sync.lastSuccessfulSyncAt(), std::nullopt);
}

TEST_F(SyncPass, theSeventhFailureAndEveryLaterOneWaitFiveMinutes) {
    enqueue("Run", "run-1", R"({"values":{}})");
    // After six earlier failures the next one is the seventh and waits 300 s. At kStart + 300 the
    // row is due again, and the eighth failure also waits 300 s, to kStart + 600.
    m_db.markSyncItemFailed(outbox().front(), 6, Date{kStart});
    m_transport.beforeStore = [](const SyncOutboxItem&) {
        throw std::runtime_error("offline");
    };

    m_sync.processNow();
    EXPECT_EQ(outbox().front().attemptCount, 7);
    EXPECT_EQ(outbox().front().nextAttemptAt, Date{kStart + 300});

    m_clock.advance(300);
    m_sync.processNow();
    EXPECT_EQ(outbox().front().attemptCount, 8);
    EXPECT_EQ(outbox().front().nextAttemptAt, Date{kStart + 600});
}

TEST_F(SyncPass, aCloudRetryAfterMovesTheRowByExactlyThatWait) {
    enqueue("Run", "run-1", R"({"values":{}})");
    // The row has already failed four times, but a retry-after of 12 puts the fifth attempt
    // exactly 12 s out instead of following the count. The error's message becomes the unavailable
    // text.
    m_db.markSyncItemFailed(outbox().front(), 4, Date{kStart});
    m_transport.beforeStore = [](const SyncOutboxItem&) {
        throw CloudKitError(CloudKitError::kRequestRateLimited, "slow down", 12);
    };

    m_sync.processNow();

    EXPECT_EQ(outbox().front().attemptCount, 5);
    EXPECT_EQ(outbox().front().nextAttemptAt, Date{kStart + 12});
    EXPECT_EQ(m_sync.state(), CloudSyncState::unavailable("slow down"));
}

struct ZoneCase {
    const char* name;
    int code;
    // Total prepares after two passes: 2 when the error code makes the second pass prepare again,
    // 1 when the preparation is kept.
    int preparesAfterSecondPass;
};

class ZoneLoss : public SyncPass, public ::testing::WithParamInterface<ZoneCase> {};

TEST_P(ZoneLoss, aLostZoneMakesTheNextPassPrepareAgain) {
    enqueue("Run", "run-1", R"({"values":{}})");
    m_transport.beforeStore = [](const SyncOutboxItem&) {
        throw CloudKitError(GetParam().code, "zone");
    };

    m_sync.processNow();
    m_sync.processNow();

    EXPECT_EQ(m_transport.prepareCount(), GetParam().preparesAfterSecondPass);
}

INSTANTIATE_TEST_SUITE_P(Codes, ZoneLoss,
                         ::testing::Values(ZoneCase{"zoneNotFound", CloudKitError::kZoneNotFound, 2},
                                           ZoneCase{"userDeletedZone", CloudKitError::kUserDeletedZone, 2},
                                           ZoneCase{"otherCodeKeepsThePreparation", CloudKitError::kServiceUnavailable,
                                                    1}),
                         CaseName{});

TEST_F(SyncPass, aLatestSnapshotIsWrittenAtMostOnceInThirtySeconds) {
    const std::string id = "latest-snapshot-A";
    // The first write of the snapshot happens at kStart.
    enqueue("LatestSnapshot", id, R"({"values":{"v":{"int":{"_0":1}}}})");
    m_sync.processNow();
    ASSERT_EQ(m_transport.cloudPayload(id), R"({"values":{"v":{"int":{"_0":1}}}})");

    m_clock.advance(10);
    // At kStart + 10 a new payload for the same id and a run are queued. The passes at +10 and
    // +29.9 send only run-1, and the held snapshot keeps attempt count 0 while the state stays
    // syncing.
    enqueue("LatestSnapshot", id, R"({"values":{"v":{"int":{"_0":2}}}})", kStart + 10);
    enqueue("Run", "run-1", R"({"values":{}})", kStart + 10);
    m_sync.processNow();
    m_clock.advance(19.9);
    m_sync.processNow();
    EXPECT_EQ(m_transport.attempts(), (std::vector<std::string>{id, "run-1"})) << "held back, other rows go";
    ASSERT_EQ(outbox().size(), 1U);
    EXPECT_EQ(outbox().front().attemptCount, 0) << "a held-back row is left untouched";
    EXPECT_EQ(m_sync.state(), CloudSyncState::syncing());

    // At kStart + 30, thirty seconds after the last snapshot write, the new payload goes out and
    // the outbox empties.
    m_clock.advance(0.1);
    m_sync.processNow();
    EXPECT_EQ(m_transport.cloudPayload(id), R"({"values":{"v":{"int":{"_0":2}}}})");
    EXPECT_TRUE(outbox().empty());
}

TEST_F(SyncPass, theRuleFetchRunsEveryThirtySecondsCountedFromItsLastSuccess) {
    bool failFetch = true;
    m_transport.onFetchAlertRules = [&]() -> std::vector<ExperimentAlertRule> {
        if (failFetch) {
            throw FirebaseSyncError::httpStatus(500, std::nullopt);
        }
        return {cloudRule("r", kStart)};
    };

    m_sync.processNow();
    // The fetch fails with HTTP 500 and no message, so the unavailable text shows only the status.
    EXPECT_EQ(m_sync.state(), CloudSyncState::unavailable("동기화 요청 실패(500)"));

    failFetch = false;
    // The next pass fetches again and prepares again. After that success the following fetch waits
    // 30 s: none at +29.9, one at +30.
    m_sync.processNow();
    EXPECT_EQ(m_transport.fetchCount(), 2) << "a failed fetch is tried again by the next pass";
    EXPECT_EQ(m_transport.prepareCount(), 2) << "a pass that failed prepares again";
    EXPECT_EQ(m_sync.state(), CloudSyncState::idle());

    m_clock.advance(29.9);
    m_sync.processNow();
    EXPECT_EQ(m_transport.fetchCount(), 2);
    m_clock.advance(0.1);
    m_sync.processNow();
    EXPECT_EQ(m_transport.fetchCount(), 3);
}

TEST_F(SyncPass, aFailedPreparationShowsItsTextAndIsTriedAgainByTheNextPass) {
    enqueue("Run", "run-1", R"({"values":{}})");
    m_transport.onPrepare = [] {
        throw FirebaseSyncError::configurationMissing();
    };

    // configurationMissing from prepare ends the pass before any write. Once prepare succeeds, the
    // next pass prepares a second time and sends the queued run.
    m_sync.processNow();
    EXPECT_EQ(m_sync.state(), CloudSyncState::unavailable("Firebase 프로젝트 설정이 이 Mac 빌드에 없습니다."));
    EXPECT_TRUE(m_transport.attempts().empty());

    m_transport.onPrepare = nullptr;
    m_sync.processNow();
    EXPECT_EQ(m_transport.prepareCount(), 2);
    EXPECT_EQ(m_sync.state(), CloudSyncState::idle());
    EXPECT_TRUE(outbox().empty());
}

// A five-minute window polled eight days before the sync's first pass, whose save never left the outbox. While the
// pass sends it, a poll at the pass's time runs the retention pass, which drops the window's minute and its save.
enum class During { sendSucceeds, sendFails, windowPolledAgain };

// during chooses what happens inside the window's own write: it succeeds, it throws 503, or the
// window is polled again after the retention pass.
struct DroppedSaveCase {
    const char* name;
    During during;
    std::vector<std::string> windowRows; // operations queued for the window once the pass is over
};

class SaveDroppedWhileSent : public SyncPass, public ::testing::WithParamInterface<DroppedSaveCase> {
protected:
    // The window poll lies eight days before kStart, and kWindowRecord is the record ID that this
    // window's save is expected to queue.
    static constexpr double kWindowPoll = kStart - 8 * 86400;
    const std::string kServer = "6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B";
    const std::string kWindowRecord = "metric-bucket-" + kServer + "-GPU-1-1799308800";

    // Saves one snapshot of a single-GPU host for kServer at the given time; through the database
    // this queues outbox rows, the window's save among them.
    void savePoll(double at) {
        ServerConfiguration server;
        server.id = *UUID::fromString(kServer);
        m_db.saveSnapshot(
            HostSnapshot(server.id, "gpu-node", Date{at}, 42,
                         {GPUDevice{0, "GPU-1", "H100", 50, 1, 4, std::nullopt, std::nullopt, std::nullopt, "550"}},
                         {}),
            server);
    }

    // A limit of 100 and a due date far in the future take in every queued row whatever its
    // back-off, and the operations of those rows belonging to the window are kept.
    std::vector<std::string> windowRows() {
        std::vector<std::string> operations;
        for (const SyncOutboxItem& item : m_db.pendingSyncItems(100, Date{1e12})) {
            if (item.recordID == kWindowRecord) {
                operations.push_back(item.operation);
            }
        }
        return operations;
    }
};

TEST_P(SaveDroppedWhileSent, leavesTheCloudNoWindowThatNothingDeletes) {
    savePoll(kWindowPoll);
    ASSERT_EQ(windowRows(), std::vector<std::string>{"save"});
    // The hook acts only during the window's write. A poll at kStart inside it runs retention,
    // which removes the window's queued save while that save is being sent.
    m_transport.beforeStore = [this](const SyncOutboxItem& item) {
        if (item.recordID != kWindowRecord) {
            return;
        }
        savePoll(kStart);
        EXPECT_TRUE(windowRows().empty()) << "the retention pass dropped the save being sent";
        switch (GetParam().during) {
        case During::sendSucceeds:
            break;
        case During::sendFails:
            throw FirebaseSyncError::httpStatus(503, "busy");
        case During::windowPolledAgain:
            savePoll(kWindowPoll + 10);
            break;
        }
    };

    m_sync.processNow();

    ASSERT_FALSE(m_transport.attempts().empty());
    EXPECT_EQ(m_transport.attempts().front(), kWindowRecord) << "the batch starts with the expiring window";
    // A window that was sent or failed must leave a queued delete, so the cloud keeps no window
    // that nothing deletes. A window polled again keeps only its new save.
    EXPECT_EQ(windowRows(), GetParam().windowRows);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SaveDroppedWhileSent,
    ::testing::Values(DroppedSaveCase{"aCompletedSendQueuesTheWindowsDelete", During::sendSucceeds, {"delete"}},
                      DroppedSaveCase{"aFailedSendQueuesTheWindowsDeleteToo", During::sendFails, {"delete"}},
                      DroppedSaveCase{"aWindowPolledAgainKeepsOnlyItsNewSave", During::windowPolledAgain, {"save"}}),
    CaseName{});

// error may be null. attemptCount includes the failure being scheduled, and delay is the expected
// number of seconds past now.
struct DelayCase {
    const char* name;
    std::shared_ptr<const std::exception> error;
    std::int64_t attemptCount;
    double delay;
};

class NextAttempt : public ::testing::TestWithParam<DelayCase> {};

TEST_P(NextAttempt, followsTheBackOffUnlessTheCloudNamesAWait) {
    // A fractional now shows the delay is added to the exact time.
    const Date now{1'800'000'000.5};
    EXPECT_EQ(CloudSyncCoordinator::nextAttemptDate(GetParam().error.get(), GetParam().attemptCount, now),
              now.adding(GetParam().delay));
}

std::shared_ptr<const std::exception> plain() {
    return std::make_shared<std::runtime_error>("offline");
}
std::shared_ptr<const std::exception> cloud(std::optional<double> retryAfter) {
    return std::make_shared<CloudKitError>(CloudKitError::kServiceUnavailable, "busy", retryAfter);
}

constexpr std::int64_t kMaxCount = std::numeric_limits<std::int64_t>::max();

// The back-off is 5·2^(n−1) seconds: count 1 gives 5, 2 gives 10, 3 gives 20 and 6 gives 160. From
// the seventh failure it stays at 300, even at counts such as 65 or the int64 maximum where the
// power would overflow, and counts of 0 or below give 5. A CloudKitError's retry-after wins over
// any count and has no cap, while a missing or NaN retry-after falls back to the count.
INSTANTIATE_TEST_SUITE_P(Delays, NextAttempt,
                         ::testing::Values(DelayCase{"firstFailureWaitsFiveSeconds", plain(), 1, 5},
                                           DelayCase{"secondFailureWaitsTen", plain(), 2, 10},
                                           DelayCase{"sixthFailureWaits160", plain(), 6, 160},
                                           DelayCase{"seventhFailureStopsAt300", plain(), 7, 300},
                                           DelayCase{"sixtyFifthFailureDoesNotOverflow", plain(), 65, 300},
                                           DelayCase{"largestCountDoesNotOverflow", plain(), kMaxCount, 300},
                                           DelayCase{"noCountWaitsFive", plain(), 0, 5},
                                           DelayCase{"negativeCountWaitsFive", plain(),
                                                     std::numeric_limits<std::int64_t>::min(), 5},
                                           DelayCase{"noErrorFollowsTheBackOff", nullptr, 3, 20},
                                           DelayCase{"retryAfterWinsOverTheCount", cloud(12), 9, 12},
                                           DelayCase{"retryAfterIsNotBounded", cloud(3600), 1, 3600},
                                           DelayCase{"cloudErrorWithoutRetryAfterBacksOff", cloud(std::nullopt), 2, 10},
                                           DelayCase{"retryAfterThatIsNotANumberBacksOff", cloud(std::nan("")), 2, 10}),
                         CaseName{});

} // namespace
} // namespace halvorin
