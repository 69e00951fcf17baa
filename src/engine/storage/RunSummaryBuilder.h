#pragma once

#include "core/Date.h"
#include "core/ExperimentRunSummary.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace halvorin::runs {

// What one metric event sets on its run.
struct ProgressEstimate {
    std::optional<double> progress;   // the reported fraction clamped into [0, 1]; none when none was reported
    std::optional<double> etaSeconds; // seconds left; none when unknown

    friend bool operator==(const ProgressEstimate&, const ProgressEstimate&) = default;
};

// The elapsed time since the run's start, scaled by the remaining fraction over the completed one. Complete means
// 0 seconds left. No progress, zero progress, no elapsed time (a run first seen through this very event) and an
// estimate that is not finite (a vanishing progress) all mean unknown: an infinite estimate could not be synced.
ProgressEstimate estimateProgress(std::optional<double> reportedProgress, Date startedAt, Date eventTime);

// Whether the run's synced record is worth sending again: it is new, its status changed, it gained or lost its
// progress, or its progress moved into another whole percent. Metrics, step, times and texts alone do not count.
bool changedVisibly(const std::optional<ExperimentRunSummary>& before, const ExperimentRunSummary& after);

// A JSON object of numbers; none when the text is not one (another JSON value, a non-number member, no JSON).
std::optional<std::map<std::string, double>> decodeMetrics(std::string_view json);
// Throws JsonError for a value that is not finite.
std::string encodeMetrics(const std::map<std::string, double>& metrics);

// A point of the synced metric history: the row's first metrics by name in code-point order, at most
// CloudRunSummary::kMetricLimit of them; none when the row has no metric.
std::optional<CloudRunMetricPoint> metricPoint(Date recordedAt, std::optional<std::int64_t> step,
                                               const std::map<std::string, double>& metrics);

} // namespace halvorin::runs
