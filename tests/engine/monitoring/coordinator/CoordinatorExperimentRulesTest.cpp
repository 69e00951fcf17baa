#include "CoordinatorTestSupport.h"

#include "support/WaitUntil.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace halvorin {
namespace {

using testsupport::CoordinatorEnd;
using testsupport::CoordinatorHarness;
using testsupport::kStartTime;
using testsupport::makeServer;
using testsupport::waitUntil;

// One agent event, `at` seconds after the start.
struct Event {
    const char* runID;
    const char* type;
    double at;
    std::optional<double> accuracy = std::nullopt;
};

// One poll: how long after the previous one it comes (through a restart of the hub first, when asked), what the
// agent reports in it, and every experiment alert event stored after it.
struct Step {
    const char* name;
    double after;
    std::vector<Event> events;
    std::vector<std::string> stored = {};
    bool restartFirst = false;
};

// One server whose agent reports what the test hands it, polled when the test says, with one rule of each kind that
// finished runs, metrics and silence fire: succeeded ("done"), failed ("broke"), accuracy at or above 0.9 ("acc")
// and ten minutes of silence ("quiet"), none with a cool-down.
class ExperimentRulesThroughTheCoordinator : public ::testing::Test {
protected:
    void SetUp() override {
        const auto rule = [](const char* id, ExperimentAlertRuleKind kind) {
            ExperimentAlertRule made;
            made.id = id;
            made.kind = kind;
            made.updatedAt = Date{kStartTime};
            return made;
        };
        ExperimentAlertRule accuracy = rule("acc", ExperimentAlertRuleKind::metricAbove);
        accuracy.metricName = "accuracy";
        accuracy.threshold = 0.9;
        ExperimentAlertRule quiet = rule("quiet", ExperimentAlertRuleKind::stalled);
        quiet.durationSeconds = 600;
        for (const ExperimentAlertRule& made : {rule("done", ExperimentAlertRuleKind::succeeded),
                                                rule("broke", ExperimentAlertRuleKind::failed), accuracy, quiet}) {
            harness.database->real().saveAlertRule(made);
        }
        harness.source->scriptEvents(server.id, [this](const ServerConfiguration&, const std::optional<std::string>&) {
            const std::lock_guard lock(m_mutex);
            ExperimentEventBatch batch{std::move(m_pending), std::nullopt, true};
            m_pending.clear();
            return batch;
        });
    }

    // Runs one step and waits until its poll has ended.
    bool poll(const Step& step) {
        hand(step.events);
        harness.clock.advance(step.after);
        const int polls = harness.source->polls(server.id);
        if (step.restartFirst) {
            harness.restart();
            harness.coordinator->start({server}, 3, false);
        } else if (polls == 0) {
            harness.coordinator->start({server}, 3, false);
        } else {
            harness.sleeps->release();
        }
        return waitUntil([&] {
            return harness.source->polls(server.id) > polls &&
                   !harness.state()->refreshingServerIDs.contains(server.id);
        });
    }

    std::vector<std::string> storedEventIDs() const {
        SQLite::Database raw((harness.folder.path() / "halvorin.sqlite").string(), SQLite::OPEN_READONLY, 10000);
        SQLite::Statement query(
            raw, "SELECT event_id FROM alert_events WHERE rule_id LIKE 'experiment-rule:%' ORDER BY event_id");
        std::vector<std::string> ids;
        while (query.executeStep()) {
            ids.push_back(query.getColumn(0).getString());
        }
        return ids;
    }

    // The runs start: "run-ok" and "run-bad" will end, "run-acc" reports an accuracy, "run-quiet" goes silent.
    static Step runsStart() {
        return {"runsStart",
                0,
                {{"run-ok", "run.start", -100},
                 {"run-bad", "run.start", -100},
                 {"run-acc", "run.start", -100},
                 {"run-acc", "metric", -5, 0.85},
                 {"run-acc", "heartbeat", -5},
                 {"run-quiet", "run.start", -100},
                 {"run-quiet", "heartbeat", -10}},
                {}};
    }
    static Step finishedAndMetricFire() {
        return {"finishedAndMetricFire",
                10,
                {{"run-ok", "run.finish", 8}, {"run-bad", "run.fail", 8}, {"run-acc", "metric", 8, 0.95}},
                {"acc-run-acc-1", "broke-run-bad-1", "done-run-ok-1"}};
    }

    CoordinatorHarness harness;
    const ServerConfiguration server = makeServer("gpu-a");

private:
    void hand(const std::vector<Event>& events) {
        const std::lock_guard lock(m_mutex);
        for (const Event& event : events) {
            ExperimentEvent made;
            made.runID = event.runID;
            made.sequence = ++m_sequence;
            made.eventID = made.runID + "-" + std::to_string(made.sequence);
            made.type = event.type;
            made.timestamp = Date{kStartTime + event.at};
            made.project = "llm-sft";
            made.name = made.runID;
            if (event.accuracy) {
                made.metrics = ExperimentValue::Object{{"accuracy", ExperimentValue::double_(*event.accuracy)}};
            }
            m_pending.push_back(std::move(made));
        }
    }

