/*
 * Drives experiment event batches through TelemetryDatabase and checks three things: the stored
 * runs, the run records queued in the sync outbox, and the collection cursor. Each test builds
 * batches with batchOf, feeds them through ingest, reads what was queued with pending() and
 * decodes a queued record with syncedRun. completeAll empties the outbox between phases, so a
 * later assertion sees only what the later step queued. Event times in `.at` are seconds added to
 * the batch's base time, so an event at 11 with base kT0 is recorded at kT0 + 11. RawDatabase
 * reads and damages the tables directly with SQL.
 */
#include "storage/StorageError.h"
#include "storage/TelemetryDatabase.h"

#include "ExperimentRunStoreSupport.h"
#include "StorageTestSupport.h"
#include "support/CaseName.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>

namespace halvorin {
namespace {

using testsupport::batchOf;
using testsupport::EventRow;
using testsupport::RunStore;
using ES = ExperimentRunStatus;

// Base time that event offsets are added to in most batches.
constexpr double kT0 = 1'741'741'200.0;

// --- Which changes queue the run's record again ------------------------------------------------------------------

struct FollowUpCase {
    // Names the case in test output.
    const char* name;
    // Events ingested before the step under test, with every queued item then completed.
    std::vector<EventRow> first;
    // The follow-up batch; its sequence numbers continue after those of `first`.
    std::vector<EventRow> then;
    // Whether the follow-up leaves exactly one outbox item (true) or none (false).
    bool queues;
};

// Lets GoogleTest name a failing case by its name alone instead of dumping the struct's bytes.
void PrintTo(const FollowUpCase& row, std::ostream* out) {
    *out << row.name;
}

class RunFollowUp : public RunStore, public ::testing::WithParamInterface<FollowUpCase> {};

// Completing everything after the first batch means the outbox count after the follow-up reflects
// only the follow-up's decision; the returned summaries list the touched run whether or not it was
// queued.
TEST_P(RunFollowUp, queuesTheRunOnlyWhenItsStatusOrWholePercentChanged) {
    ingest(batchOf("run-1", GetParam().first, kT0));
    completeAll();

    // Numbers the follow-up events after the first batch's: two first events make the follow-up
    // start at sequence 3.
    const auto sequence = static_cast<std::int64_t>(GetParam().first.size()) + 1;
    const std::vector<ExperimentRunSummary> result = ingest(batchOf("run-1", GetParam().then, kT0, sequence));

    ASSERT_EQ(result.size(), 1U) << "every touched run is returned, synced or not";
    const std::vector<SyncOutboxItem> items = pending();
    ASSERT_EQ(items.size(), GetParam().queues ? 1U : 0U);
    if (GetParam().queues) {
        // When queued, the cloud record carries the same progress that the returned summary
        // reports.
        EXPECT_EQ(testsupport::syncedRun(items.front()).progress, result.front().progress);
    }
}

// Progress is compared in whole percents: 0.421 and 0.428 are both 42% and queue nothing, while
// 0.428 to 0.431 moves from 42% to 43% and queues the run. Changed metrics, step and time with
// progress staying at 50% do not queue, nor does a heartbeat that leaves a finished run's status
// unchanged; a first progress value or a change to failed does.
INSTANTIATE_TEST_SUITE_P(
    Table, RunFollowUp,
    ::testing::Values(
        FollowUpCase{"progressWithinTheSameWholePercent",
                     {{.type = "run.start", .at = 0}, {.type = "metric", .at = 10, .progress = 0.421}},
                     {{.type = "metric", .at = 20, .progress = 0.428}},
                     false},
        FollowUpCase{"progressIntoTheNextWholePercent",
                     {{.type = "run.start", .at = 0}, {.type = "metric", .at = 10, .progress = 0.428}},
                     {{.type = "metric", .at = 20, .progress = 0.431}},
                     true},
        FollowUpCase{"metricsStepAndTimeLeftAlone",
                     {{.type = "run.start", .at = 0},
                      {.type = "metric", .at = 10, .progress = 0.5, .metrics = {{"loss", 1}}, .step = 1}},
                     {{.type = "metric", .at = 20, .progress = 0.505, .metrics = {{"loss", 0.5}}, .step = 2},
                      {.type = "heartbeat", .at = 30}},
                     false},
        FollowUpCase{
            "aFirstProgress", {{.type = "run.start", .at = 0}}, {{.type = "metric", .at = 10, .progress = 0.1}}, true},
        FollowUpCase{"aFailure", {{.type = "run.start", .at = 0}}, {{.type = "run.fail", .at = 10}}, true},
        FollowUpCase{"aHeartbeatOfAFinishedRun",
                     {{.type = "run.start", .at = 0}, {.type = "run.finish", .at = 10}},
                     {{.type = "heartbeat", .at = 20}},
                     false}),
    testsupport::CaseName{});

// Seventy metric events at seconds 1 to 70: the newest sixty are those at 11 to 70, and the one at
// 65 has no numbers, so 59 points remain, oldest first, with index 53 at second 64 and index 54
// jumping to 66.
TEST_F(RunStore, theSyncedRecordCarriesTheSixtyNewestMetricPointsOldestFirst) {
    std::vector<EventRow> events;
    for (int i = 1; i <= 70; ++i) {
        events.push_back({.type = "metric", .at = static_cast<double>(i), .metrics = {{"loss", 1.0 / i}}});
    }
    // Index 64 is the event at second 65; it still counts among the sixty newest events, which is
    // why the history holds 59 points rather than 60.
    events[64].metrics.clear(); // no number at all: no point
    // The newest event carries six names, but its synced point holds only acc, grad_norm, loss and
    // lr, ordered by name; val_loss and step_time are left out.
    events[69].metrics = {{"val_loss", 1}, {"loss", 2}, {"lr", 3}, {"acc", 4}, {"step_time", 5}, {"grad_norm", 6}};
    ingest(batchOf("run-1", events, kT0));

    const std::vector<SyncOutboxItem> items = pending();
    ASSERT_EQ(items.size(), 1U);
    const CloudRunSummary run = testsupport::syncedRun(items.front());
    ASSERT_TRUE(run.metricHistory.has_value());
    const std::vector<CloudRunMetricPoint>& history = *run.metricHistory;
    ASSERT_EQ(history.size(), 59U);
    EXPECT_EQ(history.front(), (CloudRunMetricPoint{Date{kT0 + 11}, std::nullopt, {{"loss", 1.0 / 11}}}));
    EXPECT_EQ(history[53].recordedAt, Date{kT0 + 64});
    EXPECT_EQ(history[54].recordedAt, Date{kT0 + 66});
    EXPECT_EQ(
        history.back(),
        (CloudRunMetricPoint{Date{kT0 + 70}, std::nullopt, {{"acc", 4}, {"grad_norm", 6}, {"loss", 2}, {"lr", 3}}}));
    // The record's current metrics are those of its newest point.
    EXPECT_EQ(run.metrics, history.back().metrics);
}

// --- Run sync on the hub's clock ---------------------------------------------------------------------------------

TEST_F(RunStore, aRunFromAServerWhoseClockRunsAheadIsDueAtOnceAndStillCompletesExactly) {
    // An hour ahead of the hub clock kNow.
    const double ahead = kNow + 3600;
    ingest(batchOf("ahead", {{.type = "run.start", .at = 0}}, ahead));
    ingest(batchOf("behind", {{.type = "run.start", .at = 0}}, kNow - 60));

    std::vector<SyncOutboxItem> items = pending();
    ASSERT_EQ(items.size(), 2U) << "neither run waits for its server's clock";
    // recordID is "run-" plus the run id, so sorting puts "run-ahead" before "run-behind".
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.recordID < b.recordID; });
    // The creation time keeps the server's clock, while the first attempt is clamped to the hub's
    // now so the run is due at once; the run that is behind keeps both times at kNow - 60.
    EXPECT_EQ(items[0].createdAt, Date{ahead});
    EXPECT_EQ(items[0].nextAttemptAt, Date{kNow});
    EXPECT_EQ(items[1].createdAt, Date{kNow - 60});
    EXPECT_EQ(items[1].nextAttemptAt, Date{kNow - 60});

