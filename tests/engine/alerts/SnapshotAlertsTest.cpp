/*
 * Exercises AlertNotifier::evaluate, which combines a server's alert settings, the stored
 * experiment alert rules and one GPU snapshot. From these it posts events to the recording sink
 * and stores them, with per-key evaluation state, in the database. Table-driven suites replay
 * polls and check the posted ids after each, covering thresholds, re-arming, cooldowns, idle
 * periods and a notifier restarted over the same database. Others check that settled polls touch
 * no state, that failed state writes are made good by the next poll, and that forgetStates after
 * deleting all data lets a key fire again. Single tests cover event texts, non-finite values,
 * failed commits, concurrent notifiers and threads, and repositories without a rule store.
 */
#include "alerts/AlertNotifier.h"

#include "AlertTestSupport.h"
#include "support/CaseName.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <thread>

namespace halvorin {
namespace {

using Kind = ExperimentAlertRuleKind;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const UUID kServerID = *UUID::fromString("6F1C2A9E-4B3D-4E8F-A1B2-C3D4E5F60718");
const UUID kOtherServerID = *UUID::fromString("1C8F4D2B-3A5E-4F6B-8D7C-8E9F0A1B2C3D");
// The text of kServerID in both cases, for building expected keys and ids.
const std::string kUC = "6F1C2A9E-4B3D-4E8F-A1B2-C3D4E5F60718";
const std::string kLC = "6f1c2a9e-4b3d-4e8f-a1b2-c3d4e5f60718";

ServerConfiguration makeServer(ServerAlertConfiguration alerts) {
    ServerConfiguration server;
    server.id = kServerID;
    server.displayName = "a100";
    server.sshHost = "lab";
    server.alerts = alerts;
    return server;
}

// Arguments in order: temperature switch and °C threshold, memory switch and percent, idle switch
// and minutes.
ServerAlertConfiguration settings(bool temperature, double temperatureThreshold, bool memory, double memoryPercent,
                                  bool idle, std::int64_t idleMinutes) {
    return {temperature, temperatureThreshold, memory, memoryPercent, idle, idleMinutes};
}
// Every server setting is off, so only rules can fire; the thresholds keep ordinary values.
const ServerAlertConfiguration kAllOff = settings(false, 85, false, 90, false, 10);

// A rule starts enabled, not deleted and bound to no server, run or metric, so it applies to every
// server; updatedAt orders rules, the newer firing first, as twoRulesFireNewestFirst shows.
ExperimentAlertRule makeRule(const char* id, Kind kind, std::optional<double> threshold = std::nullopt,
                             double duration = 0, double cooldown = 0, double updatedAt = 1) {
    return ExperimentAlertRule{.id = id,
                               .kind = kind,
                               .isEnabled = true,
                               .serverID = std::nullopt,
                               .runID = std::nullopt,
                               .metricName = std::nullopt,
                               .threshold = threshold,
                               .durationSeconds = duration,
                               .cooldownSeconds = cooldown,
                               .updatedAt = Date{updatedAt},
                               .isDeleted = false};
}

// Sets all four fields at once, so a call that omits serverID or runID clears them.
ExperimentAlertRule with(ExperimentAlertRule rule, bool isEnabled, bool isDeleted = false,
                         std::optional<UUID> serverID = std::nullopt, std::optional<std::string> runID = std::nullopt) {
    rule.isEnabled = isEnabled;
    rule.isDeleted = isDeleted;
    rule.serverID = serverID;
    rule.runID = std::move(runID);
    return rule;
}

// One poll: when it was captured, what its one GPU reported, and the event ids it should post, in order.
struct Poll {
    double at;
    // Empty means the GPU reports no temperature.
    std::optional<double> temperature = std::nullopt;
    // Share of the GPU's 1000 MiB in use.
    double memoryFraction = 0;
    // 50 counts as busy; the idle cases use 0.
    double utilization = 50;
    std::vector<std::string> posts = {};
    // Adds a process on the GPU, which keeps the server from counting as idle even at 0
    // utilization.
    bool hasProcess = false;
};

// One GPU, GPU-0, with 1000 MiB, so a memoryFraction of 0.934 reports 934 MiB used.
HostSnapshot snapshotAt(double capturedAt, const Poll& poll) {
    GPUDevice gpu;
    gpu.uuid = "GPU-0";
    gpu.utilization = poll.utilization;
    gpu.memoryTotalMiB = 1000;
    gpu.memoryUsedMiB = poll.memoryFraction * 1000;
    gpu.temperatureCelsius = poll.temperature;
    std::vector<GPUProcessRecord> processes;
    if (poll.hasProcess) {
        GPUProcessRecord process;
        process.gpuUUID = "GPU-0";
        process.gpuIndex = 0;
        process.pid = 4242;
        processes.push_back(process);
    }
    return HostSnapshot(kServerID, "lab", Date{capturedAt}, 12, {gpu}, processes);
}

struct SnapshotCase {
    const char* name;
    ServerAlertConfiguration settings;
    std::vector<ExperimentAlertRule> rules;
    std::vector<Poll> polls;
    // With this set the repository offers no rule store: rules are ignored, and event ids end in
    // the capture time in whole seconds instead of a version.
    bool withoutRuleStore = false;
    // A new notifier over the same database takes over before the poll at this time, as after a restart of the hub.
    std::optional<double> restartAt = std::nullopt;
};

class SnapshotAlertSequence : public testsupport::AlertDatabaseTest,
                              public ::testing::WithParamInterface<SnapshotCase> {};

TEST_P(SnapshotAlertSequence, postsExactlyTheExpectedEvents) {
    const std::shared_ptr<SnapshotRepository> repository =
        repositoryWith(GetParam().rules, GetParam().withoutRuleStore);
    // Held in an optional so a restart can build a fresh notifier in place over the same
    // repository and sink.
    std::optional<AlertNotifier> notifier;
    notifier.emplace(repository, m_sink, m_clock);
    const ServerConfiguration server = makeServer(GetParam().settings);
    std::vector<std::string> expected;
    for (const Poll& poll : GetParam().polls) {
        // The new notifier takes over before this poll is evaluated and must rebuild from the
        // database whether a key has fired, re-armed, or is in its cooldown or idle period; in
        // aRestartKeepsAFiredRuleSilentUntilItRearms the 95 at +20 posts nothing.
        if (GetParam().restartAt == poll.at) {
            notifier.emplace(repository, m_sink, m_clock);
        }
        m_clock.setWallSeconds(kStart + poll.at);
        notifier->evaluate(server, snapshotAt(kStart + poll.at, poll));
        expected.insert(expected.end(), poll.posts.begin(), poll.posts.end());
        // Posts accumulate, so both the ids and their order are checked after every poll.
        EXPECT_EQ(postedIDs(), expected) << "after the poll at +" << poll.at << " s";
    }
    // Sorted before comparing, so storedEventIDs must list exactly these ids in sorted order.
    std::ranges::sort(expected);
    EXPECT_EQ(storedEventIDs(), expected);
}

// Rule event ids: rule id, lower-case server id, version. Fallback ids: key (upper-case server id), version.
const std::string t1 = "t1-" + kLC + "-";
const std::string m1 = "m1-" + kLC + "-";
const std::string i1 = "i1-" + kLC + "-";
const std::string temperatureFallback = "server-temperature:" + kUC + "-";
const std::string memoryFallback = "server-memory:" + kUC + "-";
// The idle fallback fires once its minutes of idleness have passed, then waits 21600 s from that
// send before firing again, even for a new idle period; an idle rule waits at least 60 s, even
// with a shorter duration.
const std::string idleFallback = "server-idle:" + kUC + "-";

INSTANTIATE_TEST_SUITE_P(
    Alerts, SnapshotAlertSequence,
    ::testing::Values(
        SnapshotCase{"temperatureFallbackRearmsTwoDegreesBelowAndWaitsOutTenMinutes",
                     settings(true, 85, false, 90, false, 10),
                     {},
                     {{0, 85.0, 0, 50, {temperatureFallback + "1"}},
                      {10, 84.0},
                      {20, 83.0},
                      {30, 86.0},
                      {599, 86.0},
                      {600, 86.0, 0, 50, {temperatureFallback + "2"}},
                      {610, 99.0}}},
        SnapshotCase{
            "temperatureFallbackSwitchedOffNeverFires", settings(false, 50, false, 90, false, 10), {}, {{0, 99.0}}},
        SnapshotCase{"memoryFallbackRearmsFivePointsBelow",
                     settings(false, 85, true, 90, false, 10),
                     {},
                     {{0, {}, 0.934, 50, {memoryFallback + "1"}},
                      {10, {}, 0.86},
                      {20, {}, 0.99},
                      {30, {}, 0.84},
                      {700, {}, 0.9, 50, {memoryFallback + "2"}}}},
        SnapshotCase{"temperatureRuleWithoutThresholdUsesEightyTwo",
                     kAllOff,
                     {makeRule("t1", Kind::temperatureAbove)},
                     {{0, 81.9},
                      {10, 82.0, 0, 50, {t1 + "1"}},
                      {20, 80.5},
                      {30, 82.0},
                      {40, 80.0},
                      {50, 82.0, 0, 50, {t1 + "2"}}}},
        SnapshotCase{"memoryRuleWithoutThresholdRearmsAtNinety",
                     kAllOff,
                     {makeRule("m1", Kind::vramAbove)},
                     {{0, {}, 0.949},
                      {10, {}, 0.95, 50, {m1 + "1"}},
                      {20, {}, 0.91},
                      {30, {}, 0.96},
                      {40, {}, 0.9},
                      {50, {}, 0.95, 50, {m1 + "2"}}}},
        SnapshotCase{"memoryRuleRearmsFiveBelowItsThreshold",
                     kAllOff,
                     {makeRule("m1", Kind::vramAbove, 80)},
                     {{0, {}, 0.8, 50, {m1 + "1"}},
                      {10, {}, 0.76},
                      {20, {}, 0.8},
                      {30, {}, 0.75},
                      {40, {}, 0.81, 50, {m1 + "2"}}}},
        SnapshotCase{"ruleCooldownCountsBetweenCaptureTimes",
                     kAllOff,
                     {makeRule("t1", Kind::temperatureAbove, 90, 0, 300)},
                     {{0, 95.0, 0, 50, {t1 + "1"}}, {10, 70.0}, {299, 95.0}, {300, 95.0, 0, 50, {t1 + "2"}}}},
        SnapshotCase{"aDisabledRuleSilencesTheServerSettings",
                     settings(true, 50, true, 10, true, 0),
                     {with(makeRule("t1", Kind::temperatureAbove, 60), false),
                      with(makeRule("m1", Kind::vramAbove, 60), false),
                      with(makeRule("i1", Kind::serverIdle, {}, 60), false)},
                     {{0, 99.0, 0.99, 0}, {100, 99.0, 0.99, 0}}},
        SnapshotCase{"aDeletedRuleSilencesTheServerSettings",
                     settings(true, 50, false, 90, false, 10),
                     {with(makeRule("t1", Kind::temperatureAbove, 60), false, true)},
                     {{0, 99.0}}},
        SnapshotCase{"aDeletedRuleThatIsStillEnabledFires",
                     settings(true, 50, false, 90, false, 10),
                     {with(makeRule("t1", Kind::temperatureAbove, 60), true, true)},
                     {{0, 99.0, 0, 50, {t1 + "1"}}}},
        SnapshotCase{"rulesOfOtherServersOrRunsLeaveTheFallback",
                     settings(true, 85, false, 90, false, 10),
                     {with(makeRule("t1", Kind::temperatureAbove, 60), true, false, kOtherServerID),
                      with(makeRule("t2", Kind::temperatureAbove, 60), true, false, std::nullopt, "run-7")},
                     {{0, 90.0, 0, 50, {temperatureFallback + "1"}}}},
        SnapshotCase{"twoRulesFireNewestFirst",
                     kAllOff,
                     {with(makeRule("t2", Kind::temperatureAbove, 70, 0, 0, 1), true, false, kServerID),
                      makeRule("t1", Kind::temperatureAbove, 80, 0, 0, 2)},
                     {{0, 90.0, 0, 50, {t1 + "1", "t2-" + kLC + "-1"}}}},
        SnapshotCase{"idleFallbackFiresAfterItsMinutesAndOnlyOncePerPeriod",
                     settings(false, 85, false, 90, true, 10),
                     {},
                     {{0, {}, 0, 0},
                      {540, {}, 0, 0},
                      {599, {}, 0, 4.9},
                      {600, {}, 0, 0, {idleFallback + "1"}},
                      {660, {}, 0, 0}}},
        SnapshotCase{"idleFallbackRestartsThePeriodAfterABusySnapshot",
                     settings(false, 85, false, 90, true, 0),
                     {},
                     {{0, {}, 0, 0, {idleFallback + "1"}},
                      {10, {}, 0, 5},
                      {20, {}, 0, 0},
                      {21599, {}, 0, 0},
                      {21600, {}, 0, 0, {idleFallback + "2"}}}},
        SnapshotCase{"idleNeedsNoGPUProcess",
                     settings(false, 85, false, 90, true, 0),
                     {},
                     {{0, {}, 0, 0, {}, true}, {10, {}, 0, 0, {}, true}}},
        SnapshotCase{"idleRuleNeedsAtLeastAMinute",
                     kAllOff,
                     {makeRule("i1", Kind::serverIdle, {}, 30)},
                     {{0, {}, 0, 0},
                      {59, {}, 0, 0},
                      {60, {}, 0, 0, {i1 + "1"}},
                      {70, {}, 0, 50},
                      {80, {}, 0, 0},
                      {139, {}, 0, 0},
                      {140, {}, 0, 0, {i1 + "2"}}}},
        SnapshotCase{"idleRuleWaitsItsLongerDuration",
                     kAllOff,
                     {makeRule("i1", Kind::serverIdle, {}, 150)},
                     {{0, {}, 0, 0}, {149, {}, 0, 0}, {150, {}, 0, 0, {i1 + "1"}}}},
        SnapshotCase{"serverSettingsWithoutANumberNeverFire",
                     settings(true, kNaN, true, kNaN, false, 0),
                     {},
                     {{0, 99.0, 1.0}, {1e6, 99.0, 1.0}}},
        SnapshotCase{"withoutRuleStoreTemperatureRepeatsAfterTheCooldown",
                     settings(true, 85, false, 90, false, 10),
                     {makeRule("t1", Kind::temperatureAbove, 10)},
                     {{0, 90.0, 0, 50, {"server-temperature:" + kUC + "-1750000000"}},
                      {10, 70.0},
                      {599, 90.0},
                      {600.75, 90.0, 0, 50, {"server-temperature:" + kUC + "-1750000600"}}},
                     true},
        SnapshotCase{"withoutRuleStoreIdleRepeatsEverySixHours",
                     settings(false, 85, false, 90, true, 0),
                     {},
                     {{0, {}, 0, 0, {"server-idle:" + kUC + "-1750000000"}},
                      {21599, {}, 0, 0},
                      {21600, {}, 0, 0, {"server-idle:" + kUC + "-1750021600"}}},
                     true},
        SnapshotCase{"aRestartKeepsAFiredRuleSilentUntilItRearms",
                     kAllOff,
                     {makeRule("t1", Kind::temperatureAbove, 80)},
                     {{0, 90.0, 0, 50, {t1 + "1"}}, {10, 95.0}, {20, 95.0}, {30, 70.0}, {40, 90.0, 0, 50, {t1 + "2"}}},
                     false,
                     20},
        SnapshotCase{"aRestartKeepsTheRearmingAndTheCooldown",
                     kAllOff,
                     {makeRule("t1", Kind::temperatureAbove, 90, 0, 300)},
                     {{0, 95.0, 0, 50, {t1 + "1"}}, {10, 70.0}, {299, 95.0}, {300, 95.0, 0, 50, {t1 + "2"}}},
                     false,
                     299},
        SnapshotCase{"aRestartKeepsTheFallbackCooldown",
                     settings(false, 85, true, 90, false, 10),
                     {},
                     {{0, {}, 0.95, 50, {memoryFallback + "1"}},
                      {10, {}, 0.5},
                      {599, {}, 0.95},
                      {600, {}, 0.95, 50, {memoryFallback + "2"}}},
                     false,
                     599},
        SnapshotCase{"aRestartKeepsAFiredIdleRuleSilentUntilABusyPoll",
                     kAllOff,
                     {makeRule("i1", Kind::serverIdle, {}, 60)},
                     {{0, {}, 0, 0},
                      {60, {}, 0, 0, {i1 + "1"}},
                      {70, {}, 0, 0},
                      {80, {}, 0, 50},
                      {90, {}, 0, 0},
                      {150, {}, 0, 0, {i1 + "2"}}},
                     false,
                     70}),
    testsupport::CaseName{});

// Polls that change no alert state: after the polls that settle the states, the later polls read and write no state.
struct SettledCase {
    const char* name;
    ServerAlertConfiguration settings;
    std::vector<ExperimentAlertRule> rules;
    std::vector<Poll> settling;
    std::vector<Poll> later;
};

class SettledPolls : public testsupport::AlertDatabaseTest, public ::testing::WithParamInterface<SettledCase> {};

// The settling polls bring every state to where the later polls change nothing, so the later polls
// must be decided without reading or writing the store, while their posts still match.
TEST_P(SettledPolls, costNoStateReadsOrWrites) {
    auto store = std::make_shared<testsupport::InjectingRuleStore>(m_db);
    store->rules = GetParam().rules;
    AlertNotifier notifier(store, m_sink, m_clock);
    const ServerConfiguration server = makeServer(GetParam().settings);
    std::vector<std::string> expected;
    const auto run = [&](const std::vector<Poll>& polls) {
        for (const Poll& poll : polls) {
            notifier.evaluate(server, snapshotAt(kStart + poll.at, poll));
            expected.insert(expected.end(), poll.posts.begin(), poll.posts.end());
        }
    };
    run(GetParam().settling);
    const int reads = store->stateReads;
    const int writes = store->stateWrites;
    run(GetParam().later);
    EXPECT_EQ(store->stateReads, reads);
    EXPECT_EQ(store->stateWrites, writes);
    EXPECT_EQ(postedIDs(), expected);
}

// In aFiredRuleThatStaysAbove, after firing at 90 with threshold 80, 85 stays above the re-arm
// level of 78, so nothing changes; in anIdlePeriodUnderWay the idle start stays at +0 and 599 s is
// short of 600.
INSTANTIATE_TEST_SUITE_P(Alerts, SettledPolls,
                         ::testing::Values(SettledCase{"temperatureRuleBelowItsThreshold",
                                                       kAllOff,
                                                       {makeRule("t1", Kind::temperatureAbove, 80)},
                                                       {{0, 70.0}},
                                                       {{10, 71.0}, {20, 72.5}, {30, 69.0}}},
                                           SettledCase{"memoryRuleBelowItsThreshold",
                                                       kAllOff,
                                                       {makeRule("m1", Kind::vramAbove, 80)},
                                                       {{0, {}, 0.5}},
                                                       {{10, {}, 0.6}, {20, {}, 0.55}}},
                                           SettledCase{"serverSettingsBelowTheirThresholdsOnABusyServer",
                                                       settings(true, 85, true, 90, true, 10),
                                                       {},
                                                       {{0, 70.0, 0.5, 50}},
                                                       {{10, 71.0, 0.6, 60}, {20, 72.0, 0.7, 0, {}, true}}},
                                           SettledCase{"aBusyServerUnderAnIdleRule",
                                                       kAllOff,
                                                       {makeRule("i1", Kind::serverIdle, {}, 600)},
                                                       {{0, {}, 0, 50}},
                                                       {{10, {}, 0, 60}, {20, {}, 0, 0, {}, true}}},
                                           SettledCase{"aFiredRuleThatStaysAbove",
                                                       kAllOff,
                                                       {makeRule("t1", Kind::temperatureAbove, 80)},
                                                       {{0, 90.0, 0, 50, {t1 + "1"}}},
                                                       {{10, 91.0}, {20, 95.0}, {30, 85.0}}},
                                           SettledCase{"aRearmedRuleBelowItsThreshold",
                                                       kAllOff,
                                                       {makeRule("t1", Kind::temperatureAbove, 80)},
                                                       {{0, 90.0, 0, 50, {t1 + "1"}}, {10, 70.0}},
                                                       {{20, 71.0}, {30, 72.0}}},
                                           SettledCase{"anIdlePeriodUnderWay",
                                                       settings(false, 85, false, 90, true, 10),
                                                       {},
                                                       {{0, {}, 0, 0}},
                                                       {{10, {}, 0, 0}, {100, {}, 0, 0}, {599, {}, 0, 0}}},
                                           SettledCase{"aFiredIdleRuleThatStaysIdle",
                                                       kAllOff,
                                                       {makeRule("i1", Kind::serverIdle, {}, 60)},
                                                       {{0, {}, 0, 0}, {60, {}, 0, 0, {i1 + "1"}}},
                                                       {{70, {}, 0, 0}, {200, {}, 0, 0}}}),
                         testsupport::CaseName{});

// A poll whose writes fail leaves what it could not store to the next poll, which reads the store again.
struct FailedWriteCase {
    const char* name;
    ServerAlertConfiguration settings;
    std::vector<ExperimentAlertRule> rules;
    std::vector<Poll> before;
    Poll failing; // its state writes fail
    std::vector<Poll> after;
    std::function<void(TelemetryDatabase&)> expectStored; // what the database holds after the last poll
};

class FailedStateWrites : public testsupport::AlertDatabaseTest,
                          public ::testing::WithParamInterface<FailedWriteCase> {};

// Only the failing poll's state writes fail; posts still follow the lists, and a later poll must
// store what was lost.
TEST_P(FailedStateWrites, areMadeGoodByTheNextPoll) {
    auto store = std::make_shared<testsupport::InjectingRuleStore>(m_db);
    store->rules = GetParam().rules;
    AlertNotifier notifier(store, m_sink, m_clock);
    const ServerConfiguration server = makeServer(GetParam().settings);
    std::vector<std::string> expected;
    const auto evaluate = [&](const Poll& poll) {
        notifier.evaluate(server, snapshotAt(kStart + poll.at, poll));
        expected.insert(expected.end(), poll.posts.begin(), poll.posts.end());
    };
    std::ranges::for_each(GetParam().before, evaluate);
    store->failStateWrites = true;
    evaluate(GetParam().failing);
    store->failStateWrites = false;
    std::ranges::for_each(GetParam().after, evaluate);
    EXPECT_EQ(postedIDs(), expected);
    GetParam().expectStored(*m_db);
}

INSTANTIATE_TEST_SUITE_P(
    Alerts, FailedStateWrites,
    ::testing::Values(FailedWriteCase{"aRearming",
                                      kAllOff,
                                      {makeRule("t1", Kind::temperatureAbove, 80)},
                                      {{0, 90.0, 0, 50, {t1 + "1"}}},
                                      {10, 70.0},
                                      {{20, 71.0}},
                                      [](TelemetryDatabase& db) {
                                          const std::string key = "infrastructure-rule:t1:" + kLC;
                                          // The 70 at +10 re-armed the rule but could not store
                                          // it; the 71 at +20 stores it armed with 71 as last
                                          // value, keeping the send at kStart and version 1.
                                          EXPECT_EQ(
                                              db.loadRuleEvaluationState(key),
                                              (PersistedRuleEvaluationState{
                                                  key, Date{testsupport::AlertDatabaseTest::kStart}, true, 1, 71.0}));
                                      }},
                      FailedWriteCase{"theStartOfAnIdlePeriod",
                                      settings(false, 85, false, 90, true, 10),
                                      {},
                                      {},
                                      {0, {}, 0, 0},
                                      {{10, {}, 0, 0}, {600, {}, 0, 0, {idleFallback + "1"}}},
                                      [](TelemetryDatabase& db) {
                                          // The stored idle start is the failing poll's capture at
                                          // kStart, not +10, which is why the fallback fires at
                                          // +600.
                                          EXPECT_EQ(
                                              db.loadAlertState("idle-since-" + kUC),
                                              (PersistedAlertState{"idle-since-" + kUC, std::nullopt,
                                                                   Date{testsupport::AlertDatabaseTest::kStart}}));
                                      }},
                      FailedWriteCase{"theEndOfAnIdlePeriod",
                                      settings(false, 85, false, 90, true, 10),
                                      {},
                                      {{0, {}, 0, 0}},
                                      {10, {}, 0, 50},
                                      {{20, {}, 0, 50}},
                                      [](TelemetryDatabase& db) {
                                          // The removal that failed at +10 is made at +20, leaving
                                          // no idle start.
                                          EXPECT_EQ(db.loadAlertState("idle-since-" + kUC), std::nullopt);
                                      }}),
    testsupport::CaseName{});

// Once all data is deleted and the notifier told so, a key whose fired state it kept fires again.
struct ForgetCase {
    const char* name;
    ServerAlertConfiguration settings;
    std::vector<ExperimentAlertRule> rules;
    std::function<void(AlertNotifier&, const ServerConfiguration&)> report;
    std::string eventID;
};

class ForgottenStates : public testsupport::AlertDatabaseTest, public ::testing::WithParamInterface<ForgetCase> {};

// Two identical reports post once, the second meeting the fired state; after the deletion and
// forgetStates the same report posts the same id again, its version starting over at 1.
TEST_P(ForgottenStates, fireAgainAfterTheDeletionOfAllData) {
    const auto saveRules = [&] {
        for (const ExperimentAlertRule& rule : GetParam().rules) {
            m_db->saveAlertRule(rule);
        }
    };
    saveRules();
    AlertNotifier notifier(m_db, m_sink, m_clock);
    const ServerConfiguration server = makeServer(GetParam().settings);
    GetParam().report(notifier, server);
    GetParam().report(notifier, server);
    ASSERT_EQ(postedIDs(), std::vector<std::string>{GetParam().eventID});

    m_db->deleteAllMonitoringData();
    saveRules();
    notifier.forgetStates();
    GetParam().report(notifier, server);
    EXPECT_EQ(postedIDs(), (std::vector<std::string>{GetParam().eventID, GetParam().eventID}));
}

INSTANTIATE_TEST_SUITE_P(
    Alerts, ForgottenStates,
    ::testing::Values(
        ForgetCase{"temperatureRule",
                   kAllOff,
                   {makeRule("t1", Kind::temperatureAbove, 80)},
                   [](AlertNotifier& notifier, const ServerConfiguration& server) {
                       notifier.evaluate(server, snapshotAt(testsupport::AlertDatabaseTest::kStart, Poll{0, 90.0}));
                   },
                   t1 + "1"},
        ForgetCase{"idleSettings",
                   settings(false, 85, false, 90, true, 0),
                   {},
                   [](AlertNotifier& notifier, const ServerConfiguration& server) {
                       notifier.evaluate(server, snapshotAt(testsupport::AlertDatabaseTest::kStart, Poll{0, {}, 0, 0}));
                   },
                   idleFallback + "1"},
        ForgetCase{
            "connectionLost",
            kAllOff,
            {},
            [](AlertNotifier& notifier, const ServerConfiguration& server) { notifier.notifyConnectionLost(server); },
            "server-connection-lost:" + kUC + "-1"}),
    testsupport::CaseName{});

class SnapshotAlerts : public testsupport::AlertDatabaseTest {
protected:
    // Built over m_db directly, so the database itself serves as the rule store and rules saved to
    // it apply.
    AlertNotifier m_notifier{m_db, m_sink, m_clock};
};

TEST_F(SnapshotAlerts, eventsCarryTheTextsKeysAndCaptureTime) {
    ServerConfiguration server = makeServer(settings(true, 85, true, 90, true, 10));
    // An empty display name leaves each title starting with the space that follows the name.
    server.displayName = "";
    m_clock.setWallSeconds(kStart + 3600); // the capture time, not the clock, dates the events
    // 85.9 °C reaches 85 and is written as 85, 0.934 as 93%; utilization 0 starts the idle period.
    m_notifier.evaluate(server, snapshotAt(kStart, Poll{0, 85.9, 0.934, 0}));
    // 70 re-arms the temperature key (83 or below), 0.5 stays below the memory threshold, and the
    // GPU has now been idle 600 s, firing the idle key dated by this capture.
    m_notifier.evaluate(server, snapshotAt(kStart + 600, Poll{0, 70.0, 0.5, 0}));

    const std::vector<CloudAlertEvent> posted = m_sink->events();
    ASSERT_EQ(posted.size(), 3U);
    EXPECT_EQ(posted[0],
              (CloudAlertEvent{temperatureFallback + "1", "server-temperature:" + kUC, " 온도 경고",
                               "가장 뜨거운 GPU가 85°C에 도달했습니다.", Date{kStart}, kServerID, std::nullopt}));
    EXPECT_EQ(posted[1],
              (CloudAlertEvent{memoryFallback + "1", "server-memory:" + kUC, " VRAM 경고",
                               "GPU VRAM 사용량이 93%에 도달했습니다.", Date{kStart}, kServerID, std::nullopt}));
    EXPECT_EQ(posted[2],
              (CloudAlertEvent{idleFallback + "1", "server-idle:" + kUC, " 유휴 상태",
                               "모든 GPU가 10분 이상 유휴 상태입니다.", Date{kStart + 600}, kServerID, std::nullopt}));
    // Re-armed by the second snapshot: the last send and version stay.
    EXPECT_EQ(ruleState("server-temperature:" + kUC),
              (PersistedRuleEvaluationState{"server-temperature:" + kUC, Date{kStart}, true, 1, 70.0}));
    // The idle key's last value is the idle time in seconds, 600.
    EXPECT_EQ(ruleState("server-idle:" + kUC)->lastValue, 600.0);
}

// The settings would fire at once (10 °C, 10%, 0 minutes against 99 °C, full memory and
// utilization 0), so the silence shows these rules still take the settings' place while never
// firing, even 1e6 s later.
TEST_F(SnapshotAlerts, rulesWithNonFiniteThresholdsOrDurationsNeverFire) {
    auto store = std::make_shared<testsupport::InjectingRuleStore>(m_db);
    store->rules = {makeRule("t1", Kind::temperatureAbove, -kInf), makeRule("t2", Kind::temperatureAbove, kNaN),
                    makeRule("m1", Kind::vramAbove, kNaN),         makeRule("m2", Kind::vramAbove, -kInf),
                    makeRule("i1", Kind::serverIdle, {}, kNaN),    makeRule("i2", Kind::serverIdle, {}, -kInf),
                    makeRule("i3", Kind::serverIdle, {}, kInf)};
    AlertNotifier notifier(store, m_sink, m_clock);
    const ServerConfiguration server = makeServer(settings(true, 10, true, 10, true, 0));
    notifier.evaluate(server, snapshotAt(kStart, Poll{0, 99.0, 1.0, 0}));
    notifier.evaluate(server, snapshotAt(kStart + 1e6, Poll{0, 99.0, 1.0, 0}));
    EXPECT_TRUE(postedIDs().empty());
}

// With failCommits nothing is posted and no state is stored, so the next snapshot fires the same
// event with version 1.
TEST_F(SnapshotAlerts, aFailedCommitPostsNothingAndTheNextSnapshotFiresTheSameEvent) {
    auto store = std::make_shared<testsupport::InjectingRuleStore>(m_db);
    store->rules = {makeRule("t1", Kind::temperatureAbove, 80)};
    AlertNotifier notifier(store, m_sink, m_clock);
    store->failCommits = true;
    notifier.evaluate(makeServer(kAllOff), snapshotAt(kStart, Poll{0, 90.0}));
    EXPECT_TRUE(postedIDs().empty());
    EXPECT_EQ(ruleState("infrastructure-rule:t1:" + kLC), std::nullopt);

    store->failCommits = false;
    notifier.evaluate(makeServer(kAllOff), snapshotAt(kStart + 10, Poll{0, 90.0}));
    EXPECT_EQ(postedIDs(), std::vector<std::string>{t1 + "1"});
}

// The state of a firing whose event was stored first by another evaluation is read again, not kept as it was.
TEST_F(SnapshotAlerts, aFiringWhoseEventWasStoredFirstReadsTheStateAgain) {
    const std::string key = "infrastructure-rule:t1:" + kLC;
    auto store = std::make_shared<testsupport::InjectingRuleStore>(m_db);
    store->rules = {makeRule("t1", Kind::temperatureAbove, 80)};
    AlertNotifier late(store, m_sink, m_clock);
    AlertNotifier early(store, m_sink, m_clock);
    const ServerConfiguration server = makeServer(kAllOff);
    // late first sees 70 and keeps the rule armed; early then fires at +10 and stores version 1;
    // late, seeing 90 at +10, finds that event stored and posts nothing.
    late.evaluate(server, snapshotAt(kStart, Poll{0, 70.0}));
    early.evaluate(server, snapshotAt(kStart + 10, Poll{0, 90.0}));
    late.evaluate(server, snapshotAt(kStart + 10, Poll{0, 90.0}));
    EXPECT_EQ(postedIDs(), std::vector<std::string>{t1 + "1"});

    const int reads = store->stateReads;
    // Re-arming at 70 costs exactly one state read, and the stored state carries early's send
    // time, kStart + 10.
    late.evaluate(server, snapshotAt(kStart + 20, Poll{0, 70.0}));
    EXPECT_EQ(store->stateReads, reads + 1);
    EXPECT_EQ(ruleState(key), (PersistedRuleEvaluationState{key, Date{kStart + 10}, true, 1, 70.0}));
}

// Evaluations of one server at once fire once and leave a state that re-arms and fires again. Which racing evaluation
// posts which rule's notification first is up to the threads.
TEST_F(SnapshotAlerts, racingEvaluationsFireOnceAndRearmAfterwards) {
    // Eight threads evaluate one snapshot on the same notifier: t1 at 80 °C takes the temperature
    // setting's place, memory 0.9 passes 50%, and idle with 0 minutes fires at utilization 0, each
    // exactly once.
    m_db->saveAlertRule(makeRule("t1", Kind::temperatureAbove, 80));
    const ServerConfiguration server = makeServer(settings(true, 85, true, 50, true, 0));
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < 8; ++i) {
            threads.emplace_back([&] { m_notifier.evaluate(server, snapshotAt(kStart, Poll{0, 90.0, 0.9, 0})); });
        }
    }
    EXPECT_THAT(postedIDs(), testing::UnorderedElementsAre(t1 + "1", memoryFallback + "1", idleFallback + "1"));