    std::mutex m_mutex;
    std::vector<ExperimentEvent> m_pending;
    std::int64_t m_sequence = 0;
};

// Each rule fires once per run when its condition starts to hold, again only after it was re-armed, and a restart of
// the hub neither repeats a firing nor forgets a re-arming.
TEST_F(ExperimentRulesThroughTheCoordinator, fireOnceUntilRearmedAcrossARestart) {
    const std::vector<Step> steps{
        runsStart(),
        finishedAndMetricFire(),
        {"nothingNewFiresNothing", 10, {}, {"acc-run-acc-1", "broke-run-bad-1", "done-run-ok-1"}},
        // "run-acc" keeps sending and drops below its threshold, which re-arms its rule.
        {"tenMinutesOfSilenceFireTheStallRule",
         600,
         {{"run-acc", "heartbeat", 615}, {"run-acc", "metric", 615, 0.5}},
         {"acc-run-acc-1", "broke-run-bad-1", "done-run-ok-1", "quiet-run-quiet-1"}},
        {"aRestartRepeatsNoFiring",
         10,
         {{"run-acc", "heartbeat", 628}},
         {"acc-run-acc-1", "broke-run-bad-1", "done-run-ok-1", "quiet-run-quiet-1"},
         true},
        // A heartbeat re-arms the stall rule.
        {"theRearmedMetricFiresAgain",
         10,
         {{"run-acc", "metric", 638, 0.95}, {"run-quiet", "heartbeat", 638}},
         {"acc-run-acc-1", "acc-run-acc-2", "broke-run-bad-1", "done-run-ok-1", "quiet-run-quiet-1"}},
        {"aNewSilenceFiresTheStallRuleAgain",
         600,
         {{"run-acc", "heartbeat", 1235}},
         {"acc-run-acc-1", "acc-run-acc-2", "broke-run-bad-1", "done-run-ok-1", "quiet-run-quiet-1",
          "quiet-run-quiet-2"}},
    };
    const CoordinatorEnd end(harness);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        ASSERT_TRUE(poll(step));
        EXPECT_EQ(storedEventIDs(), step.stored);
    }
    const auto quiet = std::ranges::find(harness.state()->experimentRuns, "run-quiet", &ExperimentRunSummary::runID);
    ASSERT_NE(quiet, harness.state()->experimentRuns.end());
    EXPECT_EQ(quiet->status, ExperimentRunStatus::stalled);
}

// Once every run's rules have been evaluated, polls that bring no change cost no read or write of a rule state, also
// while a silence grows; the state is written again when the silence reaches the stall rule's duration.
TEST_F(ExperimentRulesThroughTheCoordinator, unchangedRunsAndRulesCostNoStateReadsOrWrites) {
    const CoordinatorEnd end(harness);
    ASSERT_TRUE(poll(runsStart()));
    ASSERT_TRUE(poll(finishedAndMetricFire()));
    const int settled = harness.database->experimentRuleStateCalls();

    for (const double after : {10.0, 100.0, 200.0, 200.0}) { // the silence of "run-quiet" reaches 530 s
        ASSERT_TRUE(poll({"unchanged", after, {{"run-acc", "heartbeat", harness.clock.wallSeconds() - kStartTime}}}));
    }
    EXPECT_EQ(harness.database->experimentRuleStateCalls(), settled);

    ASSERT_TRUE(poll({"silenceReachesTheDuration", 100, {}}));
    ASSERT_TRUE(poll({"theStalledRunComesBack", 10, {}}));
    EXPECT_EQ(storedEventIDs().back(), "quiet-run-quiet-1");
    EXPECT_EQ(harness.database->experimentRuleStateCalls(), settled + 1) << "the firing's commit alone";
}

// After a restart the start-up load reads the stored states of the loaded runs' rules together, so the first poll's
// evaluation reads none of them one by one, and it goes by them: nothing fires again.
TEST_F(ExperimentRulesThroughTheCoordinator, aRestartReadsTheStoredStatesTogether) {
    const CoordinatorEnd end(harness);
    ASSERT_TRUE(poll(runsStart()));
    ASSERT_TRUE(poll(finishedAndMetricFire()));
    ASSERT_TRUE(poll({"afterARestart", 10, {}, {"acc-run-acc-1", "broke-run-bad-1", "done-run-ok-1"}, true}));
    EXPECT_EQ(harness.database->experimentRuleStateCalls(), 0);
    EXPECT_EQ(storedEventIDs(), (std::vector<std::string>{"acc-run-acc-1", "broke-run-bad-1", "done-run-ok-1"}));
}

} // namespace
} // namespace halvorin