    // Copy of the item as it was read, so the completion below refers to that version.
    const SyncOutboxItem sent = items[0];
    // Stalling queues a new version of run-ahead with the same creation time but a different
    // payload, so completing the read version must leave it in place.
    db().markRunStalled("ahead", Date{kNow});
    db().markSyncItemCompleted(sent);
    std::vector<SyncOutboxItem> after = pending();
    ASSERT_EQ(after.size(), 2U) << "the stall queued meanwhile, with the same creation time, must survive";
    const auto stalled =
        std::find_if(after.begin(), after.end(), [](const auto& item) { return item.recordID == "run-ahead"; });
    ASSERT_NE(stalled, after.end());
    EXPECT_EQ(stalled->createdAt, Date{ahead});
    EXPECT_EQ(testsupport::syncedRun(*stalled).status, ES::stalled);

    // Completing the items as read now removes every row.
    db().markSyncItemCompleted(*stalled);
    db().markSyncItemCompleted(items[1]);
    EXPECT_TRUE(pending().empty());
}

// --- Stall marks -------------------------------------------------------------------------------------------------

TEST_F(RunStore, onlyARunningRunCanBeMarkedStalledAndItsNextHeartbeatRevivesIt) {
    ingest(batchOf("running", {{.type = "run.start", .at = 0}, {.type = "metric", .at = 10, .progress = 0.3}}, kT0));
    ingest(batchOf("failed", {{.type = "run.start", .at = 0}, {.type = "run.fail", .at = 10}}, kT0));
    completeAll();

    db().markRunStalled("running", Date{kT0 + 500});
    // The stalled run comes first because its updatedAt moved to kT0 + 500, later than the failed
    // run's.
    std::vector<ExperimentRunSummary> runs = db().loadExperimentRuns(10);
    ASSERT_EQ(runs.size(), 2U);
    EXPECT_EQ(runs[0].runID, "running");
    EXPECT_EQ(runs[0].status, ES::stalled);
    EXPECT_EQ(runs[0].updatedAt, Date{kT0 + 500});
    ASSERT_EQ(pending().size(), 1U);
    EXPECT_EQ(testsupport::syncedRun(pending().front()).status, ES::stalled);
    completeAll();

    // Each of these marks is refused: the run is already stalled, the other has failed, and the
    // third was never ingested; the loaded runs equal the snapshot taken after the first mark, and
    // nothing is queued.
    db().markRunStalled("running", Date{kT0 + 600});
    db().markRunStalled("failed", Date{kT0 + 600});
    db().markRunStalled("never-reported", Date{kT0 + 600});
    EXPECT_EQ(db().loadExperimentRuns(10), runs) << "a stalled, failed or unknown run is left alone";
    EXPECT_TRUE(pending().empty());

    // A heartbeat at sequence 3, after the two earlier events, turns the stalled run back to
    // running and queues it again.
    const auto revived = ingest(batchOf("running", {{.type = "heartbeat", .at = 700}}, kT0, 3));
    ASSERT_EQ(revived.size(), 1U);
    EXPECT_EQ(revived.front().status, ES::running);
    EXPECT_EQ(pending().size(), 1U);
}

