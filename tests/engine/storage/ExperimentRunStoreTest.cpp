/*
 * Tests how TelemetryDatabase turns experiment events into stored run summaries.
 * runs::estimateProgress is checked on its own against a table of cases. Tables of events are then
 * replayed through ingestExperimentBatch, and each returned summary is checked against the stored
 * row and the queued sync item. Further tests cover a realistic three-run journal, loads that must
 * show every run write, a burst of concurrent loads held behind a busy write that must read the
 * runs only once, and replays of a batch, even an edited one, that must leave the tables, the
 * cursor time aside, and the outbox unchanged.
 */
#include "storage/RunSummaryBuilder.h"
#include "storage/TelemetryDatabase.h"
#include "storage/TelemetryDatabaseDetail.h"

#include "core/Json.h"

#include "ExperimentRunStoreSupport.h"
#include "StorageTestSupport.h"
#include "support/CaseName.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <ostream>
#include <thread>

namespace halvorin {
namespace {

using testsupport::EventRow;
using testsupport::RunStore;

// 2025-03-12T00:00:00Z, the day of the journal fixture.
constexpr double kDay = 1'741'737'600.0;

// --- Progress and time left, as one metric event sets them -------------------------------------------------------

struct EstimateCase {
    const char* name;
    // The progress the event reports, or nullopt when it reports none.
    std::optional<double> reported;
    // Seconds from the run's start to the event; zero and negative values are cases of their own.
    double secondsSinceStart;
    runs::ProgressEstimate expected;
};

// gtest prints a parameter through PrintTo, so a failure shows only the case name instead of the
// struct's bytes.
void PrintTo(const EstimateCase& row, std::ostream* out) {
    *out << row.name;
}

class TimeLeft : public ::testing::TestWithParam<EstimateCase> {};

// The time left is the elapsed time scaled by what is left over what is done: 0.25 after 100 s
// gives 100 × 0.75 / 0.25 = 300 s. Progress is compared exactly and the time left through
// expectNear.
TEST_P(TimeLeft, scalesTheElapsedTimeByWhatIsLeft) {
    constexpr Date kStart{kDay + 3600};
    const auto actual =
        runs::estimateProgress(GetParam().reported, kStart, kStart.adding(GetParam().secondsSinceStart));
    EXPECT_EQ(actual.progress, GetParam().expected.progress);
    testsupport::expectNear(actual.etaSeconds, GetParam().expected.etaSeconds);
}

// The smallest positive subnormal double: (1 − p) / p overflows to infinity for it, so the table
// checks that such a progress gives no time left instead of an infinite one.
constexpr double kTiniest = std::numeric_limits<double>::denorm_min();

// The table pins the edges: progress above one is clamped to 1.0 with nothing left, even at zero
// elapsed time; progress of zero or below is kept as 0.0 with no estimate; zero or negative
// elapsed time gives no estimate rather than zero; and a vanishing progress gives none rather than
// infinity.
INSTANTIATE_TEST_SUITE_P(
    Table, TimeLeft,
    ::testing::Values(EstimateCase{"nothingReportedLeavesBothUnknown", std::nullopt, 100, {}},
                      EstimateCase{"aQuarterAfterOneHundredSecondsLeavesThreeHundred", 0.25, 100, {0.25, 300.0}},
                      EstimateCase{"halfAfterAnHourLeavesAnHour", 0.5, 3600, {0.5, 3600.0}},
                      EstimateCase{"completeLeavesNothing", 1.0, 100, {1.0, 0.0}},
                      EstimateCase{"completeLeavesNothingEvenAtTheStart", 1.0, 0, {1.0, 0.0}},
                      EstimateCase{"aboveOneIsComplete", 1.7, 100, {1.0, 0.0}},
                      EstimateCase{"zeroIsKeptWithoutAnEstimate", 0.0, 100, {0.0, std::nullopt}},
                      EstimateCase{"belowZeroIsZeroWithoutAnEstimate", -0.3, 100, {0.0, std::nullopt}},
                      EstimateCase{"noElapsedTimeIsUnknownNotZero", 0.5, 0, {0.5, std::nullopt}},
                      EstimateCase{"anEventBeforeTheStartIsUnknownNotZero", 0.5, -30, {0.5, std::nullopt}},
                      EstimateCase{"aVanishingProgressIsUnknownNotInfinite", kTiniest, 100, {kTiniest, std::nullopt}}),
    testsupport::CaseName{});

// --- Worked examples: one run's events, replayed in one batch -----------------------------------------------------

// Times are seconds after kT0; the expected summary is the one every reader gets back.
constexpr double kT0 = kDay + 3600;

// Each time is in seconds after kT0, and a nullopt time means the summary has none. The aggregate
// initializers in the table follow the field order below.
struct Expected {
    ExperimentRunStatus status;
    std::optional<double> progress;
    std::optional<double> eta;
    double startedAt;
    std::optional<double> endedAt;
    double updatedAt;
    std::optional<double> lastHeartbeatAt;
    std::optional<std::int64_t> lastStep = std::nullopt;
    std::map<std::string, double> metrics = {};
    std::optional<std::string> errorMessage = std::nullopt;
};

struct WorkedExample {
    const char* name;
    std::vector<EventRow> events;
    Expected expected;
};

void PrintTo(const WorkedExample& row, std::ostream* out) {
    *out << row.name;
}

// Each case gets RunStore's own database, so its batch is ingested into an empty store.
class RunWorkedExamples : public RunStore, public ::testing::WithParamInterface<WorkedExample> {};

// Turns an optional offset into an optional Date at kT0 plus that offset, keeping nullopt as
// nullopt.
std::optional<Date> at(std::optional<double> offset) {
    return offset ? std::optional(Date{kT0 + *offset}) : std::nullopt;
}

// Each case feeds its events as run "run-1" in one batch and expects exactly one summary back.
TEST_P(RunWorkedExamples, giveTheRunsSummary) {
    const std::vector<ExperimentRunSummary> result = ingest(batchOf("run-1", GetParam().events, kT0));
    ASSERT_EQ(result.size(), 1U);
    const ExperimentRunSummary& run = result.front();
    const Expected& expected = GetParam().expected;

    // Statuses are compared through their raw text so that a failure prints readable values.
    EXPECT_STREQ(rawValue(run.status), rawValue(expected.status));
    EXPECT_EQ(run.progress, expected.progress);
    testsupport::expectNear(run.etaSeconds, expected.eta);
    EXPECT_EQ(run.startedAt, Date{kT0 + expected.startedAt});
    EXPECT_EQ(run.endedAt, at(expected.endedAt));
    EXPECT_EQ(run.updatedAt, Date{kT0 + expected.updatedAt});
    EXPECT_EQ(run.lastHeartbeatAt, at(expected.lastHeartbeatAt));
    EXPECT_EQ(run.lastStep, expected.lastStep);
    EXPECT_EQ(run.metrics, expected.metrics);
    EXPECT_EQ(run.errorMessage, expected.errorMessage);
    EXPECT_EQ(run.serverID, kServer.id);
    EXPECT_EQ(run.project, "llm-sft");

    // Comparing the whole vector shows that the stored row reads back field for field as the
    // summary returned by ingest.
    EXPECT_EQ(db().loadExperimentRuns(10), result) << "the stored row reads back as the returned summary";
    const std::vector<SyncOutboxItem> items = pending();
    ASSERT_EQ(items.size(), 1U) << "a new run is always synced";
    // The queued item's payload must carry the same status as the summary just returned.
    EXPECT_EQ(testsupport::syncedRun(items.front()).status, run.status);
}

using ES = ExperimentRunStatus;

// Each case traces one run's events in one batch. A late metric at 200 after a failure at 300
// reopens the run with time left 200 × 0.1 / 0.9 ≈ 22.2 s, while endedAt and updatedAt stay at
// 300. A late finish at 100 ends the run at 100 but leaves updatedAt at the heartbeat's 300. A
// start after a failure clears endedAt and keeps the first start. An earlier start moves startedAt
// back from 100 to 40.
INSTANTIATE_TEST_SUITE_P(
    Table, RunWorkedExamples,
    ::testing::Values(
        WorkedExample{"aRunFirstSeenThroughAHeartbeatIsRunningFromThatTime",
                      {{.type = "heartbeat", .at = 5}},
                      {ES::running, std::nullopt, std::nullopt, 5, std::nullopt, 5, 5}},
        WorkedExample{"aQuarterDoneAfterOneHundredSecondsLeavesThreeHundred",
                      {{.type = "run.start", .at = 0}, {.type = "metric", .at = 100, .progress = 0.25, .step = 50}},
                      {ES::running, 0.25, 300.0, 0, std::nullopt, 100, 100, 50}},
        WorkedExample{"aMetricWithoutProgressKeepsTheProgressAndForgetsTheTimeLeft",
                      {{.type = "run.start", .at = 0},
                       {.type = "metric", .at = 100, .progress = 0.25, .step = 50},
                       {.type = "metric", .at = 200, .metrics = {{"loss", 0.4}}}},
                      {ES::running, 0.25, std::nullopt, 0, std::nullopt, 200, 200, 50, {{"loss", 0.4}}}},
        WorkedExample{"metricsKeepTheLatestValueOfEveryName",
                      {{.type = "metric", .at = 10, .metrics = {{"loss", 0.9}}},
                       {.type = "metric", .at = 20, .metrics = {{"loss", 0.5}, {"accuracy", 0.7}}},
                       {.type = "metric", .at = 30, .metrics = {{"accuracy", 0.8}}}},
                      {ES::running,
                       std::nullopt,
                       std::nullopt,
                       10,
                       std::nullopt,
                       30,
                       30,
                       std::nullopt,
                       {{"loss", 0.5}, {"accuracy", 0.8}}}},
        WorkedExample{"aRunFirstSeenThroughAMetricHasNoTimeLeftYet",
                      {{.type = "metric", .at = 10, .progress = 0.5}},
                      {ES::running, 0.5, std::nullopt, 10, std::nullopt, 10, 10}},
        WorkedExample{"aVanishingProgressStillGivesASyncableRun",
                      {{.type = "run.start", .at = 0}, {.type = "metric", .at = 100, .progress = kTiniest}},
                      {ES::running, kTiniest, std::nullopt, 0, std::nullopt, 100, 100}},
        WorkedExample{"finishingKeepsTheReportedProgress",
                      {{.type = "run.start", .at = 0},
                       {.type = "metric", .at = 100, .progress = 0.97},
                       {.type = "run.finish", .at = 150}},
                      {ES::succeeded, 0.97, 0.0, 0, 150, 150, 100}},
        WorkedExample{"finishingWithoutProgressCompletes",
                      {{.type = "run.start", .at = 0}, {.type = "run.finish", .at = 150}},
                      {ES::succeeded, 1.0, 0.0, 0, 150, 150, 0}},
        WorkedExample{"aFailureStoresItsMessageOverItsReason",
                      {{.type = "run.start", .at = 0},
                       {.type = "run.fail", .at = 60, .errorMessage = "CUDA out of memory", .reason = "exception"}},
                      {ES::failed, std::nullopt, std::nullopt, 0, 60, 60, 0, std::nullopt, {}, "CUDA out of memory"}},
        WorkedExample{"aFailureWithoutMessageStoresItsReason",
                      {{.type = "run.start", .at = 0}, {.type = "run.fail", .at = 60, .reason = "killed"}},
                      {ES::failed, std::nullopt, std::nullopt, 0, 60, 60, 0, std::nullopt, {}, "killed"}},
        WorkedExample{"aFailureWithoutTextHasNoMessage",
                      {{.type = "run.start", .at = 0}, {.type = "run.fail", .at = 60}},
                      {ES::failed, std::nullopt, std::nullopt, 0, 60, 60, 0}},
        WorkedExample{
            "aHeartbeatAfterTheFinishChangesNothing",
            {{.type = "run.start", .at = 0}, {.type = "run.finish", .at = 100}, {.type = "heartbeat", .at = 200}},
            {ES::succeeded, 1.0, 0.0, 0, 100, 100, 0}},
        WorkedExample{"aLateMetricReopensAFailedRunWithoutTurningTimeBack",
                      {{.type = "run.start", .at = 0},
                       {.type = "run.fail", .at = 300, .errorMessage = "NCCL timeout"},
                       {.type = "metric", .at = 200, .progress = 0.9}},
                      {ES::running, 0.9, 200 * 0.1 / 0.9, 0, 300, 300, 200}},
        WorkedExample{
            "aLateFinishEndsARunningRunAtItsOwnTime",
            {{.type = "run.start", .at = 0}, {.type = "heartbeat", .at = 300}, {.type = "run.finish", .at = 100}},
            {ES::succeeded, 1.0, 0.0, 0, 100, 300, 300}},
        WorkedExample{"aStartAfterAFailureRunsAgainFromTheFirstStart",
                      {{.type = "run.start", .at = 0},
                       {.type = "run.fail", .at = 100, .errorMessage = "preempted"},
                       {.type = "run.start", .at = 200}},
                      {ES::running, std::nullopt, std::nullopt, 0, std::nullopt, 200, 0}},
        WorkedExample{"anEarlierStartMovesTheStartBack",
                      {{.type = "heartbeat", .at = 100}, {.type = "run.start", .at = 40}},
                      {ES::running, std::nullopt, std::nullopt, 40, std::nullopt, 100, 100}}),
    testsupport::CaseName{});

// --- A real-looking journal --------------------------------------------------------------------------------------

TEST_F(RunStore, aJournalOfThreeRunsGivesTheirStatusProgressTimeLeftAndMetrics) {
    // The fixture file holds fifteen event lines spread over three runs.
    const ExperimentEventBatch batch = testsupport::journalFixture();
    ASSERT_EQ(batch.events.size(), 15U);

    const std::vector<ExperimentRunSummary> runs = ingest(batch);

    // Indexing assumes the summaries come back in the order llama, whisper, vit.
    ASSERT_EQ(runs.size(), 3U);
    const ExperimentRunSummary& llama = runs[0];
    const ExperimentRunSummary& whisper = runs[1];
    const ExperimentRunSummary& vit = runs[2];
    // The finished run keeps its last reported progress, 0.98, and has zero time left.
    EXPECT_EQ(llama, (ExperimentRunSummary{"llama-sft-0312",
                                           kServer.id,
                                           "llm-sft",
                                           "llama-7b lr3e-4",
                                           ES::succeeded,
                                           0.98,
                                           0.0,
                                           Date{kDay + 3600},
                                           Date{kDay + 3 * 3600},
                                           Date{kDay + 3 * 3600},
                                           Date{kDay + 2 * 3600 + 55 * 60},
                                           1960,
                                           {{"loss", 1.118}, {"lr", 0.00001}, {"tokens_per_second", 41250}},
                                           std::nullopt}))
        << "a finish keeps the last reported progress, step and metrics";
    // etaSeconds is copied from the actual value so that the aggregate compares exactly and the
    // time left is checked with a tolerance below.
    EXPECT_EQ(whisper, (ExperimentRunSummary{"whisper-ft-7",
                                             kServer.id,
                                             "speech",
                                             "whisper-small ko",
                                             ES::running,
                                             0.2,
                                             whisper.etaSeconds,
                                             Date{kDay + 2 * 3600},
                                             std::nullopt,
                                             Date{kDay + 2 * 3600 + 15 * 60},
                                             Date{kDay + 2 * 3600 + 15 * 60},
                                             300,
                                             {{"loss", 0.93}, {"wer", 0.184}},
                                             std::nullopt}))
        << "a heartbeat keeps the time left of the last metric";
    // 600 s of elapsed time at progress 0.2 gives 600 × 0.8 / 0.2 = 2400 s left, and the later
    // heartbeat does not recompute it.
    testsupport::expectNear(whisper.etaSeconds, 600 * 0.8 / 0.2);
    EXPECT_EQ(vit, (ExperimentRunSummary{"vit-b16-sweep-3",
                                         kServer.id,
                                         "vision",
                                         "vit-b16 sweep 3",
                                         ES::failed,
                                         0.4,
                                         vit.etaSeconds,
                                         Date{kDay + 3600},
                                         Date{kDay + 3600 + 40 * 60 + 30.125},
                                         Date{kDay + 3600 + 40 * 60 + 30.125},
                                         Date{kDay + 3600 + 35 * 60},
                                         1200,
                                         {{"loss", 1.02}, {"top1", 0.71}},
                                         "CUDA out of memory. Tried to allocate 2.00 GiB"}))
        << "a heartbeat after the failure is not a sign of life";
    // The failed run keeps the estimate from its last metric: 1800 s at 0.4 gives 1800 × 0.6 / 0.4
    // = 2700 s.
    testsupport::expectNear(vit.etaSeconds, 1800 * 0.6 / 0.4);

    testsupport::RawDatabase raw(m_file);
    // Fifteen lines give fourteen stored events because one line appears twice in the journal.
    EXPECT_EQ(raw.count("run_events"), 14) << "the line exported twice is stored once";
    EXPECT_EQ(raw.count("run_metrics"), 4);
    const Json config = parseJson(raw.text("SELECT CAST(metadata_json AS TEXT) FROM runs WHERE id = 'llama-sft-0312'"));
    EXPECT_EQ(config["optimizer"], "adamw");
    EXPECT_EQ(config["schedule"]["warmup_steps"], 500);
    // The cursor names the last journal line read, the fifteenth.
    EXPECT_EQ(db().loadCursor(kServer.id, "experiment-journal"), "journal:000015");

    const std::vector<SyncOutboxItem> items = pending();
    ASSERT_EQ(items.size(), 3U);
    for (const ExperimentRunSummary& run : runs) {
        // Outbox record ids are "run-" followed by the run id.
        const auto item = std::find_if(items.begin(), items.end(),
                                       [&](const auto& candidate) { return candidate.recordID == "run-" + run.runID; });
        ASSERT_NE(item, items.end()) << run.runID;
        EXPECT_EQ(item->recordType, "Run");
        EXPECT_EQ(item->operation, "save");
        // The item's creation time must equal the run's update time exactly, not merely be close
        // to it.
        EXPECT_EQ(item->createdAt, run.updatedAt) << "created at the run's update time, exactly";
        const CloudRunSummary synced = testsupport::syncedRun(*item);
        EXPECT_EQ(synced.status, run.status);
        EXPECT_EQ(synced.progress, run.progress);
    }
    EXPECT_EQ(db().loadExperimentRuns(100), runs);
}

// The runs of a load answer the next load only while no run was written: after any write the load shows it.
TEST_F(RunStore, aLoadAfterAnyWriteOfRunsShowsIt) {
    // Each case pairs one kind of run write with a test of what the following load must show.
    struct Case {
        const char* name;
        std::function<void(const std::string&)> write;
        std::function<bool(const std::vector<ExperimentRunSummary>&)> shows;
    };
    // Builds a check that the load holds exactly one run, with the given status.
    const auto only = [](ExperimentRunStatus status) {
        return [status](const std::vector<ExperimentRunSummary>& runs) {
            return runs.size() == 1 && runs[0].status == status;
        };
    };
    const std::vector<Case> cases{
        {"aNewEvent",
         [this](const std::string& run) {
             // Sequence 2 keeps the finish from matching the start's sequence 1, which would make
             // it count as a replay and be dropped.
             ingest(testsupport::batchOf(run, {{"run.finish", 60}}, kNow, 2));
         },
         only(ExperimentRunStatus::succeeded)},
        {"aStall", [this](const std::string& run) { db().markRunStalled(run, Date{kNow + 60}); },
         only(ExperimentRunStatus::stalled)},
        {"theServersRemoval", [this](const std::string&) { db().saveServers({}); },
         [](const std::vector<ExperimentRunSummary>& runs) {
             return runs.empty();
         }},
        {"theDeletionOfAllData", [this](const std::string&) { db().deleteAllMonitoringData(); },
         [](const std::vector<ExperimentRunSummary>& runs) {
             return runs.empty();
         }},
    };
    // Every case starts from an empty store with one running run, and its load is read before the
    // write, so that a stale answer to the next load would be caught.
    for (const Case& path : cases) {
        SCOPED_TRACE(path.name);
        const std::string run = std::string("run-") + path.name;
        db().deleteAllMonitoringData();
        db().saveServers({kServer});
        ingest(testsupport::batchOf(run, {{"run.start", 0}}, kNow));
        ASSERT_TRUE(only(ExperimentRunStatus::running)(db().loadExperimentRuns(100)));

        path.write(run);

        EXPECT_TRUE(path.shows(db().loadExperimentRuns(100)));
    }
}

// After a run write, the polls that end together reload the runs together: one of them reads for all, and a load
// that starts after a later write still sees that write.
TEST_F(RunStore, loadsThatWaitTogetherReadTheRunsOnce) {
    // Eight loads arrive while the write queue is held busy.
    constexpr int kLoads = 8;
    ingest(testsupport::batchOf("run-a", {{"run.start", 0}}, kNow));
    std::vector<std::vector<ExperimentRunSummary>> answers(kLoads);
    std::uint64_t loadsBefore = 0;
    {
        // The queue is held busy while the loads arrive, as a burst of saved polls holds it.
        std::promise<void> holding;
        std::promise<void> release;
        // The write holds the queue until release is set, and holding tells the main thread that
        // the queue is now busy.
        std::thread busy([&] {
            detail::TelemetryDatabaseAccess::write(db(), [&] {
                holding.set_value();
                release.get_future().wait();
            });
        });
        holding.get_future().wait();
        // The load count is read only once the queue is busy, so only loads from this burst count
        // toward the difference.
        loadsBefore = detail::TelemetryDatabaseAccess::runLoads(db());
        std::vector<std::thread> loads;
        for (int i = 0; i < kLoads; ++i) {
            // Each thread writes only its own slot of answers, so the threads share nothing they
            // write.
            loads.emplace_back([&, i] { answers[static_cast<std::size_t>(i)] = db().loadExperimentRuns(100); });
        }
        // The pause gives every load time to queue behind the held write; without it some loads
        // could start after the release and read on their own.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        release.set_value();
        busy.join();
        for (std::thread& load : loads) {
            load.join();
        }
    }
    // All eight loads that waited together must be answered by a single read.
    EXPECT_EQ(detail::TelemetryDatabaseAccess::runLoads(db()) - loadsBefore, 1U);
    for (const std::vector<ExperimentRunSummary>& answer : answers) {
        ASSERT_EQ(answer.size(), 1U);
        EXPECT_EQ(answer[0].status, ExperimentRunStatus::running);
    }

    // This write comes after the burst, so the next load must read again and show the finish
    // rather than reuse the burst's answer.
    ingest(testsupport::batchOf("run-a", {{"run.finish", 60}}, kNow, 2));
    const std::vector<ExperimentRunSummary> afterWrite = db().loadExperimentRuns(100);
    ASSERT_EQ(afterWrite.size(), 1U);
    EXPECT_EQ(afterWrite[0].status, ExperimentRunStatus::succeeded);
}

TEST_F(RunStore, replayingABatchChangesNothingAndQueuesNothing) {
    const ExperimentEventBatch batch = testsupport::journalFixture();
    ingest(batch);
    // A second queueing of a run would reset its attempt count.
    for (const SyncOutboxItem& item : pending()) {
        db().markSyncItemFailed(item, 3, item.nextAttemptAt);
    }
    const std::vector<SyncOutboxItem> queued = pending();
    const std::string runs = tableDump("runs");
    const std::string events = tableDump("run_events");
    const std::string metrics = tableDump("run_metrics");
    // The clock moves so that storing the cursor again gives a time that differs from the first
    // ingest.
    m_clock.advance(60);

    EXPECT_TRUE(ingest(batch).empty());

    // The edited copy moves every event two hours later and turns each one into a failure. Even
    // sequences keep their ids, and odd sequences get new ids under the same sequence, so each
    // event is a duplicate either by id or by run and sequence.
    ExperimentEventBatch edited = batch;
    for (ExperimentEvent& event : edited.events) {
        event.timestamp = event.timestamp.adding(7200);
        event.type = "run.fail";
        event.eventID += event.sequence % 2 == 0 ? "" : "-new-id-same-sequence";
    }
    EXPECT_TRUE(ingest(edited).empty()) << "an event counts as seen by its id or by its run and sequence";

    EXPECT_EQ(pending(), queued);
    EXPECT_EQ(tableDump("runs"), runs);
    EXPECT_EQ(tableDump("run_events"), events);
    EXPECT_EQ(tableDump("run_metrics"), metrics);
    testsupport::RawDatabase raw(m_file);
    // Only the cursor's stored time changes, and it matches the clock after the 60-second advance.
    EXPECT_EQ(raw.real("SELECT updated_at FROM collection_cursors"), m_clock.wallSeconds())
        << "the cursor is stored again, at the hub's time";
}

} // namespace
} // namespace halvorin
