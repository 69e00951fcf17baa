/*
 * Maps experiment event kinds to their wire texts and reads and writes ExperimentEvent JSON in two
 * forms: the agent's export, with an ISO 8601 timestamp text, and the stored form, with a numeric
 * date. Both readers share eventFromJson and differ only in the timestamp reader passed to it;
 * toJson writes the stored form.
 */
#include "core/ExperimentEvent.h"

#include "core/CaseTexts.h"
#include "core/ISO8601.h"

namespace halvorin {

namespace {

// Entries follow the enum's order; the static_assert below fails the build if a case is missing or
// out of order, so a new kind needs an entry and a larger count.
constexpr CaseTexts<ExperimentEventKind, 6> kKindRawValues{{
    {ExperimentEventKind::start, "run.start"},
    {ExperimentEventKind::config, "run.config"},
    {ExperimentEventKind::metric, "metric"},
    {ExperimentEventKind::heartbeat, "heartbeat"},
    {ExperimentEventKind::finish, "run.finish"},
    {ExperimentEventKind::fail, "run.fail"},
}};
static_assert(listsEveryCaseInOrder(kKindRawValues));

std::optional<ExperimentValue::Object> optionalObject(const Json& json, std::string_view key) {
    const Json* value = json::optional(json, key);
    // Without the key the result is none; a present value is read by experimentObjectFromJson,
    // which may throw.
    if (!value) {
        return std::nullopt;
    }
    return experimentObjectFromJson(*value);
}

Date agentTimestamp(const Json& json) {
    const Json& value = json::require(json, "timestamp");
    // A value that is not text and text that does not parse both give invalidTimestamp; a missing
    // key fails earlier, in json::require.
    if (!value.is_string()) {
        throw ExperimentDecodingError(ExperimentDecodingError::Kind::invalidTimestamp);
    }
    const auto date = parseISO8601Timestamp(value.get_ref<const std::string&>());
    if (!date) {
        throw ExperimentDecodingError(ExperimentDecodingError::Kind::invalidTimestamp);
    }
    return *date;
}

// Keys are read in field order; `readTimestamp` is the one difference between the agent's form and the stored one.
template <typename ReadTimestamp> ExperimentEvent eventFromJson(const Json& json, ReadTimestamp readTimestamp) {
    // Checked first, so input that is not an object fails before any key lookup. The first key
    // missing in field order decides which error is reported.
    json::requireObject(json, "event");
    ExperimentEvent event;
    event.schemaVersion = json::requireInt64(json, "schema_version");
    event.eventID = json::requireString(json, "event_id");
    event.runID = json::requireString(json, "run_id");
    event.sequence = json::requireInt64(json, "sequence");
    event.type = json::requireString(json, "type");
    event.timestamp = readTimestamp(json);
    event.project = json::requireString(json, "project");
    event.name = json::requireString(json, "name");
    event.step = json::optionalInt64(json, "step");
    event.progress = json::optionalDouble(json, "progress");
    event.metrics = optionalObject(json, "metrics");
    event.config = optionalObject(json, "config");
    event.reason = json::optionalString(json, "reason");
    event.errorType = json::optionalString(json, "error_type");
    event.errorMessage = json::optionalString(json, "error_message");
    return event;
}

} // namespace

const char* rawValue(ExperimentEventKind kind) {
    return entryOf(kKindRawValues, kind).rawValue;
}

std::optional<ExperimentEventKind> experimentEventKindFromRawValue(std::string_view raw) {
    return caseWithRawValue(kKindRawValues, raw);
}

std::map<std::string, double, std::less<>> ExperimentEvent::numericMetrics() const {
    std::map<std::string, double, std::less<>> numbers;
    // Only values for which doubleValue gives a number are kept; text and other values are
    // skipped.
    if (metrics) {
        for (const auto& [key, value] : *metrics) {
            if (const auto number = value.doubleValue()) {
                numbers.emplace(key, *number);
            }
        }
    }
    return numbers;
}

ExperimentEvent experimentEventFromAgentJson(const Json& json) {
    return eventFromJson(json, agentTimestamp);
}

ExperimentEvent experimentEventFromJson(const Json& json) {
    // The stored form keeps the timestamp as seconds since 2001, read by requireDate instead of
    // the ISO 8601 parser.
    return eventFromJson(json, [](const Json& object) { return json::requireDate(object, "timestamp"); });
}

Json toJson(const ExperimentEvent& event) {
    Json json = {
        {"schema_version", event.schemaVersion},
        {"event_id", event.eventID},
        {"run_id", event.runID},
        {"sequence", event.sequence},
        {"type", event.type},
        {"timestamp", json::fromDate(event.timestamp)},
        {"project", event.project},
        {"name", event.name},
    };
    // setOptional leaves absent optionals out, so the stored form has no keys for them and the
    // reader gives them back as none.
    json::setOptional(json, "step", event.step);
    json::setOptional(json, "progress", event.progress);
    if (event.metrics) {
        json["metrics"] = toJson(*event.metrics);
    }
    if (event.config) {
        json["config"] = toJson(*event.config);
    }
    json::setOptional(json, "reason", event.reason);
    json::setOptional(json, "error_type", event.errorType);
    json::setOptional(json, "error_message", event.errorMessage);
    return json;
}

} // namespace halvorin
