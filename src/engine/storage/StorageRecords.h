#pragma once

#include "core/Date.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halvorin {

// One row of the sync outbox: a pending cloud write. Times are exactly the doubles stored in the row, so an item
// read back can be handed to the completion and failure marks, which compare them with "=".
struct SyncOutboxItem {
    std::int64_t id = 0;
    std::string recordType;
    std::string recordID;
    std::string operation;             // "save" or "delete"
    std::vector<std::uint8_t> payload; // JSON of the record's field map
    Date createdAt;
    std::int64_t attemptCount = 0;
    Date nextAttemptAt;

    friend bool operator==(const SyncOutboxItem&, const SyncOutboxItem&) = default;
};

// The stored cool-down and idle state of one alert key of the infrastructure alert evaluator.
struct PersistedAlertState {
    std::string key;
    std::optional<Date> lastSentAt;
    std::optional<Date> idleSince;

    friend bool operator==(const PersistedAlertState&, const PersistedAlertState&) = default;
};

// The stored evaluation state of one rule key.
struct PersistedRuleEvaluationState {
    std::string key;
    std::optional<Date> lastSentAt;
    bool isArmed = true;
    std::int64_t transitionVersion = 0;
    std::optional<double> lastValue;

    friend bool operator==(const PersistedRuleEvaluationState&, const PersistedRuleEvaluationState&) = default;
};

} // namespace halvorin
