#include "core/ExperimentEvent.h"

#include "core/ISO8601.h"

#include <array>

namespace halvorin {

namespace {

constexpr std::array kKinds{ExperimentEventKind::start,     ExperimentEventKind::config, ExperimentEventKind::metric,
                            ExperimentEventKind::heartbeat, ExperimentEventKind::finish, ExperimentEventKind::fail};

std::optional<ExperimentValue::Object> optionalObject(const Json& json, std::string_view key) {
    const Json* value = json::optional(json, key);
    if (!value) {
        return std::nullopt;
    }
    return experimentObjectFromJson(*value);
}

Date agentTimestamp(const Json& json) {
    const Json& value = json::require(json, "timestamp");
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

template <typename T> std::size_t hashOf(const T& value) {
    return std::hash<T>{}(value);
}

} // namespace

const char* rawValue(ExperimentEventKind kind) {
    switch (kind) {
    case ExperimentEventKind::start:
        return "run.start";
    case ExperimentEventKind::config:
        return "run.config";
    case ExperimentEventKind::metric:
        return "metric";
    case ExperimentEventKind::heartbeat:
        return "heartbeat";
    case ExperimentEventKind::finish:
        return "run.finish";
    case ExperimentEventKind::fail:
        return "run.fail";
    }
    return "run.start";
}

std::optional<ExperimentEventKind> experimentEventKindFromRawValue(std::string_view raw) {
    for (const auto kind : kKinds) {
        if (raw == rawValue(kind)) {
            return kind;
        }
    }
    return std::nullopt;
}

std::map<std::string, double, std::less<>> ExperimentEvent::numericMetrics() const {
    std::map<std::string, double, std::less<>> numbers;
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

std::size_t std::hash<halvorin::ExperimentEvent>::operator()(const halvorin::ExperimentEvent& event) const noexcept {
    using halvorin::hashOf;
    std::size_t seed = 0;
    const auto combine = [&seed](std::size_t h) {
        seed ^= h + 0x9E3779B97F4A7C15ull + (seed << 6) + (seed >> 2);
    };
    const auto combineObject = [&](const std::optional<halvorin::ExperimentValue::Object>& object) {
        combine(object.has_value());
        if (object) {
            for (const auto& [key, value] : *object) {
                combine(hashOf(key));
                combine(hashOf(value));
            }
        }
    };
    const auto combineOptional = [&](const auto& optional) {
        combine(optional.has_value());
        if (optional) {
            combine(hashOf(*optional));
        }
    };
    combine(hashOf(event.schemaVersion));
    combine(hashOf(event.eventID));
    combine(hashOf(event.runID));
    combine(hashOf(event.sequence));
    combine(hashOf(event.type));
    // Adding 0.0 folds -0.0 into 0.0, which compares equal.
    combine(hashOf(event.timestamp.secondsSince1970 + 0.0));
    combine(hashOf(event.project));
    combine(hashOf(event.name));
    combineOptional(event.step);
    combineOptional(event.progress ? std::optional<double>(*event.progress + 0.0) : std::nullopt);
    combineObject(event.metrics);
    combineObject(event.config);
    combineOptional(event.reason);
    combineOptional(event.errorType);
    combineOptional(event.errorMessage);
    return seed;
}
