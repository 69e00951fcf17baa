/*
 * Stores alert rules and per-rule evaluation state through the database queue, and keeps a cached,
 * shared AlertRuleSet built from every stored rule that decodes. Each change to rules (save,
 * delete, cloud merge, seeding) runs in one write unit and then calls refreshAlertRuleSet. That
 * call rereads the rules and publishes the result unless a later read has already published one.
 * If the reread throws, the cache is dropped, so the next alertRuleSet call reads again. Local
 * changes also go to the sync outbox, while cloud copies replace stored rules only when their
 * updatedAt is later.
 */
#include "storage/TelemetryDatabase.h"

#include "core/CloudRecordFields.h"
#include "core/Json.h"
#include "storage/AlertEventRows.h"
#include "storage/AlertRuleRows.h"
#include "storage/Outbox.h"

#include <algorithm>

namespace halvorin {

namespace {

// On conflict the update list omits idle_since, so a new row gets NULL there and an existing row
// keeps its stored value.
void upsertRuleEvaluationState(sql::Connection& db, const PersistedRuleEvaluationState& state) {
    db.execute(R"(INSERT INTO alert_state (
    key, last_sent_at, idle_since, armed, transition_version, last_value
) VALUES (?, ?, NULL, ?, ?, ?)
ON CONFLICT(key) DO UPDATE SET
    last_sent_at = excluded.last_sent_at,
    armed = excluded.armed,
    transition_version = excluded.transition_version,
    last_value = excluded.last_value)",
               {state.key, state.lastSentAt, state.isArmed, state.transitionVersion, state.lastValue});
}

// Whether the stored copy of the rule is older than `incoming`, or missing. A stored time that does not read as a
// number (a file changed by hand) counts as missing.
bool isNewerThanStored(sql::Connection& db, const ExperimentAlertRule& incoming) {
    std::optional<double> stored;
    db.forEachRow("SELECT updated_at FROM alert_rules WHERE id = ?", {incoming.id}, [&](const sql::Row& row) {
        try {
            stored = row.optionalReal("updated_at");
        } catch (const sql::RowDecodingError&) {
            // Counts as missing: the cloud copy replaces the unreadable row.
        }
    });
    // Equal times keep the stored copy: stored 100 against incoming 100 gives false, and incoming
    // 101 gives true.
    return !stored || *stored < incoming.updatedAt.secondsSince1970;
}

// Every stored rule that decodes, tombstones included, newest first. Counts the rows it decodes in `decoded`.
std::vector<ExperimentAlertRule> storedRules(sql::Connection& db, std::atomic<std::uint64_t>& decoded) {
    std::vector<ExperimentAlertRule> rules;
    db.forEachRow("SELECT configuration_json FROM alert_rules ORDER BY updated_at DESC", {}, [&](const sql::Row& row) {
        // The counter goes up for every row visited, before ruleFromColumn is tried, so rows that
        // fail to decode are counted too.
        decoded.fetch_add(1, std::memory_order_relaxed);
        if (auto rule = alertrules::ruleFromColumn(row, "configuration_json")) {
            rules.push_back(std::move(*rule));
        }
    });
    return rules;
}

} // namespace

// Its destructor runs refreshAlertRuleSet, which is noexcept, so the cached set is reread even
// when the guarded write throws.
class TelemetryDatabase::AlertRuleSetRefresh {
public:
    explicit AlertRuleSetRefresh(TelemetryDatabase& database)
        : m_database(database) {}
    ~AlertRuleSetRefresh() { m_database.refreshAlertRuleSet(); }
    AlertRuleSetRefresh(const AlertRuleSetRefresh&) = delete;
    AlertRuleSetRefresh& operator=(const AlertRuleSetRefresh&) = delete;

private:
    TelemetryDatabase& m_database;
};

