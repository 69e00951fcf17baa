/*
 * Maps run statuses to their raw names and builds the synced form of a run. CloudRunSummary::from
 * copies a local ExperimentRunSummary, leaving out its heartbeat time and error message and
 * keeping at most kMetricLimit metrics. recordFields turns the result into cloud record fields.
 * toJson and cloudRunSummaryFromJson write and read the JSON carried in "summaryJSON". Strings
 * pass through repairUtf8 on the way to JSON, so the dump always gets valid UTF-8.
 */
#include "core/ExperimentRunSummary.h"

#include "core/CaseTexts.h"
#include "core/Text.h"

namespace halvorin {

namespace {

constexpr CaseTexts<ExperimentRunStatus, 5> kStatusRawValues{{
    {ExperimentRunStatus::running, "running"},
    {ExperimentRunStatus::succeeded, "succeeded"},
    {ExperimentRunStatus::failed, "failed"},
    {ExperimentRunStatus::stalled, "stalled"},
    {ExperimentRunStatus::ended, "ended"},
}};
// The table must list the cases in enum order and cover exactly kAllExperimentRunStatuses. A new
// status without a row here stops the build.
static_assert(listsEveryCaseInOrder(kStatusRawValues));
static_assert(allCases(kStatusRawValues) == kAllExperimentRunStatuses);

Json metricsJson(const std::map<std::string, double>& metrics) {
    Json out = Json::object();
    for (const auto& [name, value] : metrics) {
        // Names are repaired to valid UTF-8 so that the key can be dumped. If two names repair to
        // the same text, the later one in map order overwrites the earlier.
        out[repairUtf8(name)] = value;
    }
    return out;
}

// `key` must be present and must hold an object. Each member value is read with json::asDouble,
// which is given the member's name.
std::map<std::string, double> metricsFromJson(const Json& j, std::string_view key) {
    std::map<std::string, double> out;
    for (const auto& [name, value] : json::requireObject(json::require(j, key), key).items()) {
        out.emplace(name, json::asDouble(value, name));
    }
    return out;
}

} // namespace

const char* rawValue(ExperimentRunStatus status) {
    return entryOf(kStatusRawValues, status).rawValue;
}

std::optional<ExperimentRunStatus> experimentRunStatusFromRawValue(std::string_view raw) {
    return caseWithRawValue(kStatusRawValues, raw);
}

Json toJson(ExperimentRunStatus status) {
    return rawValue(status);
}

ExperimentRunStatus experimentRunStatusFromJson(const Json& j) {
    // The text must name a status exactly; for example, "paused" throws JsonError.
    const auto status = experimentRunStatusFromRawValue(json::asString(j, "status"));
    if (!status) {
        throw JsonError("unknown run status");
    }
    return *status;
}

CloudRunSummary CloudRunSummary::from(const ExperimentRunSummary& run, std::vector<CloudRunMetricPoint> history) {
    CloudRunSummary out;
    out.runID = run.runID;
    out.serverID = run.serverID;
    out.project = run.project;
    out.name = run.name;
    out.status = run.status;
    out.progress = run.progress;
    out.etaSeconds = run.etaSeconds;
    out.startedAt = run.startedAt;
    out.endedAt = run.endedAt;
    out.updatedAt = run.updatedAt;
    out.lastStep = run.lastStep;
    // The map is ordered by byte, which for UTF-8 is code-point order.
    for (const auto& entry : run.metrics) {
        // The map is walked in order until four entries are taken. With metrics e, b, a, d, c the
        // cloud copy keeps a, b, c, d.
        if (out.metrics.size() == kMetricLimit) {
            break;
        }
        out.metrics.insert(entry);
    }
    out.metricHistory = std::move(history);
    return out;
}

CloudRecordFields CloudRunSummary::recordFields() const {
    // Empty for a number that is not finite: a reader then finds no metrics.
    const std::string summaryJSON = dumpJsonOrEmpty(toJson(*this));
    // These are the fields every record has. serverID goes as its UUID string and status as its
    // raw name.
    CloudRecordFields fields{{
        {"schemaVersion", CloudFieldValue::integer(schemaVersion)},
        {"runID", CloudFieldValue::string(runID)},
        {"serverID", CloudFieldValue::string(serverID.uuidString())},
        {"project", CloudFieldValue::string(project)},
        {"name", CloudFieldValue::string(name)},
        {"status", CloudFieldValue::string(rawValue(status))},
        {"startedAt", CloudFieldValue::date(startedAt)},
        {"updatedAt", CloudFieldValue::date(updatedAt)},
        {"summaryJSON", CloudFieldValue::utf8Data(summaryJSON)},
    }};
    // Optional fields are added only when set, so a reader finds the field missing rather than
    // holding a placeholder.
    if (progress) {
        fields.values.emplace("progress", CloudFieldValue::floatingPoint(*progress));
    }
    if (etaSeconds) {
        fields.values.emplace("etaSeconds", CloudFieldValue::floatingPoint(*etaSeconds));
    }
    if (endedAt) {
        fields.values.emplace("endedAt", CloudFieldValue::date(*endedAt));
    }
    if (lastStep) {
        fields.values.emplace("lastStep", CloudFieldValue::integer(*lastStep));
    }
    return fields;
}

Json toJson(const CloudRunMetricPoint& point) {
    // "step" is written only when the point has one.
    Json out{{"recordedAt", json::fromDate(point.recordedAt)}, {"metrics", metricsJson(point.metrics)}};
    json::setOptional(out, "step", point.step);
    return out;
}

Json toJson(const CloudRunSummary& summary) {
    Json out{{"schemaVersion", summary.schemaVersion},
             {"runID", repairUtf8(summary.runID)},
             {"serverID", summary.serverID.uuidString()},
             {"project", repairUtf8(summary.project)},
             {"name", repairUtf8(summary.name)},
             {"status", toJson(summary.status)},
             {"startedAt", json::fromDate(summary.startedAt)},
             {"updatedAt", json::fromDate(summary.updatedAt)},
             {"metrics", metricsJson(summary.metrics)}};
    json::setOptional(out, "progress", summary.progress);
    json::setOptional(out, "etaSeconds", summary.etaSeconds);
    if (summary.endedAt) {
        out["endedAt"] = json::fromDate(*summary.endedAt);
    }
    json::setOptional(out, "lastStep", summary.lastStep);
    // A set but empty history is written as an empty array, which keeps it distinct from having no
    // history.
    if (summary.metricHistory) {
        out["metricHistory"] = json::toJsonArray(*summary.metricHistory);
    }
    return out;
}

CloudRunMetricPoint cloudRunMetricPointFromJson(const Json& j) {
    CloudRunMetricPoint out;
    out.recordedAt = json::requireDate(j, "recordedAt");
    out.step = json::optionalInt64(j, "step");
    out.metrics = metricsFromJson(j, "metrics");
    return out;
}

CloudRunSummary cloudRunSummaryFromJson(const Json& j) {
    CloudRunSummary out;
    // The stored version is read as written; it is not compared with kSchemaVersion.
    out.schemaVersion = json::requireInt64(j, "schemaVersion");
    out.runID = json::requireString(j, "runID");
    out.serverID = json::requireUUID(j, "serverID");
    out.project = json::requireString(j, "project");
    out.name = json::requireString(j, "name");
    out.status = experimentRunStatusFromJson(json::require(j, "status"));
    out.progress = json::optionalDouble(j, "progress");
    out.etaSeconds = json::optionalDouble(j, "etaSeconds");
    out.startedAt = json::requireDate(j, "startedAt");
    out.endedAt = json::optionalDate(j, "endedAt");
    out.updatedAt = json::requireDate(j, "updatedAt");
    out.lastStep = json::optionalInt64(j, "lastStep");
    out.metrics = metricsFromJson(j, "metrics");
    // A missing "metricHistory" leaves the field nullopt. When present, every element must read as
    // a metric point.
    if (const Json* history = json::optional(j, "metricHistory")) {
        out.metricHistory = json::arrayFromJson(*history, "metricHistory", cloudRunMetricPointFromJson);
    }
    return out;
}

} // namespace halvorin
