/*
 * Tests how the experiment alert engine applies alert rules to run summaries: when it posts, which
 * event ids and texts it produces, and which rule state it stores. One parameterised suite feeds
 * one run's polls at set times, checks the posted ids after each poll, and at the end checks the
 * alert log and the outbox. A second suite keeps the run unchanged and moves only the evaluation
 * time. Fixed tests use the static `condition` for titles, bodies and measured values. They also
 * cover when state is written, a duplicate commit of the same firing, concurrent evaluations, a
 * restarted engine, server and run filters, a switched-off sink and a database that failed to
 * open.
 */
#include "alerts/ExperimentAlertEngine.h"

#include "AlertTestSupport.h"
#include "support/CaseName.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

namespace halvorin {
namespace {

using Kind = ExperimentAlertRuleKind;
using Status = ExperimentRunStatus;
// The infinite and not-a-number values feed thresholds, durations and ETAs that must never fire,
// and texts whose minute count is clamped.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const UUID kServer = *UUID::fromString("6F1C2A9E-4B3D-4E8F-A1B2-C3D4E5F60718");
const UUID kOtherServer = *UUID::fromString("1C8F4D2B-3A5E-4F6B-8D7C-8E9F0A1B2C3D");

// Every rule made here has the id "rule-1", so event ids read "rule-1-<run>-<counter>", for
// example "rule-1-run-7-1" for the first firing on run-7.
ExperimentAlertRule makeRule(Kind kind, std::optional<double> threshold = std::nullopt, double duration = 0,
                             double cooldown = 0, std::optional<std::string> metric = "accuracy") {
    return ExperimentAlertRule{.id = "rule-1",
                               .kind = kind,
                               .isEnabled = true,
                               .serverID = std::nullopt,
                               .runID = std::nullopt,
                               .metricName = std::move(metric),
                               .threshold = threshold,
                               .durationSeconds = duration,
                               .cooldownSeconds = cooldown,
                               .updatedAt = Date{1},
                               .isDeleted = false};
}

// One poll of a run: when it happens, what the run reports, and the event id it should post (none: nothing).
struct Poll {
    double at; // seconds after the start
    Status status = Status::running;
    std::optional<double> metric = std::nullopt;       // "accuracy"
    std::optional<double> heartbeatAge = std::nullopt; // seconds before the poll; none: no heartbeat yet
    std::optional<double> eta = std::nullopt;
    const char* posts = nullptr;
};

// `updatedAt` is set 1000 s before `now`. stalledWithoutHeartbeatCountsFromTheUpdate relies on
// this: with no heartbeat and a 1000 s duration, the silence already equals the duration. A
// negative heartbeat age puts the heartbeat after `now`.
ExperimentRunSummary runAt(const Poll& poll, double now, const std::string& runID = "run-7",
                           const UUID& server = kServer) {
    ExperimentRunSummary run;
    run.runID = runID;
    run.serverID = server;
    run.name = "llama";
    run.status = poll.status;
    run.updatedAt = Date{now - 1000};
    if (poll.heartbeatAge) {
        run.lastHeartbeatAt = Date{now - *poll.heartbeatAge};
    }
    if (poll.metric) {
        run.metrics["accuracy"] = *poll.metric;
    }
    run.etaSeconds = poll.eta;
    return run;
}

struct SequenceCase {
    const char* name;
    ExperimentAlertRule rule;
    std::vector<Poll> polls;
};

class ExperimentRuleSequence : public testsupport::AlertDatabaseTest,
                               public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(ExperimentRuleSequence, postsExactlyTheExpectedEvents) {
    ExperimentAlertEngine engine(m_db, m_sink);
    std::vector<std::string> expected;
    for (const Poll& poll : GetParam().polls) {
        const double now = kStart + poll.at;
        m_clock.setWallSeconds(now);
        // The clock and the evaluation time move together, so stored event times and cooldowns
        // both follow `poll.at`.
        engine.evaluate({runAt(poll, now)}, {GetParam().rule}, Date{now});
        if (poll.posts != nullptr) {
            expected.emplace_back(poll.posts);
        }
        EXPECT_EQ(postedIDs(), expected) << "after the poll at +" << poll.at << " s";
    }
    std::ranges::sort(expected);
    EXPECT_EQ(storedEventIDs(), expected);
    // Every posted event must also wait in the outbox as an "AlertEvent" record.
    EXPECT_EQ(queuedEventIDs(), expected);
}

// In metricAbove, the value 0.9 fires because the threshold is inclusive, and 0.95 stays silent
// because the rule has not been re-armed. The value 0.8 re-arms it. The values 0.92 at +30 and at
// +609 are held by the 600 s cooldown from the send at +10, and at +610 (600 s later) the second
// firing posts "-2".
INSTANTIATE_TEST_SUITE_P(
    Rules, ExperimentRuleSequence,
    ::testing::Values(
        SequenceCase{"succeededFiresOnceForTheRun",
                     makeRule(Kind::succeeded),
                     {{0}, {10, Status::succeeded, {}, {}, {}, "rule-1-run-7-1"}, {20, Status::succeeded}}},
        SequenceCase{
            "failedFiresOnceForTheRun",
            makeRule(Kind::failed),
            {{0, Status::succeeded}, {10, Status::failed, {}, {}, {}, "rule-1-run-7-1"}, {20, Status::failed}}},
        SequenceCase{"metricAboveRearmsBelowAndWaitsOutTheCooldown",
                     makeRule(Kind::metricAbove, 0.9, 0, 600),
                     {{0},
                      {5, Status::running, 0.85},
                      {10, Status::running, 0.9, {}, {}, "rule-1-run-7-1"},
                      {15, Status::running, 0.95},
                      {20, Status::running, 0.8},
                      {30, Status::running, 0.92},
                      {609, Status::running, 0.92},
                      {610, Status::running, 0.93, {}, {}, "rule-1-run-7-2"}}},
        SequenceCase{"metricBelowHoldsAtTheThreshold",
                     makeRule(Kind::metricBelow, 0.25),
                     {{0, Status::running, 0.3}, {10, Status::running, 0.25, {}, {}, "rule-1-run-7-1"}}},
        SequenceCase{"metricWithoutThresholdComparesWithZero",
                     makeRule(Kind::metricAbove),
                     {{0, Status::running, -0.1}, {10, Status::running, 0.0, {}, {}, "rule-1-run-7-1"}}},
        SequenceCase{"stalledFiresAfterTheDurationAndRearmsOnAHeartbeat",
                     makeRule(Kind::stalled, {}, 600),
                     {{0, Status::running, {}, 599},
                      {10, Status::running, {}, 601, {}, "rule-1-run-7-1"},
                      {20, Status::stalled, {}, 700},
                      {30, Status::running, {}, 0},
                      {40, Status::running, {}, 600, {}, "rule-1-run-7-2"}}},
        SequenceCase{"stalledWithoutHeartbeatCountsFromTheUpdate",
                     makeRule(Kind::stalled, {}, 1000),
                     {{0, Status::running, {}, {}, {}, "rule-1-run-7-1"}}},
        SequenceCase{"stalledIgnoresFinishedRuns",
                     makeRule(Kind::stalled, {}, 60),
                     {{0, Status::succeeded, {}, 600}, {10, Status::ended, {}, 600}}},
        SequenceCase{"etaWithinFiresAtTheDurationWhileRunning",
                     makeRule(Kind::etaWithin, {}, 300),
                     {{0, Status::running, {}, {}, 301},
                      {5, Status::running},
                      {10, Status::running, {}, {}, 300, "rule-1-run-7-1"},
                      {20, Status::succeeded, {}, {}, 0}}},
        SequenceCase{"etaWithinIgnoresRunsThatAreNotRunning",
                     makeRule(Kind::etaWithin, {}, 300),
                     {{0, Status::stalled, {}, {}, 10}, {10, Status::succeeded, {}, {}, 10}}},
        SequenceCase{"infiniteNegativeThresholdNeverFires",
                     makeRule(Kind::metricAbove, -kInf),
                     {{0, Status::running, 5.0}, {10, Status::running, -1e308}}},
        SequenceCase{"notANumberThresholdNeverFires",
                     makeRule(Kind::metricBelow, kNaN),
                     {{0, Status::running, 5.0}, {10, Status::running, -5.0}}},
        SequenceCase{"infiniteNegativeDurationNeverFires",
                     makeRule(Kind::stalled, {}, -kInf),
                     {{0, Status::running, {}, 0}, {10, Status::running, {}, 1e9}}},
        SequenceCase{"notANumberDurationNeverFires",
                     makeRule(Kind::etaWithin, {}, kNaN),
                     {{0, Status::running, {}, {}, 0}, {10, Status::running, {}, {}, -kInf}}},
        SequenceCase{
            "infiniteDurationNeverFires", makeRule(Kind::etaWithin, {}, kInf), {{0, Status::running, {}, {}, 1e300}}}),
    testsupport::CaseName{});

// Evaluations of runs that stay as they are, at the given times: what time alone changes still fires.
struct TimedCase {
    const char* name;
    ExperimentAlertRule rule;
    // Seconds after the start, the run evaluated then, and the event id it should post (none: nothing).
    struct At {
        double at;
        ExperimentRunSummary run;
        const char* posts = nullptr;
    };
    std::vector<At> evaluations;
};

// A run whose last heartbeat came at the start (0 here; the test adds the start time).
ExperimentRunSummary fixedRun(Status status, std::optional<double> accuracy) {
    // With `now` at 0, `updatedAt` is -1000 and the heartbeat is at 0. The test moves both by
    // kStart.
    return runAt(Poll{0, status, accuracy, 0.0}, 0);
}

class UnchangedRunOverTime : public testsupport::AlertDatabaseTest, public ::testing::WithParamInterface<TimedCase> {};

TEST_P(UnchangedRunOverTime, firesWhenTimeAloneChangesTheOutcome) {
    ExperimentAlertEngine engine(m_db, m_sink);
    std::vector<std::string> expected;
    for (const TimedCase::At& evaluation : GetParam().evaluations) {
        ExperimentRunSummary run = evaluation.run;
        // Both times are shifted to absolute seconds. The heartbeat is dereferenced unchecked, so
        // every run given here needs one, which `fixedRun` always sets.
        run.updatedAt = Date{kStart + run.updatedAt.secondsSince1970};
        run.lastHeartbeatAt = Date{kStart + run.lastHeartbeatAt->secondsSince1970};
        // Only the evaluation time moves, and the manual clock stays at kStart.
        engine.evaluate({run}, {GetParam().rule}, Date{kStart + evaluation.at});
        if (evaluation.posts != nullptr) {
            expected.emplace_back(evaluation.posts);
        }
        EXPECT_EQ(postedIDs(), expected) << "after the evaluation at +" << evaluation.at << " s";
    }
}

const ExperimentRunSummary kQuietRun = fixedRun(Status::running, std::nullopt);
const ExperimentRunSummary kAccurateRun = fixedRun(Status::running, 0.95);

// In the cooldown case, the value 0.5 at +10 re-arms the rule and 0.95 at +20 and +599 is held by
// the cooldown. At +600 the unchanged run fires "-2". In the clock case, evaluating at +100 sees
// only 100 s of silence, which re-arms the stall so that +700 fires again.
INSTANTIATE_TEST_SUITE_P(Rules, UnchangedRunOverTime,
                         ::testing::Values(TimedCase{"stallFiresWhenTheSilenceReachesTheDuration",
                                                     makeRule(Kind::stalled, {}, 600),
                                                     {{0, kQuietRun},
                                                      {599, kQuietRun},
                                                      {600, kQuietRun, "rule-1-run-7-1"},
                                                      {700, kQuietRun}}},
                                           TimedCase{"aCooldownEndsWithoutAChangeOfTheRun",
                                                     makeRule(Kind::metricAbove, 0.9, 0, 600),
                                                     {{0, kAccurateRun, "rule-1-run-7-1"},
                                                      {10, fixedRun(Status::running, 0.5)},
                                                      {20, kAccurateRun},
                                                      {599, kAccurateRun},
                                                      {600, kAccurateRun, "rule-1-run-7-2"}}},
                                           TimedCase{"aClockSetBackRearmsAStall",
                                                     makeRule(Kind::stalled, {}, 600),
                                                     {{700, kQuietRun, "rule-1-run-7-1"},
                                                      {800, kQuietRun},
                                                      {100, kQuietRun},
                                                      {700, kQuietRun, "rule-1-run-7-2"}}}),
                         testsupport::CaseName{});

// The run reports accuracy 0.5, a heartbeat 30 s old and an ETA of 100 s, yet every text is built
// from the rule's threshold or duration.
TEST(ExperimentRuleTexts, nameTheRuleNotTheMeasurement) {
    struct Row {
        ExperimentAlertRule rule;
        const char* title;
        const char* body;
    };
    // Durations become whole minutes rounded down, so 659 s gives 10. A missing metric name falls
    // back to "metric". Durations of 1e30, -infinity and NaN show as the largest 64-bit integer,
    // the smallest 64-bit integer and 0.
    const std::vector<Row> rows = {
        {makeRule(Kind::succeeded), "실험 완료", "llama이 정상적으로 끝났어요."},
        {makeRule(Kind::failed), "실험 실패", "llama이 실패했습니다. Mac에서 오류를 확인하세요."},
        {makeRule(Kind::metricAbove, 0.9), "accuracy 목표 도달", "llama의 accuracy이 0.9 이상입니다."},
        {makeRule(Kind::metricBelow, 1250.5, 0, 0, std::nullopt), "metric 목표 도달",
         "llama의 metric이 1,250.5 이하입니다."},
        {makeRule(Kind::stalled, {}, 659), "실험 진행 멈춤", "llama이 10분 동안 갱신되지 않았어요."},
        {makeRule(Kind::etaWithin, {}, 300), "실험 종료 임박", "llama이 약 5분 안에 끝날 예정이에요."},
        {makeRule(Kind::stalled, {}, 1e30), "실험 진행 멈춤", "llama이 9223372036854775807분 동안 갱신되지 않았어요."},
        {makeRule(Kind::etaWithin, {}, -kInf), "실험 종료 임박",
         "llama이 약 -9223372036854775808분 안에 끝날 예정이에요."},
        {makeRule(Kind::etaWithin, {}, kNaN), "실험 종료 임박", "llama이 약 0분 안에 끝날 예정이에요."},
    };
    const ExperimentRunSummary run = runAt(Poll{0, Status::running, 0.5, 30.0, 100.0}, 5000);
    for (const Row& row : rows) {
        const ExperimentAlertEngine::Condition result = ExperimentAlertEngine::condition(row.rule, run, Date{5000});
        EXPECT_EQ(result.title, row.title);
        EXPECT_EQ(result.body, row.body);
    }
}

// For a stall rule, `value` is the seconds since the last heartbeat: a heartbeat 42 s old gives
// 42. A heartbeat 30 s after `now` gives 0, not -30.
TEST(ExperimentRuleTexts, measureSilenceAndLeaveFutureHeartbeatsAtZero) {
    const ExperimentRunSummary late = runAt(Poll{0, Status::running, {}, 42.0}, 5000);
    EXPECT_EQ(ExperimentAlertEngine::condition(makeRule(Kind::stalled, {}, 600), late, Date{5000}).value, 42.0);
    const ExperimentRunSummary future = runAt(Poll{0, Status::running, {}, -30.0}, 5000);
    EXPECT_EQ(ExperimentAlertEngine::condition(makeRule(Kind::stalled, {}, 0), future, Date{5000}).value, 0.0);
}

class ExperimentRules : public testsupport::AlertDatabaseTest {
protected:
    // The run starts 3600 s before kStart, so a 600 s stall rule evaluated at kStart fires on it.
    std::vector<ExperimentRunSummary> ingestRunningRun() {
        ExperimentEvent start;
        start.eventID = "run-7-1";
        start.runID = "run-7";
        start.sequence = 1;
        start.type = "run.start";
        start.timestamp = Date{kStart - 3600};
        start.project = "llm-sft";
        start.name = "llama";
        ExperimentEventBatch batch;
        batch.events = {start};
        batch.isAgentAvailable = true;
        ServerConfiguration server;
        server.id = kServer;
        server.displayName = "a100";
        return m_db->ingestExperimentBatch(batch, server);
    }
};

// The stall firing also changes the stored run: its status becomes stalled and its update time
// becomes the evaluation time.
TEST_F(ExperimentRules, aStalledFiringMarksTheRunStalled) {
    const std::vector<ExperimentRunSummary> runs = ingestRunningRun();
    ASSERT_EQ(runs.size(), 1U);
    ExperimentAlertEngine engine(m_db, m_sink);
    engine.evaluate(runs, {makeRule(Kind::stalled, {}, 600)}, Date{kStart});

    EXPECT_EQ(postedIDs(), std::vector<std::string>{"rule-1-run-7-1"});
    const std::vector<ExperimentRunSummary> stored = m_db->loadExperimentRuns(10);
    ASSERT_EQ(stored.size(), 1U);
    EXPECT_EQ(stored[0].status, Status::stalled);
    EXPECT_EQ(stored[0].updatedAt, Date{kStart});
}

// The state key is "experiment-rule:<rule>:<run>". After firing it holds the send time, not armed,
// count 1 and the value 0.95. The event carries both the server and the run.
TEST_F(ExperimentRules, theFiredStateCarriesTheNewVersionAndValue) {
    ExperimentAlertEngine engine(m_db, m_sink);
    const Poll poll{0, Status::running, 0.95};
    engine.evaluate({runAt(poll, kStart)}, {makeRule(Kind::metricAbove, 0.9)}, Date{kStart});

    EXPECT_EQ(ruleState("experiment-rule:rule-1:run-7"),
              (PersistedRuleEvaluationState{"experiment-rule:rule-1:run-7", Date{kStart}, false, 1, 0.95}));
    const std::vector<CloudAlertEvent> posted = m_sink->events();
    ASSERT_EQ(posted.size(), 1U);
    EXPECT_EQ(posted[0], (CloudAlertEvent{"rule-1-run-7-1", "experiment-rule:rule-1:run-7", "accuracy 목표 도달",
                                          "llama의 accuracy이 0.9 이상입니다.", Date{kStart}, kServer, "run-7"}));
}

// What a later evaluation or a restart acts on is stored: a firing and a re-arming, not a new value of an armed
// state.
TEST_F(ExperimentRules, anArmedStateIsWrittenOnlyWhenItIsRearmed) {
    // Each run is built at kStart and only the evaluation time advances. 0.5 and 0.6 leave the
    // rule armed, so nothing is stored. 0.95 at +20 fires, 0.7 re-arms and stores its value, and
    // 0.8 keeps it armed without a write, so the stored value stays 0.7.
    ExperimentAlertEngine engine(m_db, m_sink);
    const ExperimentAlertRule rule = makeRule(Kind::metricAbove, 0.9);
    const std::string key = "experiment-rule:rule-1:run-7";
    engine.evaluate({runAt(Poll{0, Status::running, 0.5}, kStart)}, {rule}, Date{kStart});
    engine.evaluate({runAt(Poll{0, Status::running, 0.6}, kStart)}, {rule}, Date{kStart + 10});
    EXPECT_EQ(ruleState(key), std::nullopt);

    engine.evaluate({runAt(Poll{0, Status::running, 0.95}, kStart)}, {rule}, Date{kStart + 20});
    engine.evaluate({runAt(Poll{0, Status::running, 0.7}, kStart)}, {rule}, Date{kStart + 30});
    engine.evaluate({runAt(Poll{0, Status::running, 0.8}, kStart)}, {rule}, Date{kStart + 40});
    EXPECT_EQ(ruleState(key), (PersistedRuleEvaluationState{key, Date{kStart + 20}, true, 1, 0.7}));
}

TEST_F(ExperimentRules, aSecondEvaluationFromTheSameStoredStateInsertsAndPostsNothing) {
    const std::vector<ExperimentRunSummary> runs = {runAt(Poll{0, Status::succeeded}, kStart)};
    const ExperimentAlertRule rule = makeRule(Kind::succeeded);
    ExperimentAlertEngine(m_db, m_sink).evaluate(runs, {rule}, Date{kStart});
    // Another evaluation read the state before this one's commit and now commits the same firing.
    m_db->saveRuleEvaluationState({"experiment-rule:rule-1:run-7", std::nullopt, true, 0, std::nullopt});
    ExperimentAlertEngine(m_db, m_sink).evaluate(runs, {rule}, Date{kStart + 5});

    EXPECT_EQ(postedIDs(), std::vector<std::string>{"rule-1-run-7-1"});
    EXPECT_EQ(storedEventIDs(), std::vector<std::string>{"rule-1-run-7-1"});
    EXPECT_EQ(ruleState("experiment-rule:rule-1:run-7")->lastSentAt, Date{kStart + 5}) << "the state is stored anyway";
}

// All eight threads evaluate the same failed run at the same time, and the jthreads are joined on
// `clear`. One post proves that only one commit wins.
TEST_F(ExperimentRules, racingEvaluationsPostOneNotification) {
    ExperimentAlertEngine engine(m_db, m_sink);
    const std::vector<ExperimentRunSummary> runs = {runAt(Poll{0, Status::failed}, kStart)};
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] { engine.evaluate(runs, {makeRule(Kind::failed)}, Date{kStart}); });
    }
    threads.clear();
    EXPECT_EQ(postedIDs(), std::vector<std::string>{"rule-1-run-7-1"});
}

