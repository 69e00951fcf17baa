/*
 * Exception-free helpers for rule evaluation state: building a fresh or re-armed state, testing
 * the cool-down, and committing a firing. A firing stores the event and its disarmed next-version
 * state together in one commitRuleAlert call. The file also formats numbers for alert text.
 */
#include "alerts/RuleStateSteps.h"

#include "core/Numbers.h"

#include <unicode/numberformatter.h>

#include <limits>

namespace halvorin {

PersistedRuleEvaluationState freshRuleState(const std::string& key) {
    return PersistedRuleEvaluationState{key, std::nullopt, true, 0, std::nullopt};
}

bool saveRuleStateQuietly(AlertRulePersistence& store, const PersistedRuleEvaluationState& state) {
    try {
        store.saveRuleEvaluationState(state);
        return true;
    } catch (...) {
        return false;
    }
}

PersistedRuleEvaluationState rearmed(const PersistedRuleEvaluationState& state, std::optional<double> lastValue) {
    PersistedRuleEvaluationState result = state;
    result.isArmed = true;
    result.lastValue = lastValue;
    return result;
}

bool isCoolingDown(const PersistedRuleEvaluationState& state, Date at, double cooldownSeconds) {
    // A state with no previous send is never cooling down. For example, a send at 100 s checked at
    // 130 s against a 60 s cool-down gives 30 < 60, so it is cooling down.
    return state.lastSentAt && at.secondsSince(*state.lastSentAt) < cooldownSeconds;
}

std::int64_t nextVersion(std::int64_t version) {
    return version == std::numeric_limits<std::int64_t>::max() ? version : version + 1;
}

PersistedRuleEvaluationState firedState(const PersistedRuleEvaluationState& state, const RuleFiring& firing) {
    return PersistedRuleEvaluationState{state.key, firing.at, false, nextVersion(state.transitionVersion),
                                        firing.lastValue};
}

std::optional<CloudAlertEvent> commitFiring(AlertRulePersistence& store, const PersistedRuleEvaluationState& state,
                                            const RuleFiring& firing) {
    const PersistedRuleEvaluationState fired = firedState(state, firing);
    // The id carries the new version: root "r1" at version 3 gives "r1-4". Each firing of a key
    // gets its own id, and a repeated commit of the same firing is refused as a duplicate.
    const CloudAlertEvent event{firing.eventIDRoot + "-" + std::to_string(fired.transitionVersion),
                                state.key,
                                firing.title,
                                firing.body,
                                firing.at,
                                firing.serverID,
                                firing.runID};
    try {
        if (store.commitRuleAlert(event, fired)) {
            return event;
        }
    } catch (...) {
        // Nothing was stored; a later evaluation may fire again with the same event id.
    }
    return std::nullopt;
}

std::string wholeNumberText(double value) {
    return std::to_string(saturatingInt64(value));
}

std::string formattedNumber(double value) {
    // The screens are Korean; a fixed locale keeps the text independent of the process locale.
    static const icu::number::LocalizedNumberFormatter formatter =
        icu::number::NumberFormatter::withLocale(icu::Locale("ko", "KR"));
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString text = formatter.formatDouble(value, status).toString(status);
    if (U_FAILURE(status)) {
        // The fallback text has six fixed decimals and no grouping; for example, 1250.5 gives
        // "1250.500000".
        return std::to_string(value);
    }
    std::string utf8;
    text.toUTF8String(utf8);
    return utf8;
}

} // namespace halvorin
