/*
 * Helpers for the alert-rule editor. newAlertRule makes new rules with per-kind defaults, and two
 * functions convert between stored seconds and the minutes the steppers show. alertRuleEditorRows
 * is the table of which editor rows each kind shows, and publishedRuleSupersedes is the test that
 * retires a pending local copy.
 */
#include "views/settings/AlertRuleEditing.h"

#include <cmath>
#include <limits>

namespace halvorin {

// Every rule starts with a 900 s duration and a 600 s cooldown, which the switch then overrides
// per kind. For example, serverIdle gets 1800 s and 21600 s, and serverRecovered gets no cooldown.
// The 82 for temperatureAbove equals the menu bar's kDefaultTemperatureThreshold.
ExperimentAlertRule newAlertRule(ExperimentAlertRuleKind kind, const Clock& clock) {
    ExperimentAlertRule rule;
    rule.id = UUID::random().uuidString();
    rule.kind = kind;
    rule.isEnabled = true;
    rule.updatedAt = Date{clock.wallSeconds()};
    rule.isDeleted = false;
    rule.durationSeconds = 900;
    rule.cooldownSeconds = 600;
    switch (kind) {
    case ExperimentAlertRuleKind::metricAbove:
    case ExperimentAlertRuleKind::metricBelow:
        rule.metricName = "loss";
        rule.threshold = 0.1;
        break;
    case ExperimentAlertRuleKind::etaWithin:
        rule.durationSeconds = 600;
        break;
    case ExperimentAlertRuleKind::temperatureAbove:
        rule.threshold = 82;
        break;
    case ExperimentAlertRuleKind::vramAbove:
        rule.threshold = 95;
        break;
    case ExperimentAlertRuleKind::serverIdle:
        rule.durationSeconds = 1800;
        rule.cooldownSeconds = 21600;
        break;
    case ExperimentAlertRuleKind::serverRecovered:
        rule.cooldownSeconds = 0;
        break;
    case ExperimentAlertRuleKind::succeeded:
    case ExperimentAlertRuleKind::failed:
    case ExperimentAlertRuleKind::stalled:
    case ExperimentAlertRuleKind::serverDisconnected:
        break;
    }
    return rule;
}

// For example, 899 s truncates to 14 and -90 s to -1. Values beyond the int range are clamped
// before the cast, so the conversion never goes out of range.
int minutesFromSeconds(double seconds) {
    if (!std::isfinite(seconds)) {
        return 0;
    }
    const double minutes = std::trunc(seconds / 60);
    if (minutes >= double(std::numeric_limits<int>::max())) {
        return std::numeric_limits<int>::max();
    }
    if (minutes <= double(std::numeric_limits<int>::min())) {
        return std::numeric_limits<int>::min();
    }
    return int(minutes);
}

double secondsFromMinutes(int minutes) {
    return double(minutes) * 60;
}

// The switch sets only the rows a kind needs; every other field keeps its false or null default.
AlertRuleEditorRows alertRuleEditorRows(ExperimentAlertRuleKind kind) {
    AlertRuleEditorRows rows;
    // The run row depends only on isExperimentRule, independently of the switch below.
    rows.run = isExperimentRule(kind);
    switch (kind) {
    case ExperimentAlertRuleKind::metricAbove:
    case ExperimentAlertRuleKind::metricBelow:
        rows.metric = true;
        break;
    case ExperimentAlertRuleKind::temperatureAbove:
        rows.threshold = true;
        rows.thresholdLabel = "경고 기준";
        rows.thresholdUnit = "°C";
        break;
    case ExperimentAlertRuleKind::vramAbove:
        rows.threshold = true;
        rows.thresholdLabel = "사용률 기준";
        rows.thresholdUnit = "%";
        break;
    case ExperimentAlertRuleKind::stalled:
        rows.durationLabel = "갱신 없음";
        break;
    case ExperimentAlertRuleKind::etaWithin:
        rows.durationLabel = "남은 시간";
        break;
    case ExperimentAlertRuleKind::serverIdle:
        rows.durationLabel = "유휴 지속";
        break;
    case ExperimentAlertRuleKind::succeeded:
    case ExperimentAlertRuleKind::failed:
    case ExperimentAlertRuleKind::serverDisconnected:
    case ExperimentAlertRuleKind::serverRecovered:
        break;
    }
    return rows;
}

bool publishedRuleSupersedes(const ExperimentAlertRule& published, const PendingAlertRule& pending) {
    // Equal stamps count as caught up, so the pending copy is dropped as soon as the published
    // rule carries the same edit time.
    return published.updatedAt >= pending.rule.updatedAt;
}

} // namespace halvorin