TEST_F(ExperimentRules, aRestartedEngineFindsTheFiredState) {
    const std::vector<ExperimentRunSummary> runs = {runAt(Poll{0, Status::succeeded}, kStart)};
    ExperimentAlertEngine(m_db, m_sink).evaluate(runs, {makeRule(Kind::succeeded)}, Date{kStart});
    // The first handle is released before the same file is reopened. The new engine at +60 finds
    // the fired state and posts nothing more.
    m_db.reset();
    m_db = std::make_shared<TelemetryDatabase>(m_file, m_clock);
    ExperimentAlertEngine(m_db, m_sink).evaluate(runs, {makeRule(Kind::succeeded)}, Date{kStart + 60});
    EXPECT_EQ(postedIDs(), std::vector<std::string>{"rule-1-run-7-1"});
}

// Neither a disabled rule nor a deleted rule creates a state, even for a value above the
// threshold.
TEST_F(ExperimentRules, disabledAndDeletedRulesTouchNoState) {
    ExperimentAlertRule disabled = makeRule(Kind::metricAbove, 0.9);
    disabled.isEnabled = false;
    ExperimentAlertRule deleted = makeRule(Kind::metricAbove, 0.9);
    deleted.id = "rule-2";
    deleted.isDeleted = true;
    ExperimentAlertEngine(m_db, m_sink)
        .evaluate({runAt(Poll{0, Status::running, 0.95}, kStart)}, {disabled, deleted}, Date{kStart});
    EXPECT_EQ(ruleState("experiment-rule:rule-1:run-7"), std::nullopt);
    EXPECT_EQ(ruleState("experiment-rule:rule-2:run-7"), std::nullopt);
    EXPECT_TRUE(postedIDs().empty());
}

