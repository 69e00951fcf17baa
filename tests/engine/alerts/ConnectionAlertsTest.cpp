/*
 * Tests how the alert notifier turns connection-lost and connection-restored reports for one
 * server into events that are posted to the recording sink and stored in the database. The
 * parameterised sequence sets the manual clock to each step's time, sends one report, and after
 * every step checks that the sink holds exactly the ids expected so far; it can also replace the
 * notifier with a new one over the same repository before a step. At the end it checks that the
 * alert log holds the same ids in sorted order. The fixed tests cover event texts and times,
 * re-arming of recovered-rule states, concurrent reports, and a database that failed to open.
 */
#include "alerts/AlertNotifier.h"

#include "AlertTestSupport.h"
#include "support/CaseName.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace halvorin {
namespace {

using Kind = ExperimentAlertRuleKind;
const UUID kServerID = *UUID::fromString("6F1C2A9E-4B3D-4E8F-A1B2-C3D4E5F60718");
// kUC is the same text that kServerID is parsed from. Fallback keys use this uppercase form, while
// rule event ids and infrastructure-rule keys use the lowercase kLC.
const std::string kUC = "6F1C2A9E-4B3D-4E8F-A1B2-C3D4E5F60718";
const std::string kLC = "6f1c2a9e-4b3d-4e8f-a1b2-c3d4e5f60718";
const std::string kLost = "server-connection-lost:" + kUC;
const std::string kRestored = "server-connection-restored:" + kUC;

ServerConfiguration makeServer(std::string displayName = "a100") {
    ServerConfiguration server;
    server.id = kServerID;
    server.displayName = std::move(displayName);
    return server;
}

// Rules apply to any server and have no duration. In twoRulesFireNewestFirst, `updatedAt` decides
// posting order: the rule with the larger value posts first.
ExperimentAlertRule makeRule(const char* id, Kind kind, double cooldown = 0, bool isEnabled = true,
                             double updatedAt = 1) {
    return ExperimentAlertRule{.id = id,
                               .kind = kind,
                               .isEnabled = isEnabled,
                               .serverID = std::nullopt,
                               .runID = std::nullopt,
                               .metricName = std::nullopt,
                               .threshold = std::nullopt,
                               .durationSeconds = 0,
                               .cooldownSeconds = cooldown,
                               .updatedAt = Date{updatedAt},
                               .isDeleted = false};
}

enum class Report { lost, restored };

struct Step {
    double at; // seconds after the start, on the clock
    Report report;
    // These are the ids this report alone should post. The default empty list means the report
    // must post nothing.
    std::vector<std::string> posts = {};
    bool restartsBefore = false; // a new notifier over the same database takes over, as after a restart of the hub
};

struct ConnectionCase {
    const char* name;
    std::vector<ExperimentAlertRule> rules;
    std::vector<Step> steps;
    bool withoutRuleStore = false;
};

class ConnectionAlertSequence : public testsupport::AlertDatabaseTest,
                                public ::testing::WithParamInterface<ConnectionCase> {};

TEST_P(ConnectionAlertSequence, postsExactlyTheExpectedEvents) {
    const std::shared_ptr<SnapshotRepository> repository =
        repositoryWith(GetParam().rules, GetParam().withoutRuleStore);
    // The notifier is held in an optional so that `emplace` can destroy it and build a new one
    // over the same repository and sink.
    std::optional<AlertNotifier> notifier;
    notifier.emplace(repository, m_sink, m_clock);
    std::vector<std::string> expected;
    for (const Step& step : GetParam().steps) {
        if (step.restartsBefore) {
            notifier.emplace(repository, m_sink, m_clock);
        }
        // The time is absolute, not added to the previous step, so a step may move the clock
        // backwards.
        m_clock.setWallSeconds(kStart + step.at);
        if (step.report == Report::lost) {
            notifier->notifyConnectionLost(makeServer());
        } else {
            notifier->notifyConnectionRestored(makeServer());
        }
        // `expected` builds up across steps, because the sink keeps every event from earlier
        // reports.
        expected.insert(expected.end(), step.posts.begin(), step.posts.end());
        EXPECT_EQ(postedIDs(), expected) << "after the report at +" << step.at << " s";
    }
    // `storedEventIDs` returns ids in id order, so the posting order is dropped before comparing.
    std::ranges::sort(expected);
    EXPECT_EQ(storedEventIDs(), expected);
}

// Rule event ids are the rule id, the lowercase server id and a per-key counter.
const std::string d1 = "d1-" + kLC + "-";
const std::string d2 = "d2-" + kLC + "-";
const std::string r1 = "r1-" + kLC + "-";

// In the first case, with no rules, a repeated lost report stays silent even 10000 s later until a
// restore re-arms it. The restored report at +10031 fires only 1 s after lost-2, so a restore
// waits for no cooldown after a loss.
INSTANTIATE_TEST_SUITE_P(
    Reports, ConnectionAlertSequence,
    ::testing::Values(
        ConnectionCase{"fallbackLostAndRestoredRearmEachOther",
                       {},
                       {{0, Report::lost, {kLost + "-1"}},
                        {10, Report::lost},
                        {10000, Report::lost},
                        {10010, Report::restored, {kRestored + "-1"}},
                        {10020, Report::restored},
                        {10030, Report::lost, {kLost + "-2"}},
                        {10031, Report::restored, {kRestored + "-2"}}}},
        ConnectionCase{"aRestoredAlertNeedsALossBeforeItFiresAgain",
                       {},
                       {{0, Report::restored, {kRestored + "-1"}}, {10, Report::restored}, {5000, Report::restored}}},
        ConnectionCase{"lostWaitsFifteenMinutesSinceItsLastAlert",
                       {},
                       {{0, Report::lost, {kLost + "-1"}},
                        {10, Report::restored, {kRestored + "-1"}},
                        {899, Report::lost},
                        {900, Report::lost, {kLost + "-2"}}}},
        ConnectionCase{"restoredIsSuppressedOnlyByALastSendInTheFuture",
                       {},
                       {{1000, Report::lost, {kLost + "-1"}},
                        {1010, Report::restored, {kRestored + "-1"}},
                        {1020, Report::lost},
                        {5, Report::restored},
                        {1010, Report::restored, {kRestored + "-2"}}}},
        ConnectionCase{"rulesFireOncePerTransition",
                       {makeRule("d1", Kind::serverDisconnected), makeRule("r1", Kind::serverRecovered)},
                       {{0, Report::lost, {d1 + "1"}},
                        {10, Report::lost},
                        {20, Report::restored, {r1 + "1"}},
                        {30, Report::restored},
                        {40, Report::lost, {d1 + "2"}}}},
        ConnectionCase{"aRuleCooldownLeavesTheKeyArmed",
                       {makeRule("d1", Kind::serverDisconnected, 100)},
                       {{0, Report::lost, {d1 + "1"}},
                        {10, Report::restored, {kRestored + "-1"}},
                        {99, Report::lost},
                        {100, Report::lost, {d1 + "2"}}}},
        ConnectionCase{"aDisabledRuleSilencesTheKind",
                       {makeRule("d1", Kind::serverDisconnected, 0, false)},
                       {{0, Report::lost}, {10, Report::restored, {kRestored + "-1"}}, {20, Report::lost}}},
        ConnectionCase{"twoRulesFireNewestFirst",
                       {makeRule("d1", Kind::serverDisconnected, 0, true, 1),
                        makeRule("d2", Kind::serverDisconnected, 0, true, 2)},
                       {{0, Report::lost, {d2 + "1", d1 + "1"}}}},
        ConnectionCase{"lostRulesLeaveTheRestoredFallbackUnarmed",
                       {makeRule("d1", Kind::serverDisconnected)},
                       {{0, Report::lost, {d1 + "1"}},
                        {10, Report::restored, {kRestored + "-1"}},
                        {20, Report::lost, {d1 + "2"}},
                        {30, Report::restored}}},
        ConnectionCase{"aRestartKeepsTheFiredAndTheRearmedStates",
                       {},
                       {{0, Report::lost, {kLost + "-1"}},
                        {10, Report::lost},
                        {1000, Report::lost, {}, true},
                        {1010, Report::restored, {kRestored + "-1"}},
                        {1020, Report::lost, {kLost + "-2"}, true},
                        {1030, Report::restored, {kRestored + "-2"}, true}}},
        ConnectionCase{"withoutRuleStoreOnlyTheCooldownsGate",
                       {makeRule("d1", Kind::serverDisconnected)},
                       {{0, Report::lost, {kLost + "-1750000000"}},
                        {899, Report::lost},
                        {900.5, Report::lost, {kLost + "-1750000900"}},
                        {901, Report::restored, {kRestored + "-1750000901"}},
                        {902, Report::restored, {kRestored + "-1750000902"}}},
                       true}),
    testsupport::CaseName{});

class ConnectionAlerts : public testsupport::AlertDatabaseTest {
protected:
    AlertNotifier m_notifier{m_db, m_sink, m_clock};
};

// An empty display name leaves the lost title starting with a space, because the title is the name
// followed by fixed text. The restored event carries the advanced time, kStart + 30.
TEST_F(ConnectionAlerts, eventsCarryTheTextsAndTheCurrentTime) {
    m_notifier.notifyConnectionLost(makeServer(""));
    m_clock.advance(30);
    m_notifier.notifyConnectionRestored(makeServer());
    const std::vector<CloudAlertEvent> posted = m_sink->events();
    ASSERT_EQ(posted.size(), 2U);
    EXPECT_EQ(posted[0], (CloudAlertEvent{kLost + "-1", kLost, " 연결 끊김", "GPU 서버 상태를 확인할 수 없습니다.",
                                          Date{kStart}, kServerID, std::nullopt}));
    EXPECT_EQ(posted[1],
              (CloudAlertEvent{kRestored + "-1", kRestored, "a100 연결 복구", "GPU 서버가 다시 온라인 상태입니다.",
                               Date{kStart + 30}, kServerID, std::nullopt}));
    // Fired, then armed again by the restored report.
    EXPECT_EQ(ruleState(kLost), (PersistedRuleEvaluationState{kLost, Date{kStart}, true, 1, std::nullopt}));
}

// r1 is disabled but already has a stored state, which is not armed and has count 3. The lost
// report arms it and keeps its time and count. r2 is enabled but has no state, and none is
// created.
TEST_F(ConnectionAlerts, aLostReportRearmsEveryRecoveredRuleThatHasAState) {
    m_db->saveAlertRule(makeRule("r1", Kind::serverRecovered, 0, false));
    m_db->saveAlertRule(makeRule("r2", Kind::serverRecovered));
    const std::string r1Key = "infrastructure-rule:r1:" + kLC;
    m_db->saveRuleEvaluationState({r1Key, Date{kStart - 50}, false, 3, std::nullopt});

    m_notifier.notifyConnectionLost(makeServer());

    EXPECT_EQ(ruleState(r1Key), (PersistedRuleEvaluationState{r1Key, Date{kStart - 50}, true, 3, std::nullopt}));
    EXPECT_EQ(ruleState("infrastructure-rule:r2:" + kLC), std::nullopt);
}

// Clearing the vector joins all eight jthreads before the check. Only one of the reports, all made
// at the same clock time, may post.
TEST_F(ConnectionAlerts, racingLostReportsPostOnce) {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] { m_notifier.notifyConnectionLost(makeServer()); });
    }
    threads.clear();
    EXPECT_EQ(postedIDs(), std::vector<std::string>{kLost + "-1"});
}