    // 70 re-arms t1 and 90 fires it again as version 2; memory 0.1 and utilization 50 post
    // nothing.
    m_notifier.evaluate(server, snapshotAt(kStart + 10, Poll{0, 70.0, 0.1, 50}));
    m_notifier.evaluate(server, snapshotAt(kStart + 20, Poll{0, 90.0, 0.1, 50}));
    EXPECT_THAT(postedIDs(), testing::ElementsAre(testing::_, testing::_, testing::_, t1 + "2"));
}

// 150 s is written as 2 minutes, the whole minutes of 2.5, and the key names the rule and the
// lower-case server id.
TEST_F(SnapshotAlerts, aRuleBodyGivesTheRequiredMinutes) {
    m_db->saveAlertRule(makeRule("i1", Kind::serverIdle, {}, 150));
    const ServerConfiguration server = makeServer(kAllOff);
    m_notifier.evaluate(server, snapshotAt(kStart, Poll{0, {}, 0, 0}));
    m_notifier.evaluate(server, snapshotAt(kStart + 150, Poll{0, {}, 0, 0}));
    ASSERT_EQ(m_sink->events().size(), 1U);
    EXPECT_EQ(m_sink->events()[0].body, "모든 GPU가 2분 이상 유휴 상태입니다.");
    EXPECT_EQ(m_sink->events()[0].key, "infrastructure-rule:i1:" + kLC);
}