// byServer matches run-7 and run-9, which run on kServer, but not run-8 on the other server. byRun
// matches only run-9. The serverDisconnected rule matches no run.
TEST_F(ExperimentRules, serverAndRunFiltersChooseTheRuns) {
    ExperimentAlertRule byServer = makeRule(Kind::succeeded);
    byServer.serverID = kServer;
    ExperimentAlertRule byRun = makeRule(Kind::succeeded);
    byRun.id = "rule-2";
    byRun.runID = "run-9";
    ExperimentAlertRule infrastructure = makeRule(Kind::serverDisconnected);
    infrastructure.id = "rule-3";
    const Poll done{0, Status::succeeded};
    ExperimentAlertEngine(m_db, m_sink)
        .evaluate(
            {runAt(done, kStart, "run-7"), runAt(done, kStart, "run-8", kOtherServer), runAt(done, kStart, "run-9")},
            {byServer, byRun, infrastructure}, Date{kStart});
    EXPECT_EQ(postedIDs(), (std::vector<std::string>{"rule-1-run-7-1", "rule-1-run-9-1", "rule-2-run-9-1"}));
}

TEST_F(ExperimentRules, switchedOffNotificationsStillStoreTheEvent) {
    // Built with `false`, the wrapper passes nothing on to the recording sink. The event is still
    // logged and queued.
    auto switched = std::make_shared<ConditionalNotificationEventSink>(false, m_sink);
    ExperimentAlertEngine(m_db, switched)
        .evaluate({runAt(Poll{0, Status::succeeded}, kStart)}, {makeRule(Kind::succeeded)}, Date{kStart});
    EXPECT_EQ(storedEventIDs(), std::vector<std::string>{"rule-1-run-7-1"});
    EXPECT_EQ(queuedEventIDs(), std::vector<std::string>{"rule-1-run-7-1"});
    EXPECT_TRUE(postedIDs().empty());
}

// Without the fixture, this test makes its own clock and sink. The database path lies under a
// regular file, so the database cannot open.
TEST(ExperimentRulesWithoutDatabase, aDatabaseThatDidNotOpenPostsNothing) {
    testsupport::TemporaryFolder folder("halvorin-alerts");
    testsupport::writeFile(folder.path() / "file", "not a folder");
    ManualClock clock(1000);
    auto db = std::make_shared<TelemetryDatabase>(folder.path() / "file" / "halvorin.sqlite", clock);
    auto sink = std::make_shared<testsupport::RecordingSink>();
    ExperimentAlertEngine(db, sink).evaluate({runAt(Poll{0, Status::succeeded}, 1000)}, {makeRule(Kind::succeeded)},
                                             Date{1000});
    EXPECT_TRUE(sink->events().empty());
}

} // namespace
} // namespace halvorin