// With no rule store, the fallback event id ends in the wall seconds, and all eight reports share
// kStart, so only one passes the 900 s cooldown.
TEST_F(ConnectionAlerts, racingReportsWithoutRuleStorePassTheCooldownOnce) {
    AlertNotifier notifier(std::make_shared<testsupport::RepositoryWithoutRules>(m_db), m_sink, m_clock);
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] { notifier.notifyConnectionLost(makeServer()); });
    }
    threads.clear();
    EXPECT_EQ(postedIDs(), std::vector<std::string>{kLost + "-1750000000"});
}

// The database path lies under a regular file, so the database cannot open. Neither kind of report
// then posts anything.
TEST_F(ConnectionAlerts, aDatabaseThatDidNotOpenPostsNothing) {
    testsupport::TemporaryFolder folder("halvorin-alerts");
    testsupport::writeFile(folder.path() / "file", "not a folder");
    auto broken = std::make_shared<TelemetryDatabase>(folder.path() / "file" / "halvorin.sqlite", m_clock);
    AlertNotifier notifier(broken, m_sink, m_clock);
    notifier.notifyConnectionLost(makeServer());
    notifier.notifyConnectionRestored(makeServer());
    EXPECT_TRUE(postedIDs().empty());
}

} // namespace
} // namespace halvorin