// A snapshot without temperatures re-arms the key and stores no last value, keeping the send time
// and version.
TEST_F(SnapshotAlerts, aSnapshotWithoutTemperaturesRearmsAndForgetsTheValue) {
    const std::string key = "server-temperature:" + kUC;
    const ServerConfiguration server = makeServer(settings(true, 85, false, 90, false, 10));
    m_notifier.evaluate(server, snapshotAt(kStart, Poll{0, 90.0}));
    m_notifier.evaluate(server, snapshotAt(kStart + 10, Poll{0}));
    EXPECT_EQ(ruleState(key), (PersistedRuleEvaluationState{key, Date{kStart}, true, 1, std::nullopt}));
}

// The rule's idle start is stored under a key naming the rule, and the server's own idle key stays
// unwritten; a busy poll removes the rule's key.
TEST_F(SnapshotAlerts, theIdleStartIsKeptUnderItsOwnKeyAndRemovedWhenBusy) {
    m_db->saveAlertRule(makeRule("i1", Kind::serverIdle, {}, 600));
    const ServerConfiguration server = makeServer(settings(false, 85, false, 90, true, 10));
    m_notifier.evaluate(server, snapshotAt(kStart, Poll{0, {}, 0, 0}));
    EXPECT_EQ(m_db->loadAlertState("idle-since:i1:" + kUC),
              (PersistedAlertState{"idle-since:i1:" + kUC, std::nullopt, Date{kStart}}));
    EXPECT_EQ(m_db->loadAlertState("idle-since-" + kUC), std::nullopt) << "the rule replaces the server's setting";

    m_notifier.evaluate(server, snapshotAt(kStart + 10, Poll{0, {}, 0, 90}));
    EXPECT_EQ(m_db->loadAlertState("idle-since:i1:" + kUC), std::nullopt);
}

