/*
 * Derives what a metric event changes on a run: the clamped progress and remaining time, whether
 * the change is worth syncing, and the metrics both as JSON text and as a capped point of synced
 * history. The functions are independent; only changedVisibly uses wholePercent.
 */
#include "storage/RunSummaryBuilder.h"

#include "core/Json.h"

#include <algorithm>
#include <cmath>

namespace halvorin::runs {

namespace {

// Floors to whole percents: 0.456 gives 45, so changes within one percent compare equal.
double wholePercent(double progress) {
    return std::floor(progress * 100);
}

} // namespace

ProgressEstimate estimateProgress(std::optional<double> reportedProgress, Date startedAt, Date eventTime) {
    if (!reportedProgress) {
        return {};
    }
    // Out-of-range reports are clamped first: 1.3 becomes 1, which then reports 0 seconds left.
    const double progress = std::clamp(*reportedProgress, 0.0, 1.0);
    if (progress == 1) {
        return {progress, 0.0};
    }
    const double elapsed = eventTime.secondsSince(startedAt);
    // Written as !(elapsed > 0) so that a NaN elapsed time also means unknown.
    if (progress == 0 || !(elapsed > 0)) {
        return {progress, std::nullopt};
    }
    // Example: 0.25 done after 300 seconds gives 300 * 0.75 / 0.25 = 900 seconds left.
    const double eta = elapsed * (1 - progress) / progress;
    return {progress, std::isfinite(eta) ? std::optional(eta) : std::nullopt};
}

bool changedVisibly(const std::optional<ExperimentRunSummary>& before, const ExperimentRunSummary& after) {
    if (!before || before->status != after.status) {
        return true;
    }
    if (before->progress.has_value() != after.progress.has_value()) {
        return true;
    }
    // By this point both sides have progress or neither does. Going from 0.449 to 0.451 crosses
    // from 44 to 45 and counts; going from 0.451 to 0.459 does not.
    return before->progress && wholePercent(*before->progress) != wholePercent(*after.progress);
}

std::optional<std::map<std::string, double>> decodeMetrics(std::string_view text) {
    try {
        const Json value = parseJson(text);
        std::map<std::string, double> metrics;
        for (const auto& [name, number] : json::requireObject(value, "metrics").items()) {
            metrics.emplace(name, json::asDouble(number, name));
        }
        return metrics;
    } catch (const JsonError&) {
        return std::nullopt;
    }
}

std::string encodeMetrics(const std::map<std::string, double>& metrics) {
    Json object = Json::object();
    for (const auto& [name, value] : metrics) {
        object[name] = value;
    }
    return dumpJson(object);
}

std::optional<CloudRunMetricPoint> metricPoint(Date recordedAt, std::optional<std::int64_t> step,
                                               const std::map<std::string, double>& metrics) {
    if (metrics.empty()) {
        return std::nullopt;
    }
    CloudRunMetricPoint point{recordedAt, step, {}};
    // std::map orders UTF-8 names by byte, which is code-point order.
    for (const auto& entry : metrics) {
        // Stops at the limit, so the names kept are the first ones in map order.
        if (point.metrics.size() == CloudRunSummary::kMetricLimit) {
            break;
        }
        point.metrics.insert(entry);
    }
    return point;
}

} // namespace halvorin::runs