// --- The cursor ---------------------------------------------------------------------------------------------------

TEST_F(RunStore, aBatchWithoutEventsMovesOnlyTheCursor) {
    // A batch holding only a cursor stores it under the server's id and the "experiment-journal"
    // name and returns no runs.
    ExperimentEventBatch cursorOnly;
    cursorOnly.cursor = "journal:000010";
    EXPECT_TRUE(ingest(cursorOnly).empty());
    EXPECT_EQ(db().loadCursor(kServer.id, "experiment-journal"), "journal:000010");

    // After the clock moves on 30 seconds, the cursor-less batch must not rewrite the row, so
    // updated_at below still reads kNow, the time before the advance.
    m_clock.advance(30);
    EXPECT_TRUE(ingest(ExperimentEventBatch{}).empty());

    testsupport::RawDatabase raw(m_file);
    EXPECT_EQ(raw.text("SELECT cursor_value FROM collection_cursors"), "journal:000010")
        << "a batch without a cursor keeps the stored one";
    EXPECT_EQ(raw.real("SELECT updated_at FROM collection_cursors"), kNow);
    // Neither batch created runs, events or outbox rows.
    EXPECT_EQ(raw.count("runs") + raw.count("run_events") + raw.count("sync_outbox"), 0);
}

TEST_F(RunStore, theCursorCommitsWithTheEventsOrNotAtAll) {
    ExperimentEventBatch earlier;
    earlier.cursor = "journal:000010";
    ingest(earlier);
    testsupport::RawDatabase raw(m_file);
    // Fails the batch after its events, runs and cursor have been written.
    raw.exec("CREATE TRIGGER refuse_sync BEFORE INSERT ON sync_outbox BEGIN SELECT RAISE(ABORT, 'refused'); END");

    const ExperimentEventBatch journal = testsupport::journalFixture();
    EXPECT_THROW(ingest(journal), SQLiteError);

    // The aborted insert rolls back the cursor along with the runs, events and metrics written
    // before it.
    EXPECT_EQ(db().loadCursor(kServer.id, "experiment-journal"), "journal:000010");
    EXPECT_EQ(raw.count("runs") + raw.count("run_events") + raw.count("run_metrics"), 0);

    raw.exec("DROP TRIGGER refuse_sync");
    EXPECT_EQ(ingest(journal).size(), 3U) << "the events were not taken as seen";
    // The retry moves the cursor to the journal fixture's own value.
    EXPECT_EQ(db().loadCursor(kServer.id, "experiment-journal"), "journal:000015");
}

// --- RunListing and damaged rows -------------------------------------------------------------------------------------