// The second notifier finds the idle start at kStart in the database and fires at +600 without
// having seen the first poll.
TEST_F(SnapshotAlerts, aRestartContinuesTheStoredIdlePeriod) {
    const ServerConfiguration server = makeServer(settings(false, 85, false, 90, true, 10));
    m_notifier.evaluate(server, snapshotAt(kStart, Poll{0, {}, 0, 0}));

    AlertNotifier restarted(m_db, m_sink, m_clock);
    restarted.evaluate(server, snapshotAt(kStart + 600, Poll{0, {}, 0, 0}));
    EXPECT_EQ(postedIDs(), std::vector<std::string>{idleFallback + "1"});
}

// The saved state is fired (not armed) at version 4; the disabled rule rewrites it armed with the
// new reading 95, keeping its last send and version, and posts nothing.
TEST_F(SnapshotAlerts, aDisabledRuleRewritesItsStateArmedWithTheValue) {
    const std::string key = "infrastructure-rule:t1:" + kLC;
    m_db->saveAlertRule(with(makeRule("t1", Kind::temperatureAbove, 60), false));
    m_db->saveRuleEvaluationState({key, Date{kStart - 100}, false, 4, 99.0});
    m_notifier.evaluate(makeServer(kAllOff), snapshotAt(kStart, Poll{0, 95.0}));
    EXPECT_EQ(ruleState(key), (PersistedRuleEvaluationState{key, Date{kStart - 100}, true, 4, 95.0}));
    EXPECT_TRUE(postedIDs().empty());
}