std::shared_ptr<const AlertRuleSet> TelemetryDatabase::readAlertRuleSet() {
    std::uint64_t read = 0;
    std::vector<ExperimentAlertRule> rules = queue().read([&](sql::Connection& db) {
        // The number is taken inside the read unit, so the numbers follow the order in which reads
        // see the database.
        read = ++m_ruleSetReads;
        return storedRules(db, m_ruleRowsDecoded);
    });
    auto set = std::make_shared<const AlertRuleSet>(std::move(rules));
    const std::lock_guard lock(m_ruleSetMutex);
    // Only a read newer than the last published one replaces the cache. For example, read 3
    // finishing after read 4 has published returns its own set but leaves read 4's set cached.
    if (read > m_ruleSetPublished) {
        m_ruleSetPublished = read;
        m_ruleSet = set;
    }
    return set;
}

void TelemetryDatabase::refreshAlertRuleSet() noexcept {
    try {
        readAlertRuleSet();
    } catch (...) {
        // ++m_ruleSetReads is above every read number handed out so far, so a read that began
        // before the failure cannot publish its older set afterwards.
        const std::lock_guard lock(m_ruleSetMutex);
        m_ruleSet.reset();
        m_ruleSetPublished = std::max(m_ruleSetPublished, ++m_ruleSetReads);
    }
}

// An empty cache is filled outside the lock, so two callers that find it empty at once may both
// read the database.
std::shared_ptr<const AlertRuleSet> TelemetryDatabase::alertRuleSet() {
    {
        const std::lock_guard lock(m_ruleSetMutex);
        if (m_ruleSet) {
            return m_ruleSet;
        }
    }
    return readAlertRuleSet();
}

std::vector<ExperimentAlertRule> TelemetryDatabase::loadAlertRulesIncludingDeleted() {
    return queue().read([this](sql::Connection& db) { return storedRules(db, m_ruleRowsDecoded); });
}

std::vector<ExperimentAlertRule> TelemetryDatabase::loadAlertRules() {
    std::vector<ExperimentAlertRule> rules = loadAlertRulesIncludingDeleted();
    // Tombstones are kept in storage and dropped only here, after loading.
    std::erase_if(rules, [](const ExperimentAlertRule& rule) { return rule.isDeleted; });
    return rules;
}

void TelemetryDatabase::saveAlertRule(const ExperimentAlertRule& rule) {
    // The row and its outbox entry are written in one unit, so both are committed or neither is;
    // the refresh follows the commit.
    queue().write([&](sql::Connection& db) {
        alertrules::upsert(db, rule);
        alertrules::queueSave(db, rule);
    });
    refreshAlertRuleSet();
}

void TelemetryDatabase::deleteAlertRule(const std::string& id, Date at) {
    // A tombstone replaces the row instead of removing it, so the deletion reaches the cloud as a
    // save. An unknown or undecodable id writes nothing, but the refresh still runs.
    queue().write([&](sql::Connection& db) {
        std::optional<ExperimentAlertRule> rule;
        db.forEachRow("SELECT configuration_json FROM alert_rules WHERE id = ?", {id},
                      [&](const sql::Row& row) { rule = alertrules::ruleFromColumn(row, "configuration_json"); });
        if (!rule) {
            return;
        }
        rule->isDeleted = true;
        rule->isEnabled = false;
        rule->updatedAt = at;
        alertrules::upsert(db, *rule);
        alertrules::queueSave(db, *rule);
    });
    refreshAlertRuleSet();
}

void TelemetryDatabase::mergeCloudAlertRules(const std::vector<ExperimentAlertRule>& rules) {
    // Declared before the write, so the rule set is reread even when the merge throws partway.
    const AlertRuleSetRefresh refreshAfterMerge(*this);
    queue().write([&](sql::Connection& db) {
        for (const ExperimentAlertRule& rule : rules) {
            if (!isNewerThanStored(db, rule)) {
                continue;
            }
            // Rule by rule: one that cannot be stored is left out and the others are still taken.
            db.execute("SAVEPOINT cloud_rule");
            // Only JsonError is caught here; any other exception leaves the write unit with the
            // savepoint still open.
            try {
                alertrules::upsert(db, rule);
                // A local edit still waiting to be sent is older than the copy just taken; sent later, it would
                // overwrite the newer cloud copy with the older one.
                db.execute(
                    "DELETE FROM sync_outbox WHERE deduplication_key = ? AND operation = 'save' AND created_at < ?",
                    {rule.recordName(), rule.updatedAt});
            } catch (const JsonError&) {
                // A value that the stored JSON cannot hold, such as a threshold that is not a number.
                db.execute("ROLLBACK TO cloud_rule");
            }
            // ROLLBACK TO leaves the savepoint open, so RELEASE is needed on both paths.
            db.execute("RELEASE cloud_rule");
        }
    });
}

