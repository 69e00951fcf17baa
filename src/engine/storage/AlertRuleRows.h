#pragma once

#include "core/AlertModels.h"
#include "core/Date.h"
#include "core/Model.h"
#include "storage/DatabaseAccess.h"

#include <array>
#include <optional>

namespace halvorin::alertrules {

// Writes the rule's `alert_rules` row: its JSON form as configuration_json, and the query columns derived from it
// (scope, kind, enabled unless deleted, update time). Throws JsonError for a rule with a number that is not finite.
void upsert(sql::Connection& db, const ExperimentAlertRule& rule);

// Queues the rule's "AlertRule" save, created and due at its updatedAt. Replaces a pending item of the same rule.
void queueSave(sql::Connection& db, const ExperimentAlertRule& rule);

// The rule held in a configuration_json column (a BLOB, or TEXT in a file changed by hand); none when the column
// holds something else or its JSON does not decode as a rule.
std::optional<ExperimentAlertRule> ruleFromColumn(const sql::Row& row, const char* column);

// The five rules that stand in for a server's own alert settings, in kind order: temperature, VRAM, idle,
// disconnection and recovery. Ids are "infrastructure-" followed by the server's lower-case UUID and the kind.
std::array<ExperimentAlertRule, 5> infrastructureRules(const ServerConfiguration& server, Date updatedAt);

} // namespace halvorin::alertrules