// A rule bound to no server applies to both; each server gets its own state and version 1, and
// each id carries that server's id in lower case.
TEST_F(SnapshotAlerts, aRuleWithoutServerKeepsOneStatePerServer) {
    m_db->saveAlertRule(makeRule("t1", Kind::temperatureAbove, 80));
    ServerConfiguration other = makeServer(kAllOff);
    other.id = kOtherServerID;
    m_notifier.evaluate(makeServer(kAllOff), snapshotAt(kStart, Poll{0, 90.0}));
    m_notifier.evaluate(other, snapshotAt(kStart, Poll{0, 90.0}));
    EXPECT_EQ(postedIDs(), (std::vector<std::string>{t1 + "1", "t1-1c8f4d2b-3a5e-4f6b-8d7c-8e9f0a1b2c3d-1"}));
}

// With the version already at the int64 maximum, the next firing uses that maximum again instead
// of wrapping.
TEST_F(SnapshotAlerts, theLargestVersionDoesNotOverflow) {
    const std::string key = "server-temperature:" + kUC;
    const std::int64_t largest = std::numeric_limits<std::int64_t>::max();
    m_db->saveRuleEvaluationState({key, std::nullopt, true, largest, std::nullopt});
    m_notifier.evaluate(makeServer(settings(true, 85, false, 90, false, 10)), snapshotAt(kStart, Poll{0, 90.0}));
    EXPECT_EQ(postedIDs(), std::vector<std::string>{temperatureFallback + std::to_string(largest)});
}