class RunListing : public RunStore {
protected:
    // Three runs a, b and c start at 10, 20 and 30 in one batch, so their update times order them
    // c, b, a; completeAll leaves the outbox empty for the tests.
    void SetUp() override {
        ExperimentEventBatch batch = batchOf("a", {{.type = "run.start", .at = 10}}, kT0);
        for (const char* run : {"b", "c"}) {
            // run[0] picks the start time per run: 20 for b, 30 for c.
            const auto more = batchOf(run, {{.type = "run.start", .at = run[0] == 'b' ? 20.0 : 30.0}}, kT0);
            batch.events.insert(batch.events.end(), more.events.begin(), more.events.end());
        }
        ingest(batch);
        completeAll();
    }

    // Ids from loadExperimentRuns(limit), in the order it returns them.
    std::vector<std::string> listed(std::int64_t limit) {
        std::vector<std::string> ids;
        for (const ExperimentRunSummary& run : db().loadExperimentRuns(limit)) {
            ids.push_back(run.runID);
        }
        return ids;
    }
};

// Newest update comes first; a limit of zero or below still yields the single newest run.
TEST_F(RunListing, givesTheMostRecentlyUpdatedRunsFirstAndAtLeastOne) {
    EXPECT_EQ(listed(100), (std::vector<std::string>{"c", "b", "a"}));
    EXPECT_EQ(listed(2), (std::vector<std::string>{"c", "b"}));
    EXPECT_EQ(listed(0), std::vector<std::string>{"c"});
    EXPECT_EQ(listed(-5), std::vector<std::string>{"c"});
}

TEST_F(RunListing, anUnreadableRunIsInvisibleButStillTakesItsEventsAndItsPlace) {
    testsupport::RawDatabase raw(m_file);
    // Run c gets a status the store does not know, and b gets a metrics blob that does not decode.
    raw.exec("UPDATE runs SET status = 'paused' WHERE id = 'c'");
    raw.exec("UPDATE runs SET metrics_json = X'6C6F7373' WHERE id = 'b'");

    // With a limit of two, c still fills one of the two places though it is not listed, so only b
    // comes back; b stays visible despite its metrics.
    EXPECT_EQ(listed(2), std::vector<std::string>{"b"});
    EXPECT_EQ(listed(100), (std::vector<std::string>{"b", "a"}));

    ExperimentEventBatch batch = batchOf("c", {{.type = "run.config", .at = 100}}, kT0, 2);
    batch.events.front().config = ExperimentValue::Object{{"lr", ExperimentValue::double_(0.001)}};
    // An event for the unreadable run c is stored, as its metadata shows, yet c is neither
    // returned nor queued.
    EXPECT_TRUE(ingest(batch).empty());
    EXPECT_TRUE(pending().empty());
    EXPECT_EQ(raw.text("SELECT CAST(metadata_json AS TEXT) FROM runs WHERE id = 'c'"), R"({"lr":0.001})");

    // Sequence 2 follows b's single start event.
    const auto b = ingest(batchOf("b", {{.type = "metric", .at = 40, .metrics = {{"loss", 0.25}}}}, kT0, 2));
    ASSERT_EQ(b.size(), 1U);
    EXPECT_EQ(b.front().metrics, (std::map<std::string, double>{{"loss", 0.25}}))
        << "stored metrics that do not decode count as none";
}

// Ingesting the same run from a second server moves the run's serverID to that server.
TEST_F(RunStore, aRunBelongsToTheServerThatReportedItLast) {
    const ServerConfiguration other = serverWithID("0B7E3C1A-2F4D-4E5A-9C6B-7D8E9F0A1B2C");
    ingest(batchOf("run-1", {{.type = "run.start", .at = 0}}, kT0));
    const auto moved = db().ingestExperimentBatch(batchOf("run-1", {{.type = "heartbeat", .at = 10}}, kT0, 2), other);
    ASSERT_EQ(moved.size(), 1U);
    EXPECT_EQ(moved.front().serverID, other.id);
}

// A directory at the database path makes opening fail; the constructor must not throw, because the
// error is expected from each run operation afterwards.
TEST(ExperimentRunStoreOpening, everyRunOperationThrowsTheOpeningError) {
    testsupport::ScratchFolder scratch;
    std::filesystem::create_directory(scratch.path() / "halvorin.sqlite");
    TelemetryDatabase db(scratch.path() / "halvorin.sqlite");
    const ServerConfiguration server;

    EXPECT_THROW(db.ingestExperimentBatch(testsupport::journalFixture(), server), SQLiteError);
    EXPECT_THROW(db.loadExperimentRuns(100), SQLiteError);
    EXPECT_THROW(db.markRunStalled("run-1", Date{kT0}), SQLiteError);
}

} // namespace
} // namespace halvorin
