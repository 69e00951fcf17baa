/*
 * Tests the alert-rule storage of TelemetryDatabase against a real SQLite file in a scratch
 * folder. It uses a ManualClock starting at kSeeded, plus a RawDatabase handle on the same file to
 * read columns directly and plant rows or triggers. The cases cover how saved and deleted rules
 * are stored and queued in the sync outbox, load order and tombstones, merging cloud copies by
 * updatedAt, and seeding five infrastructure rules per server. They also cover rule evaluation
 * state that shares alert_state rows, and committing alert events together with their state.
 * outbox and drainOutbox read and clear the queued items between steps.
 */
#include "storage/StorageError.h"
#include "storage/TelemetryDatabase.h"

#include "core/CloudRecordFields.h"
#include "core/Json.h"

#include "StorageTestSupport.h"
#include "support/CaseName.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <set>

namespace halvorin {
namespace {

using Kind = ExperimentAlertRuleKind;

// Fixed ids let seeded rule ids and scope columns be compared as exact text. kA is the upper-case
// form the scope columns must hold.
const UUID kServerA = *UUID::fromString("0B7E3C1A-2F4D-4E5A-9C6B-7D8E9F0A1B2C");
const UUID kServerB = *UUID::fromString("1C8F4D2B-3A5E-4F6B-8D7C-8E9F0A1B2C3D");
const std::string kA = kServerA.uuidString();
// Times whose JSON form (seconds since 2001) converts back to the same double.
constexpr double kEdited = 1'718'000'000.25;
// The clock's start time. Rules stamped by the store, such as seeded ones, carry it, while saved
// rules keep their own updatedAt.
constexpr double kSeeded = 1'718'100'000.5;

// An enabled, undeleted metric-above rule on server A and run "run-7"; tests change single fields
// of it.
ExperimentAlertRule rule(const std::string& id, double updatedAt = kEdited) {
    return ExperimentAlertRule{.id = id,
                               .kind = Kind::metricAbove,
                               .isEnabled = true,
                               .serverID = kServerA,
                               .runID = "run-7",
                               .metricName = "val_loss",
                               .threshold = 0.25,
                               .durationSeconds = 0,
                               .cooldownSeconds = 600,
                               .updatedAt = Date{updatedAt},
                               .isDeleted = false};
}

// Alert settings chosen so each seeded rule can be traced: temperature off at 85.5, memory on at
// 90 percent, idle on at 30 minutes.
ServerConfiguration server(const UUID& id) {
    ServerConfiguration config;
    config.id = id;
    config.displayName = "a100-box";
    config.sshHost = "lab";
    config.alerts = ServerAlertConfiguration{.temperatureEnabled = false,
                                             .temperatureThreshold = 85.5,
                                             .memoryEnabled = true,
                                             .memoryThresholdPercent = 90,
                                             .idleEnabled = true,
                                             .idleMinutes = 30};
    return config;
}

// Members are built in declaration order. The path needs the scratch folder, the database needs
// the path and the clock, and the raw handle opens the file only after the database has.
class AlertRuleStore : public ::testing::Test {
protected:
    testsupport::ScratchFolder m_scratch;
    std::filesystem::path m_file = m_scratch.path() / "halvorin.sqlite";
    ManualClock m_clock{kSeeded};
    TelemetryDatabase m_db{m_file, m_clock};
    testsupport::RawDatabase m_raw{m_file};

    // A time of 1e12 lies far past every time used here, so each pending item is returned whatever
    // its next attempt time. emplace keeps the first item for a repeated record id.
    std::map<std::string, SyncOutboxItem> outbox() {
        std::map<std::string, SyncOutboxItem> items;
        for (SyncOutboxItem& item : m_db.pendingSyncItems(1000, Date{1e12})) {
            items.emplace(item.recordID, std::move(item));
        }
        return items;
    }

    // Marks every pending item completed, so later checks see only items queued afterwards.
    void drainOutbox() {
        for (const SyncOutboxItem& item : m_db.pendingSyncItems(1000, Date{1e12})) {
            m_db.markSyncItemCompleted(item);
        }
    }

