#pragma once

#include "core/AlertModels.h"
#include "platform/Clock.h"

#include <optional>

namespace halvorin {

// A rule as the add menus make it: enabled, for every server and run, with the kind's defaults, stamped now.
ExperimentAlertRule newAlertRule(ExperimentAlertRuleKind kind, const Clock& clock);

// Whole minutes of a stored number of seconds, truncated toward zero; a value that is not finite reads 0 and one
// beyond the integer range reads the nearest integer.
int minutesFromSeconds(double seconds);
double secondsFromMinutes(int minutes);

// The stepper ranges, in minutes, and their increment.
inline constexpr int kDurationMinutesMinimum = 1;
inline constexpr int kCooldownMinutesMinimum = 0;
inline constexpr int kRuleMinutesMaximum = 1440;
inline constexpr int kRuleMinutesIncrement = 5;

// Which rows the editor of a kind shows.
struct AlertRuleEditorRows {
    bool run = false;
    bool metric = false;
    bool threshold = false;
    const char* thresholdLabel = nullptr; // with the unit, for the threshold row
    const char* thresholdUnit = nullptr;
    const char* durationLabel = nullptr; // none: no duration stepper
};
AlertRuleEditorRows alertRuleEditorRows(ExperimentAlertRuleKind kind);

// A rule row's own copy of the rule it has just saved. It stands in for the published rule until the published
// list holds that rule stamped at least as late as the edit, so that a reload of an older save never shows an
// older value over a newer edit.
struct PendingAlertRule {
    ExperimentAlertRule rule; // updatedAt: when the user made the edit
};
// Whether the published rule has caught up with the pending copy.
bool publishedRuleSupersedes(const ExperimentAlertRule& published, const PendingAlertRule& pending);

} // namespace halvorin
