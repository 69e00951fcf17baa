#pragma once

#include "core/CloudMetricRecords.h"
#include "core/Date.h"
#include "storage/StorageInterfaces.h"
#include "storage/StorageRecords.h"

#include <cstdint>
#include <optional>
#include <string>

namespace halvorin {

// Steps that the experiment engine and the infrastructure evaluator share. None of them throws: a storage failure
// reads as no state, and a failed write is dropped.

// The state of a key that has none stored: armed, version 0, no last send, no value.
PersistedRuleEvaluationState freshRuleState(const std::string& key);
// Stores the state; returns false when the write failed.
bool saveRuleStateQuietly(AlertRulePersistence& store, const PersistedRuleEvaluationState& state);
// The same state, armed again, with `lastValue` as its value.
PersistedRuleEvaluationState rearmed(const PersistedRuleEvaluationState& state, std::optional<double> lastValue);

// Whether a firing at `at` would come before `cooldownSeconds` have passed since the state's last send.
bool isCoolingDown(const PersistedRuleEvaluationState& state, Date at, double cooldownSeconds);
// The version after one more firing; stays at the largest value instead of overflowing.
std::int64_t nextVersion(std::int64_t version);

// One firing of a key from its stored state.
struct RuleFiring {
    std::string eventIDRoot; // the event id is root + "-" + new version
    std::string title;
    std::string body;
    Date at; // createdAt of the event and lastSentAt of the fired state
    std::optional<UUID> serverID;
    std::optional<std::string> runID;
    std::optional<double> lastValue;
};

// The disarmed state of the next version that a firing from `state` stores.
PersistedRuleEvaluationState firedState(const PersistedRuleEvaluationState& state, const RuleFiring& firing);
// Commits the event with the disarmed state of the next version. Returns the event when the commit inserted it;
// none when its id was stored already or the commit failed. The caller has checked that the state is armed and out
// of its cool-down.
std::optional<CloudAlertEvent> commitFiring(AlertRulePersistence& store, const PersistedRuleEvaluationState& state,
                                            const RuleFiring& firing);

// Decimal text of a value with its fraction dropped (toward zero), saturated at the 64-bit bounds; NaN gives "0".
std::string wholeNumberText(double value);
// A number as the user's screens write it: grouped thousands, up to six fraction digits ("0.9", "1,250.5").
std::string formattedNumber(double value);

} // namespace halvorin