    // IFNULL turns a NULL column into the text "NULL", so absent scope ids compare as strings.
    std::string column(const std::string& expression, const std::string& id) {
        return m_raw.text("SELECT IFNULL(" + expression + ", 'NULL') FROM alert_rules WHERE id = '" + id + "'");
    }
};

std::string text(const std::vector<std::uint8_t>& payload) {
    return std::string(payload.begin(), payload.end());
}

TEST_F(AlertRuleStore, anEmptyStoreHasNoRulesAndNoState) {
    EXPECT_TRUE(m_db.loadAlertRules().empty());
    EXPECT_TRUE(m_db.loadAlertRulesIncludingDeleted().empty());
    EXPECT_EQ(m_db.loadRuleEvaluationState("rule:x"), std::nullopt);
}

// The second save replaces the first in the single row. The queued item carries the second
// version's encoded fields and is dated by the rule's own updatedAt, kEdited + 60, not by the
// clock at kSeeded.
TEST_F(AlertRuleStore, aSavedRuleIsStoredAsGivenAndQueuedOnce) {
    ExperimentAlertRule second = rule("r1", kEdited + 60);
    second.threshold = 0.5;
    m_db.saveAlertRule(rule("r1"));
    m_db.saveAlertRule(second);

    EXPECT_EQ(m_db.loadAlertRules(), std::vector<ExperimentAlertRule>{second});
    EXPECT_EQ(m_raw.count("alert_rules"), 1);
    // configuration_json is stored as a blob whose bytes parse back to the saved rule.
    EXPECT_EQ(column("typeof(configuration_json)", "r1"), "blob");
    EXPECT_EQ(experimentAlertRuleFromJson(parseJson(column("configuration_json", "r1"))), second);
    const std::map<std::string, SyncOutboxItem> items = outbox();
    ASSERT_EQ(items.size(), 1U);
    const SyncOutboxItem& item = items.at("alert-rule-r1");
    EXPECT_EQ(item, (SyncOutboxItem{item.id, "AlertRule", "alert-rule-r1", "save",
                                    testsupport::bytes(encodeCloudRecordFields(second.recordFields())),
                                    Date{kEdited + 60}, 0, Date{kEdited + 60}}));
}

// The fields set on the rule, and the scope_type, scope_id and is_enabled text expected in its
// row.
struct ColumnCase {
    const char* name;
    Kind kind;
    std::optional<UUID> serverID;
    std::optional<std::string> runID;
    bool isEnabled;
    bool isDeleted;
    const char* scopeType;
    std::string scopeID;
    const char* enabledColumn;
};

class RuleColumns : public AlertRuleStore, public ::testing::WithParamInterface<ColumnCase> {};

TEST_P(RuleColumns, theQueryColumnsFollowTheRule) {
    const ColumnCase& row = GetParam();
    ExperimentAlertRule stored = rule("r1");
    stored.kind = row.kind;
    stored.serverID = row.serverID;
    stored.runID = row.runID;
    stored.isEnabled = row.isEnabled;
    stored.isDeleted = row.isDeleted;
    m_db.saveAlertRule(stored);

    // The columns are joined with '|' so each case needs one comparison.
    EXPECT_EQ(column("scope_type || '|' || IFNULL(scope_id, 'NULL') || '|' || kind || '|' || is_enabled", "r1"),
              std::string(row.scopeType) + "|" + row.scopeID + "|" + rawValue(row.kind) + "|" + row.enabledColumn);
    EXPECT_EQ(m_raw.real("SELECT updated_at FROM alert_rules"), kEdited);
}

// A run id takes the scope over the server. A server alone gives its upper-case id, and no scope
// gives NULL. A deleted rule stores is_enabled 0 even when the rule says enabled.
INSTANTIATE_TEST_SUITE_P(AlertRuleStore, RuleColumns,
                         ::testing::Values(ColumnCase{"aRunScopeWinsOverItsServer", Kind::failed, kServerA, "run-7",
                                                      true, false, "experiment", "run-7", "1"},
                                           ColumnCase{"aServerScopeIsUpperCaseText", Kind::temperatureAbove, kServerA,
                                                      std::nullopt, true, false, "infrastructure", kA, "1"},
                                           ColumnCase{"noScopeIsNull", Kind::etaWithin, std::nullopt, std::nullopt,
                                                      true, false, "experiment", "NULL", "1"},
                                           ColumnCase{"aDisabledRule", Kind::serverIdle, kServerA, std::nullopt, false,
                                                      false, "infrastructure", kA, "0"},
                                           ColumnCase{"anEnabledTombstoneIsNotEnabled", Kind::succeeded, std::nullopt,
                                                      std::nullopt, true, true, "experiment", "NULL", "0"}),
                         testsupport::CaseName{});

TEST_F(AlertRuleStore, rulesLoadNewestFirstAndTombstonesOnlyWithTheDeleted) {
    ExperimentAlertRule tombstone = rule("gone", kEdited + 20);
    tombstone.isDeleted = true;
    m_db.saveAlertRule(rule("old", kEdited));
    m_db.saveAlertRule(tombstone);
    m_db.saveAlertRule(rule("new", kEdited + 30));
    // A hand-made row whose configuration does not read as a rule. Although its updated_at of 1e12
    // is the newest, both loads must leave it out.
    m_raw.exec("INSERT INTO alert_rules VALUES ('broken', 'experiment', NULL, 'failed', 1, x'7B7D', 1e12)");

    std::vector<std::string> all;
    for (const ExperimentAlertRule& stored : m_db.loadAlertRulesIncludingDeleted()) {
        all.push_back(stored.id);
    }
    // Newest updated_at first: new (kEdited + 30), then gone (+20), then old. Only the list that
    // includes deleted rules holds the tombstone.
    EXPECT_EQ(all, (std::vector<std::string>{"new", "gone", "old"}));
    EXPECT_EQ(m_db.loadAlertRules(), (std::vector<ExperimentAlertRule>{rule("new", kEdited + 30), rule("old")}));
}

// Deleting keeps the row as a disabled tombstone dated by the deletion time. The record queued for
// alert-rule-r1 carries the tombstone's fields and that time.
TEST_F(AlertRuleStore, deletingLeavesADisabledTombstoneAndQueuesIt) {
    m_db.saveAlertRule(rule("r1"));
    m_db.deleteAlertRule("r1", Date{kEdited + 5});

    ExperimentAlertRule tombstone = rule("r1", kEdited + 5);
    tombstone.isEnabled = false;
    tombstone.isDeleted = true;
    EXPECT_TRUE(m_db.loadAlertRules().empty());
    EXPECT_EQ(m_db.loadAlertRulesIncludingDeleted(), std::vector<ExperimentAlertRule>{tombstone});
    EXPECT_EQ(column("is_enabled", "r1"), "0");
    EXPECT_EQ(m_raw.real("SELECT updated_at FROM alert_rules"), kEdited + 5);
    const std::map<std::string, SyncOutboxItem> items = outbox();
    ASSERT_EQ(items.size(), 1U);
    EXPECT_EQ(text(items.at("alert-rule-r1").payload), encodeCloudRecordFields(tombstone.recordFields()));
    EXPECT_EQ(items.at("alert-rule-r1").createdAt, Date{kEdited + 5});
}

TEST_F(AlertRuleStore, deletingAnUnknownOrUnreadableRuleChangesNothing) {
    m_raw.exec("INSERT INTO alert_rules VALUES ('broken', 'experiment', NULL, 'failed', 1, x'7B7D', 1)");
    m_db.deleteAlertRule("missing", Date{kEdited});
    m_db.deleteAlertRule("broken", Date{kEdited});
    // "1|1.0" shows the broken row kept is_enabled 1 and its updated_at of 1, so neither delete
    // wrote anything.
    EXPECT_EQ(column("is_enabled || '|' || updated_at", "broken"), "1|1.0");
    EXPECT_TRUE(outbox().empty());
}

// An infinite threshold makes saving throw JsonError, and neither a rule row nor an outbox item is
// left.
TEST_F(AlertRuleStore, aRuleThatCannotBeEncodedIsNotStored) {
    ExperimentAlertRule bad = rule("r1");
    bad.threshold = std::numeric_limits<double>::infinity();
    EXPECT_THROW(m_db.saveAlertRule(bad), JsonError);
    EXPECT_EQ(m_raw.count("alert_rules") + m_raw.count("sync_outbox"), 0);
}

// Each case first saves the local rule (its outbox save still pending), then merges a cloud copy of it dated
// `cloudOffset` seconds from the local edit.
struct MergeCase {
    // Seconds from the local edit to the cloud copy, and whether the cloud copy must replace the
    // local rule.
    const char* name;
    double cloudOffset;
    bool takesCloudCopy;
};

class Merge : public AlertRuleStore, public ::testing::WithParamInterface<MergeCase> {};

TEST_P(Merge, onlyAStrictlyNewerCloudCopyReplacesTheLocalRule) {
    const MergeCase& row = GetParam();
    m_db.saveAlertRule(rule("r1"));
    const std::map<std::string, SyncOutboxItem> pending = outbox();
    ExperimentAlertRule cloud = rule("r1", kEdited + row.cloudOffset);
    cloud.threshold = 9;

    m_db.mergeCloudAlertRules({cloud});

    EXPECT_EQ(m_db.loadAlertRulesIncludingDeleted(),
              std::vector<ExperimentAlertRule>{row.takesCloudCopy ? cloud : rule("r1")});
    // The local save, once sent, would overwrite the newer cloud copy with the older local one.
    const std::map<std::string, SyncOutboxItem> none;
    EXPECT_EQ(outbox(), row.takesCloudCopy ? none : pending);
}

// Even 0.001 s newer wins. Equal times and older copies keep the local rule and its pending save.
INSTANTIATE_TEST_SUITE_P(AlertRuleStore, Merge,
                         ::testing::Values(MergeCase{"aMillisecondNewer", 0.001, true},
                                           MergeCase{"equalTimesKeepTheLocalRule", 0, false},
                                           MergeCase{"older", -60, false}),
                         testsupport::CaseName{});

// Unknown cloud rules are inserted as they come, the tombstone with is_enabled 0. Since they came
// from the cloud, nothing is queued.
TEST_F(AlertRuleStore, aMergeInsertsUnknownRulesTombstonesIncludedAndQueuesNothing) {
    ExperimentAlertRule tombstone = rule("deleted-elsewhere");
    tombstone.isDeleted = true;
    m_db.mergeCloudAlertRules({rule("new-elsewhere"), tombstone});
    EXPECT_EQ(m_db.loadAlertRulesIncludingDeleted().size(), 2U);
    EXPECT_EQ(column("is_enabled", "deleted-elsewhere"), "0");
    EXPECT_TRUE(outbox().empty());
}

// The NaN threshold makes the newer cloud r2 unstorable. The merge still inserts r1 and r3 without
// throwing, and leaves the local r2 and its pending save untouched.
TEST_F(AlertRuleStore, aCloudRuleThatCannotBeStoredSkipsOnlyItself) {
    m_db.saveAlertRule(rule("r2"));
    const std::map<std::string, SyncOutboxItem> pending = outbox();
    ExperimentAlertRule bad = rule("r2", kEdited + 60);
    bad.threshold = std::nan("");

    m_db.mergeCloudAlertRules({rule("r1"), bad, rule("r3")});

    std::set<std::string> stored;
    for (const ExperimentAlertRule& kept : m_db.loadAlertRulesIncludingDeleted()) {
        stored.insert(kept.id);
        if (kept.id == "r2") {
            EXPECT_EQ(kept, rule("r2")) << "the local rule stays as it was";
        }
    }
    EXPECT_EQ(stored, (std::set<std::string>{"r1", "r2", "r3"}));
    EXPECT_EQ(outbox(), pending) << "the local edit is still to be sent";
}

// Each server gets five rules, ten in all. Server B, with default settings, still gets its five.
TEST_F(AlertRuleStore, seedingAddsEachServersFiveRulesFromItsOwnSettings) {
    ServerConfiguration other = server(kServerB);
    other.alerts = ServerAlertConfiguration{};
    m_db.seedInfrastructureAlertRules({server(kServerA), other});

    // Seeded ids join "infrastructure-", the lower-case server id and a suffix, while scope_id
    // holds the upper-case form kA.
    const std::string p = "infrastructure-0b7e3c1a-2f4d-4e5a-9c6b-7d8e9f0a1b2c";
    const auto seeded = [&](const std::string& suffix, Kind kind, bool enabled, std::optional<double> threshold,
                            double duration, double cooldown) {
        return ExperimentAlertRule{p + suffix, kind,     enabled,  kServerA,      std::nullopt, std::nullopt,
                                   threshold,  duration, cooldown, Date{kSeeded}, false};
    };
    std::map<std::string, ExperimentAlertRule> stored;
    for (ExperimentAlertRule& found : m_db.loadAlertRules()) {
        stored.emplace(found.id, std::move(found));
    }
    ASSERT_EQ(stored.size(), 10U);
    // Duration and cooldown in seconds: 900/600 for temperature and vram, the idle time 30 × 60 =
    // 1800 with 21600, 900/900 for disconnected, and 900/0 for recovered. Thresholds 85.5 and 90
    // come from the server's settings, as does enablement, so temperature is seeded disabled.
    for (const ExperimentAlertRule& expected : {seeded("-temperature", Kind::temperatureAbove, false, 85.5, 900, 600),
                                                seeded("-vram", Kind::vramAbove, true, 90, 900, 600),
                                                seeded("-idle", Kind::serverIdle, true, {}, 1800, 21600),
                                                seeded("-disconnected", Kind::serverDisconnected, true, {}, 900, 900),
                                                seeded("-recovered", Kind::serverRecovered, true, {}, 900, 0)}) {
        EXPECT_EQ(stored.at(expected.id), expected);
        EXPECT_EQ(column("scope_id", expected.id), kA);
    }
    const std::map<std::string, SyncOutboxItem> items = outbox();
    EXPECT_EQ(items.size(), 10U);
    EXPECT_EQ(items.at("alert-rule-" + p + "-idle").createdAt, Date{kSeeded});

    // After the queue is cleared and the clock moves on 60 s, seeding the same servers again adds
    // no row and queues nothing.
    drainOutbox();
    m_clock.advance(60);
    m_db.seedInfrastructureAlertRules({server(kServerA), other});
    EXPECT_EQ(m_raw.count("alert_rules"), 10);
    EXPECT_TRUE(outbox().empty());
}

// Each case stores one rule before seeding server A, and names the seeded kinds it must hold back.
struct SeedCase {
    const char* name;
    Kind kind;
    std::optional<UUID> serverID;
    std::optional<std::string> runID;
    bool isDeleted;
    // How many of server A's five rules seeding must still add.
    std::size_t seededRules;
};

class SeedingCheck : public AlertRuleStore, public ::testing::WithParamInterface<SeedCase> {};

TEST_P(SeedingCheck, anyOwnRuleOfAKindHoldsTheSeededOneBack) {
    const SeedCase& row = GetParam();
    ExperimentAlertRule own = rule("users-own");
    own.kind = row.kind;
    own.serverID = row.serverID;
    own.runID = row.runID;
    own.isDeleted = row.isDeleted;
    m_db.saveAlertRule(own);

    m_db.seedInfrastructureAlertRules({server(kServerA)});

    // Subtracts the user's own rule from the row count.
    EXPECT_EQ(static_cast<std::size_t>(m_raw.count("alert_rules") - 1), row.seededRules);
}

// Only a rule of the same kind scoped to server A alone holds the seeded one back, even when that
// rule is deleted. A run-scoped rule, a rule for every server, or a rule for server B leaves all
// five to be seeded.
INSTANTIATE_TEST_SUITE_P(
    AlertRuleStore, SeedingCheck,
    ::testing::Values(SeedCase{"theServersOwnRule", Kind::temperatureAbove, kServerA, std::nullopt, false, 4},
                      SeedCase{"aDeletedRuleStaysDeleted", Kind::serverIdle, kServerA, std::nullopt, true, 4},
                      SeedCase{"aRuleOfARunDoesNotCount", Kind::temperatureAbove, kServerA, "run-7", false, 5},
                      SeedCase{"aRuleOfEveryServerDoesNotCount", Kind::temperatureAbove, std::nullopt, std::nullopt,
                               false, 5},
                      SeedCase{"aRuleOfAnotherServerDoesNotCount", Kind::vramAbove, kServerB, std::nullopt, false, 5}),
    testsupport::CaseName{});

// At this size, idleMinutes × 60 would overflow int64. The expected idle duration is the int64
// maximum, as a double.
TEST_F(AlertRuleStore, anIdleTimeBeyondSixtyFourBitsOfSecondsIsSaturated) {
    ServerConfiguration huge = server(kServerA);
    huge.alerts.idleMinutes = std::numeric_limits<std::int64_t>::max();
    m_db.seedInfrastructureAlertRules({huge});
    for (const ExperimentAlertRule& seeded : m_db.loadAlertRules()) {
        if (seeded.kind == Kind::serverIdle) {
            EXPECT_EQ(seeded.durationSeconds, static_cast<double>(std::numeric_limits<std::int64_t>::max()));
        }
    }
}

// Rule state and alert state share the alert_state row of a key. Saving rule state over an alert
// state replaces the shared time with kEdited and keeps the idle start kEdited - 100 from the
// earlier save. A key saved only as rule state has a NULL idle_since.
TEST_F(AlertRuleStore, ruleStateSharesItsRowWithTheIdleStart) {
    const PersistedRuleEvaluationState state{"rule:r1:run-7", Date{kEdited}, false, 3, 0.75};
    m_db.saveAlertState({"rule:r1:run-7", Date{1}, Date{kEdited - 100}});
    m_db.saveRuleEvaluationState(state);
    m_db.saveRuleEvaluationState({"rule:new", std::nullopt, true, 0, std::nullopt});

    EXPECT_EQ(m_db.loadRuleEvaluationState("rule:r1:run-7"), state);
    EXPECT_EQ(m_db.loadAlertState("rule:r1:run-7"),
              (PersistedAlertState{"rule:r1:run-7", Date{kEdited}, Date{kEdited - 100}}));
    EXPECT_EQ(m_db.loadRuleEvaluationState("rule:new"),
              (PersistedRuleEvaluationState{"rule:new", std::nullopt, true, 0, std::nullopt}));
    EXPECT_EQ(m_raw.integer("SELECT idle_since IS NULL FROM alert_state WHERE key = 'rule:new'"), 1);
}

// The states of many keys read at once are those that each key's own read finds: a row whose columns were changed by
// hand so that they do not read, and a key without a row, have no entry.
TEST_F(AlertRuleStore, ruleStatesReadTogetherAreThoseEachKeyFindsAlone) {
    const PersistedRuleEvaluationState fired{"rule:r1:run-7", Date{kEdited}, false, 3, 0.75};
    m_db.saveRuleEvaluationState(fired);
    m_db.saveRuleEvaluationState({"rule:r1:run-8", std::nullopt, true, 0, std::nullopt});
    m_db.saveRuleEvaluationState({"rule:r1:run-9", std::nullopt, true, 0, std::nullopt});
    // A text transition_version makes run-8's row unreadable, so, like "rule:none", it gets no
    // entry.
    m_raw.exec("UPDATE alert_state SET transition_version = 'many' WHERE key = 'rule:r1:run-8'");

    const std::vector<std::string> keys{"rule:r1:run-7", "rule:r1:run-8", "rule:none"};
    const auto together = m_db.loadRuleEvaluationStates(keys);
    EXPECT_EQ(together, (std::unordered_map<std::string, PersistedRuleEvaluationState>{{fired.key, fired}}));
    for (const std::string& key : keys) {
        const auto found = together.find(key);
        EXPECT_EQ(found == together.end() ? std::nullopt : std::optional(found->second),
                  m_db.loadRuleEvaluationState(key));
    }
}

// Builds an event dated kEdited whose second field, "rule:r1", the stored row must show in both
// rule_id and kind.
CloudAlertEvent event(const std::string& id, std::optional<UUID> serverID, std::optional<std::string> runID) {
    return CloudAlertEvent{id, "rule:r1", "실험 실패", "llama-7b 실패", Date{kEdited}, serverID, std::move(runID)};
}

// The first commit of an event id returns true, stores its state, writes the event row and queues
// the event. A second commit of the same id returns false and stores only the new state, leaving
// the earlier title and queuing nothing.
TEST_F(AlertRuleStore, aCommittedAlertIsNewOnceAndItsStateIsStoredEachTime) {
    const CloudAlertEvent fired = event("evt-1", kServerA, "run-7");
    const PersistedRuleEvaluationState first{"rule:r1", Date{kEdited}, false, 1, 2.5};
    const PersistedRuleEvaluationState second{"rule:r1", Date{kEdited + 1}, true, 2, std::nullopt};

    EXPECT_TRUE(m_db.commitRuleAlert(fired, first));
    EXPECT_EQ(m_db.loadRuleEvaluationState("rule:r1"), first);
    const std::map<std::string, SyncOutboxItem> items = outbox();
    ASSERT_EQ(items.size(), 1U);
    const SyncOutboxItem& item = items.at("alert-event-evt-1");
    EXPECT_EQ(item.recordType, "AlertEvent");
    EXPECT_EQ(text(item.payload), encodeCloudRecordFields(fired.recordFields()));
    EXPECT_EQ(item.createdAt, Date{kEdited});
    const std::string stored = "SELECT event_id || '|' || rule_id || '|' || scope_id || '|' || kind || '|' || title "
                               "|| '|' || body || '|' || typeof(payload_json) || '|' || payload_json FROM alert_events";
    // payload_json must be a blob whose bytes equal the queued payload.
    EXPECT_EQ(m_raw.text(stored), "evt-1|rule:r1|run-7|rule:r1|실험 실패|llama-7b 실패|blob|" + text(item.payload));
    EXPECT_EQ(m_raw.real("SELECT created_at FROM alert_events"), kEdited);

    drainOutbox();
    CloudAlertEvent again = fired;
    again.title = "changed";
    EXPECT_FALSE(m_db.commitRuleAlert(again, second));
    EXPECT_EQ(m_db.loadRuleEvaluationState("rule:r1"), second);
    EXPECT_EQ(m_raw.text("SELECT title FROM alert_events"), "실험 실패");
    EXPECT_TRUE(outbox().empty());
}

PersistedRuleEvaluationState armed(const std::string& key) {
    return {key, std::nullopt, true, 0, std::nullopt};
}

// scope_id is the run id if there is one, else the server's upper-case id, else the event's
// "rule:r1" field.
TEST_F(AlertRuleStore, anEventIsScopedToItsRunElseItsServerElseItsKey) {
    m_db.commitRuleAlert(event("run", kServerA, "run-7"), armed("k1"));
    m_db.commitRuleAlert(event("server", kServerA, std::nullopt), armed("k2"));
    m_db.commitRuleAlert(event("neither", std::nullopt, std::nullopt), armed("k3"));
    EXPECT_EQ(m_raw.column("SELECT event_id || '=' || scope_id FROM alert_events ORDER BY event_id"),
              (std::vector<std::string>{"neither=rule:r1", "run=run-7", "server=" + kA}));
}

// The trigger makes every insert into alert_state abort. The commit then throws SQLiteError and
// leaves no event row and no outbox item, so state, event and queue entry are written together or
// not at all.
TEST_F(AlertRuleStore, anAlertWhoseStateCannotBeStoredIsNotRecordedEither) {
    m_raw.exec("CREATE TRIGGER refuse BEFORE INSERT ON alert_state BEGIN SELECT RAISE(ABORT, 'full'); END");
    EXPECT_THROW(m_db.commitRuleAlert(event("evt-1", kServerA, std::nullopt), armed("rule:r1")), SQLiteError);
    EXPECT_EQ(m_raw.count("alert_events") + m_raw.count("sync_outbox"), 0);
}

} // namespace
} // namespace halvorin