void TelemetryDatabase::seedInfrastructureAlertRules(const std::vector<ServerConfiguration>& servers) {
    sql::DatabaseQueue& database = queue();
    // One wall-clock time is taken for every rule seeded in this call.
    const Date seededAt = Date::fromSecondsSince1970(m_clock.wallSeconds());
    bool seeded = false;
    database.write([&](sql::Connection& db) {
        for (const ServerConfiguration& server : servers) {
            for (const ExperimentAlertRule& rule : alertrules::infrastructureRules(server, seededAt)) {
                // Any rule of the server's own of this kind, whatever its id or state, stands in for the seed; so
                // a seeded rule that the user deleted stays deleted.
                if (db.scalarInt64("SELECT EXISTS(SELECT 1 FROM alert_rules WHERE scope_id = ? AND kind = ?)",
                                   {server.id, rawValue(rule.kind)}) == 1) {
                    continue;
                }
                alertrules::upsert(db, rule);
                alertrules::queueSave(db, rule);
                seeded = true;
            }
        }
    });
    // When no rule was inserted, the rule set is not reread.
    if (seeded) {
        refreshAlertRuleSet();
    }
}

namespace {

std::optional<PersistedRuleEvaluationState> ruleEvaluationState(sql::Connection& db, const std::string& key) {
    std::optional<PersistedRuleEvaluationState> state;
    db.forEachRow("SELECT key, last_sent_at, armed, transition_version, last_value FROM alert_state WHERE key = ?",
                  {key}, [&](const sql::Row& row) {
                      try {
                          state = PersistedRuleEvaluationState{row.text("key"), row.optionalDate("last_sent_at"),
                                                               row.boolean("armed"), row.int64("transition_version"),
                                                               row.optionalReal("last_value")};
                      } catch (const sql::RowDecodingError&) {
                          // A row changed by hand that does not read counts as no state: the rule starts armed.
                      }
                  });
    return state;
}

} // namespace

std::optional<PersistedRuleEvaluationState> TelemetryDatabase::loadRuleEvaluationState(const std::string& key) {
    return queue().read([&](sql::Connection& db) { return ruleEvaluationState(db, key); });
}

std::unordered_map<std::string, PersistedRuleEvaluationState>
TelemetryDatabase::loadRuleEvaluationStates(const std::vector<std::string>& keys) {
    // Keys with no row, or with a row that does not read, are absent from the map; a duplicate key
    // gives a single entry.
    return queue().read([&](sql::Connection& db) {
        std::unordered_map<std::string, PersistedRuleEvaluationState> states;
        for (const std::string& key : keys) {
            if (std::optional<PersistedRuleEvaluationState> state = ruleEvaluationState(db, key)) {
                states.insert_or_assign(key, std::move(*state));
            }
        }
        return states;
    });
}

void TelemetryDatabase::saveRuleEvaluationState(const PersistedRuleEvaluationState& state) {
    queue().write([&](sql::Connection& db) { upsertRuleEvaluationState(db, state); });
}

bool TelemetryDatabase::commitRuleAlert(const CloudAlertEvent& event, const PersistedRuleEvaluationState& state) {
    sql::DatabaseQueue& database = queue();
    // The event is prepared before the write unit, so a failure in preparation writes nothing.
    const alertevents::PreparedEvent prepared = alertevents::prepare(event);
    return database.write([&](sql::Connection& db) {
        const bool inserted = alertevents::insert(db, event, prepared, event.key);
        // The state is stored whether or not the event was new, but only a newly inserted event is
        // queued for the cloud; the return value tells the caller which case happened.
        upsertRuleEvaluationState(db, state);
        if (inserted) {
            alertevents::queueSave(db, event, prepared);
        }
        return inserted;
    });
}

} // namespace halvorin
