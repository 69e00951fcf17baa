#pragma once

#include "core/CloudRecordFields.h"
#include "core/Date.h"
#include "core/Hash.h"
#include "core/Json.h"
#include "core/UUID.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvorin {

enum class ExperimentRunStatus { running, succeeded, failed, stalled, ended };

inline constexpr std::array<ExperimentRunStatus, 5> kAllExperimentRunStatuses = {
    ExperimentRunStatus::running, ExperimentRunStatus::succeeded, ExperimentRunStatus::failed,
    ExperimentRunStatus::stalled, ExperimentRunStatus::ended};

// The raw value is the case name.
const char* rawValue(ExperimentRunStatus status);
std::optional<ExperimentRunStatus> experimentRunStatusFromRawValue(std::string_view raw);
Json toJson(ExperimentRunStatus status);
ExperimentRunStatus experimentRunStatusFromJson(const Json& json);

// The state of one experiment run.
struct ExperimentRunSummary {
    std::string runID;
    UUID serverID;
    std::string project;
    std::string name;
    ExperimentRunStatus status = ExperimentRunStatus::running;
    std::optional<double> progress;   // fraction completed; 1 is complete
    std::optional<double> etaSeconds; // estimated seconds left
    Date startedAt;
    std::optional<Date> endedAt;
    Date updatedAt;
    std::optional<Date> lastHeartbeatAt;
    std::optional<std::int64_t> lastStep;
    std::map<std::string, double> metrics; // latest value by metric name
    std::optional<std::string> errorMessage;

    const std::string& id() const { return runID; }

    friend bool operator==(const ExperimentRunSummary&, const ExperimentRunSummary&) = default;
};

// One point of a run's metric history.
struct CloudRunMetricPoint {
    Date recordedAt;
    std::optional<std::int64_t> step;
    std::map<std::string, double> metrics;

    friend bool operator==(const CloudRunMetricPoint&, const CloudRunMetricPoint&) = default;
};

// A run as synced ("Run"). Its heartbeat time and error message stay on this computer.
struct CloudRunSummary {
    static constexpr std::string_view kRecordType = CloudRecordType::kRun;
    static constexpr std::int64_t kSchemaVersion = 2;
    // How many metrics, the first by name in code-point order, a synced run carries.
    static constexpr std::size_t kMetricLimit = 4;

    std::int64_t schemaVersion = kSchemaVersion;
    std::string runID;
    UUID serverID;
    std::string project;
    std::string name;
    ExperimentRunStatus status = ExperimentRunStatus::running;
    std::optional<double> progress;
    std::optional<double> etaSeconds;
    Date startedAt;
    std::optional<Date> endedAt;
    Date updatedAt;
    std::optional<std::int64_t> lastStep;
    std::map<std::string, double> metrics;
    std::optional<std::vector<CloudRunMetricPoint>> metricHistory;

    // The cloud form of a run: version 2, the run's first four metrics by name, and the given history as it is.
    static CloudRunSummary from(const ExperimentRunSummary& run, std::vector<CloudRunMetricPoint> metricHistory);

    const std::string& id() const { return runID; }
    std::string recordName() const { return CloudRecordIdentity::run(runID); }
    // Nine fields always, plus "progress", "etaSeconds", "endedAt" and "lastStep" when present. "summaryJSON" is
    // empty when the summary has a number that is not finite.
    CloudRecordFields recordFields() const;

    friend bool operator==(const CloudRunSummary&, const CloudRunSummary&) = default;
};

// JSON forms ("summaryJSON"): keys are the field names, absent optionals left out, dates in seconds since 2001.
// Reading requires every other key and throws JsonError.
Json toJson(const CloudRunMetricPoint& point);
Json toJson(const CloudRunSummary& summary);
CloudRunMetricPoint cloudRunMetricPointFromJson(const Json& json);
CloudRunSummary cloudRunSummaryFromJson(const Json& json);

} // namespace halvorin

template <> struct std::hash<halvorin::ExperimentRunSummary> {
    std::size_t operator()(const halvorin::ExperimentRunSummary& r) const noexcept {
        return halvorin::hashFields(r.runID, r.serverID, r.project, r.name, r.status, r.progress, r.etaSeconds,
                                    r.startedAt, r.endedAt, r.updatedAt, r.lastHeartbeatAt, r.lastStep, r.metrics,
                                    r.errorMessage);
    }
};

template <> struct std::hash<halvorin::CloudRunMetricPoint> {
    std::size_t operator()(const halvorin::CloudRunMetricPoint& p) const noexcept {
        return halvorin::hashFields(p.recordedAt, p.step, p.metrics);
    }
};

template <> struct std::hash<halvorin::CloudRunSummary> {
    std::size_t operator()(const halvorin::CloudRunSummary& r) const noexcept {
        return halvorin::hashFields(r.schemaVersion, r.runID, r.serverID, r.project, r.name, r.status, r.progress,
                                    r.etaSeconds, r.startedAt, r.endedAt, r.updatedAt, r.lastStep, r.metrics,
                                    r.metricHistory);
    }
};
