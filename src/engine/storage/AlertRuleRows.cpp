/*
 * Maps alert rules to and from storage. upsert writes a rule's JSON form into alert_rules along
 * with columns derived from it for querying, and ruleFromColumn reads that JSON back. queueSave
 * puts the rule's cloud record fields into the outbox under its record name. infrastructureRules
 * builds the fixed per-server rules from a server's own settings. Every function works on a
 * Connection the caller already holds, so its writes join the caller's transaction.
 */
#include "storage/AlertRuleRows.h"

#include "core/CloudRecordFields.h"
#include "core/Json.h"
#include "storage/Outbox.h"

#include <cstdint>
#include <limits>
#include <string>

namespace halvorin::alertrules {

namespace {

// A run id takes precedence: a rule carrying both a run and a server is scoped to the run, and a
// rule carrying neither binds NULL as scope_id.
std::optional<std::string> scopeID(const ExperimentAlertRule& rule) {
    if (rule.runID) {
        return rule.runID;
    }
    if (rule.serverID) {
        return rule.serverID->uuidString();
    }
    return std::nullopt;
}

// BLOB comes first because upsert stores the JSON as bytes. A NULL, INTEGER or REAL value, or a
// missing column, fails both readers and gives none.
std::optional<std::string> columnText(const sql::Row& row, const char* column) {
    try {
        const std::vector<std::uint8_t> bytes = row.blob(column);
        return std::string(bytes.begin(), bytes.end());
    } catch (const sql::RowDecodingError&) {
        // Not a BLOB: JSON put in as TEXT by hand still reads.
    }
    try {
        return row.text(column);
    } catch (const sql::RowDecodingError&) {
        return std::nullopt;
    }
}

// Multiplying by 60 could overflow int64, so minutes beyond ±153722867280912930 clamp to the int64
// limits; 45 minutes gives 2700.0 seconds.
double idleSeconds(std::int64_t idleMinutes) {
    constexpr std::int64_t kMaxMinutes = std::numeric_limits<std::int64_t>::max() / 60;
    constexpr std::int64_t kMinMinutes = std::numeric_limits<std::int64_t>::min() / 60;
    if (idleMinutes > kMaxMinutes) {
        return static_cast<double>(std::numeric_limits<std::int64_t>::max());
    }
    if (idleMinutes < kMinMinutes) {
        return static_cast<double>(std::numeric_limits<std::int64_t>::min());
    }
    return static_cast<double>(idleMinutes * 60);
}

} // namespace

// A deleted rule is written with is_enabled false even when its own flag is true, so queries on
// that column never see a tombstone as active. On a repeated id, every column but id is replaced.
void upsert(sql::Connection& db, const ExperimentAlertRule& rule) {
    // Byte form, so the column is stored as a BLOB rather than TEXT.
    const std::vector<std::uint8_t> configuration = outbox::payloadBytes(dumpJson(toJson(rule)));
    db.execute(R"(INSERT INTO alert_rules (
    id, scope_type, scope_id, kind, is_enabled, configuration_json, updated_at
) VALUES (?, ?, ?, ?, ?, ?, ?)
ON CONFLICT(id) DO UPDATE SET
    scope_type = excluded.scope_type,
    scope_id = excluded.scope_id,
    kind = excluded.kind,
    is_enabled = excluded.is_enabled,
    configuration_json = excluded.configuration_json,
    updated_at = excluded.updated_at)",
               {rule.id, isExperimentRule(rule.kind) ? "experiment" : "infrastructure", scopeID(rule),
                rawValue(rule.kind), rule.isEnabled && !rule.isDeleted, configuration, rule.updatedAt});
}

// The record name is both the record id and the deduplication key, which is how a second save of
// the same rule replaces a pending first one.
void queueSave(sql::Connection& db, const ExperimentAlertRule& rule) {
    const std::vector<std::uint8_t> payload = outbox::payloadBytes(encodeCloudRecordFields(rule.recordFields()));
    const std::string recordName = rule.recordName();
    outbox::upsert(db, {.recordType = ExperimentAlertRule::kRecordType,
                        .recordID = recordName,
                        .operation = outbox::kSave,
                        .payload = payload,
                        .deduplicationKey = recordName,
                        .createdAt = rule.updatedAt,
                        .nextAttemptAt = std::nullopt});
}

// Only JsonError is caught, so a malformed or undecodable column gives none and the caller can
// skip that row.
std::optional<ExperimentAlertRule> ruleFromColumn(const sql::Row& row, const char* column) {
    const std::optional<std::string> text = columnText(row, column);
    if (!text) {
        return std::nullopt;
    }
    try {
        return experimentAlertRuleFromJson(parseJson(*text));
    } catch (const JsonError&) {
        return std::nullopt;
    }
}

// Each rule has a server and no run, so it is stored under that server's scope. Its id depends
// only on the server and the kind, so rebuilding and upserting overwrites the same five rows.
// Durations and cooldowns are in seconds: 900 is 15 minutes and 21600 is 6 hours. The
// disconnection and recovery rules are always enabled, and recovery has no cooldown.
std::array<ExperimentAlertRule, 5> infrastructureRules(const ServerConfiguration& server, Date updatedAt) {
    const std::string prefix = "infrastructure-" + server.id.lowercaseString();
    const ServerAlertConfiguration& alerts = server.alerts;
    const auto rule = [&](const char* suffix, ExperimentAlertRuleKind kind, bool isEnabled,
                          std::optional<double> threshold, double durationSeconds, double cooldownSeconds) {
        return ExperimentAlertRule{.id = prefix + suffix,
                                   .kind = kind,
                                   .isEnabled = isEnabled,
                                   .serverID = server.id,
                                   .runID = std::nullopt,
                                   .metricName = std::nullopt,
                                   .threshold = threshold,
                                   .durationSeconds = durationSeconds,
                                   .cooldownSeconds = cooldownSeconds,
                                   .updatedAt = updatedAt,
                                   .isDeleted = false};
    };
    using Kind = ExperimentAlertRuleKind;
    return {
        rule("-temperature", Kind::temperatureAbove, alerts.temperatureEnabled, alerts.temperatureThreshold, 900, 600),
        rule("-vram", Kind::vramAbove, alerts.memoryEnabled, alerts.memoryThresholdPercent, 900, 600),
        rule("-idle", Kind::serverIdle, alerts.idleEnabled, std::nullopt, idleSeconds(alerts.idleMinutes), 21600),
        rule("-disconnected", Kind::serverDisconnected, true, std::nullopt, 900, 900),
        rule("-recovered", Kind::serverRecovered, true, std::nullopt, 900, 0),
    };
}

} // namespace halvorin::alertrules
