#pragma once

#include "core/Date.h"
#include "core/ExperimentValue.h"
#include "core/Hash.h"
#include "core/Json.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvorin {

// The event types the hub accepts from the agent.
enum class ExperimentEventKind { start, config, metric, heartbeat, finish, fail };

// "run.start", "run.config", "metric", "heartbeat", "run.finish", "run.fail".
const char* rawValue(ExperimentEventKind kind);
// Exact, case-sensitive; any other text gives nothing.
std::optional<ExperimentEventKind> experimentEventKindFromRawValue(std::string_view raw);

// One event of the agent's journal. Its JSON keys are the snake-case field names ("schema_version", "event_id",
// "run_id", "error_type", ...).
struct ExperimentEvent {
    std::int64_t schemaVersion = 1;
    std::string eventID;
    std::string runID;
    std::int64_t sequence = 0; // orders the events of one run
    std::string type;          // the event type text as exported, accepted or not
    Date timestamp;
    std::string project;
    std::string name;
    std::optional<std::int64_t> step;
    std::optional<double> progress;
    std::optional<ExperimentValue::Object> metrics;
    std::optional<ExperimentValue::Object> config;
    std::optional<std::string> reason;
    std::optional<std::string> errorType;
    std::optional<std::string> errorMessage;

    const std::string& id() const { return eventID; }
    std::optional<ExperimentEventKind> kind() const { return experimentEventKindFromRawValue(type); }
    // The metrics that hold a number (an int converted to double); empty without metrics.
    std::map<std::string, double, std::less<>> numericMetrics() const;

    friend bool operator==(const ExperimentEvent&, const ExperimentEvent&) = default;
};

// The result of one export fetch.
struct ExperimentEventBatch {
    std::vector<ExperimentEvent> events; // by run id, then sequence
    std::optional<std::string> cursor;   // the last cursor the agent reported
    bool isAgentAvailable = false;       // a cursor line or an accepted event was seen

    friend bool operator==(const ExperimentEventBatch&, const ExperimentEventBatch&) = default;
};

// One line object of the agent's export. "timestamp" is internet date-time text, with or without fractional
// seconds. Required keys must be present with their JSON type ("sequence": 1.5 fails, 2.0 reads as 2); optional
// keys may be missing or null; other keys are ignored. No check of the schema version or the type text here.
// Fails with JsonError (ExperimentDecodingError for a timestamp or a metric or config value).
ExperimentEvent experimentEventFromAgentJson(const Json& json);

// The event's own stored form: the same keys, "timestamp" as seconds since 2001-01-01 00:00:00 UTC, absent
// optionals left out. Writing it with dumpJson fails on a non-finite progress or metric.
Json toJson(const ExperimentEvent& event);
// Reads the stored form back; fails with JsonError.
ExperimentEvent experimentEventFromJson(const Json& json);

} // namespace halvorin

template <> struct std::hash<halvorin::ExperimentEvent> {
    std::size_t operator()(const halvorin::ExperimentEvent& e) const noexcept {
        return halvorin::hashFields(e.schemaVersion, e.eventID, e.runID, e.sequence, e.type, e.timestamp, e.project,
                                    e.name, e.step, e.progress, e.metrics, e.config, e.reason, e.errorType,
                                    e.errorMessage);
    }
};