// Without a rule store the id ends in the capture seconds; 1e300 and infinity both saturate there
// to the int64 maximum, and 1e300 °C is written as that number in the body.
TEST_F(SnapshotAlerts, hugeAndNonFiniteValuesSaturateInTextsAndIds) {
    const ServerConfiguration server = makeServer(settings(true, 85, false, 90, false, 10));
    auto noRules = std::make_shared<testsupport::RepositoryWithoutRules>(m_db);
    AlertNotifier withoutStore(noRules, m_sink, m_clock);
    withoutStore.evaluate(server, snapshotAt(1e300, Poll{0, 1e300}));
    m_clock.advance(700);
    withoutStore.evaluate(server, snapshotAt(kInf, Poll{0, kInf}));
    const std::vector<CloudAlertEvent> posted = m_sink->events();
    ASSERT_EQ(posted.size(), 2U);
    EXPECT_EQ(posted[0].eventID, "server-temperature:" + kUC + "-9223372036854775807");
    EXPECT_EQ(posted[0].body, "가장 뜨거운 GPU가 9223372036854775807°C에 도달했습니다.");
    EXPECT_EQ(posted[1].eventID, "server-temperature:" + kUC + "-9223372036854775807");
}

TEST_F(SnapshotAlerts, withoutRuleStoreAFailedRecordStillNotifies) {
    testsupport::TemporaryFolder folder("halvorin-alerts");
    // A regular file stands where the database folder should be, so recording to and committing on
    // that database fail.
    testsupport::writeFile(folder.path() / "file", "not a folder");
    auto broken = std::make_shared<TelemetryDatabase>(folder.path() / "file" / "halvorin.sqlite", m_clock);
    auto sink = std::make_shared<testsupport::RecordingSink>();
    const ServerConfiguration server = makeServer(settings(true, 85, false, 90, false, 10));

    // Without a rule store the event is posted even though nothing can be recorded.
    AlertNotifier(std::make_shared<testsupport::RepositoryWithoutRules>(broken), sink, m_clock)
        .evaluate(server, snapshotAt(kStart, Poll{0, 90.0}));
    EXPECT_EQ(sink->eventIDs(), std::vector<std::string>{"server-temperature:" + kUC + "-1750000000"});

    AlertNotifier(broken, sink, m_clock).evaluate(server, snapshotAt(kStart + 1000, Poll{0, 90.0}));
    EXPECT_EQ(sink->events().size(), 1U) << "with a rule store a failed commit posts nothing";
}

} // namespace
} // namespace halvorin
