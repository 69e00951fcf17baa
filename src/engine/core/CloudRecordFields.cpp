/*
 * Encodes a record's named, typed fields as a JSON payload and decodes them back. Each field is an
 * object with one key naming its kind and the value under "_0", so an integer field 5 is written
 * {"int":{"_0":5}}. Encoding runs fieldMapJson, then fieldJson, then payloadJson. Decoding runs
 * decodeCloudRecordFields, cloudRecordFieldsFromJson, cloudFieldValueFromJson, then readPayload,
 * and the checks on both sides throw CloudFieldCodingError with a kind. The file also builds
 * record names from ids and decides, per record type, whether the copy already in the cloud is
 * kept by comparing revision dates.
 */
#include "core/CloudRecordFields.h"

#include "core/Base64.h"
#include "core/CaseTexts.h"
#include "core/Text.h"

#include <array>
#include <cmath>

namespace halvorin {

namespace {

using Kind = CloudFieldCodingError::Kind;

// These raw values are the payload's case keys, and they differ from the enum names for integer,
// floatingPoint and boolean.
constexpr CaseTexts<CloudFieldKind, 6> kKindRawValues{{
    {CloudFieldKind::string, "string"},
    {CloudFieldKind::integer, "int"},
    {CloudFieldKind::floatingPoint, "double"},
    {CloudFieldKind::boolean, "bool"},
    {CloudFieldKind::date, "date"},
    {CloudFieldKind::data, "data"},
}};
static_assert(listsEveryCaseInOrder(kKindRawValues));

// Marked noreturn so the value-returning readers need no return after a failure.
[[noreturn]] void fail(Kind kind, const std::string& description) {
    throw CloudFieldCodingError(kind, description);
}

[[noreturn]] void wrongType(const char* expected, std::string_view key) {
    fail(Kind::typeMismatch, "Expected " + std::string(expected) + " for \"" + std::string(key) + "\".");
}

// JSON has no form for NaN or infinity, so such a number is refused here with invalidValue, naming
// the field.
Json finiteNumber(double value, std::string_view what) {
    if (!std::isfinite(value)) {
        fail(Kind::invalidValue, "Unable to encode the non-finite number of \"" + std::string(what) + "\" in JSON.");
    }
    return value;
}

// Dates travel as referenceSeconds, the same scale that readPayload passes to
// Date::fromReferenceSeconds, and data travels as base64. The null after the switch is reached
// only for a number outside the enum.
Json payloadJson(const CloudFieldValue& value, std::string_view name) {
    switch (value.kind()) {
    case CloudFieldKind::string:
        return repairUtf8(*value.stringValue());
    case CloudFieldKind::integer:
        return *value.integerValue();
    case CloudFieldKind::floatingPoint:
        return finiteNumber(*value.floatingPointValue(), name);
    case CloudFieldKind::boolean:
        return *value.booleanValue();
    case CloudFieldKind::date:
        return finiteNumber(value.dateValue()->referenceSeconds(), name);
    case CloudFieldKind::data:
        return base64Encoded(*value.dataValue());
    }
    return nullptr;
}

Json fieldJson(const CloudFieldValue& value, std::string_view name) {
    return Json{{rawValue(value.kind()), Json{{"_0", payloadJson(value, name)}}}};
}

// A value that is not a number is a type mismatch. A number that asInt64 refuses is reported as
// dataCorrupted instead, with the number in the message.
std::int64_t readInteger(const Json& payload) {
    if (!payload.is_number()) {
        wrongType("an integer", "_0");
    }
    try {
        return json::asInt64(payload, "_0");
    } catch (const JsonError&) {
        fail(Kind::dataCorrupted, "The number " + payload.dump() + " does not fit a 64-bit integer.");
    }
}

// Any JSON number is accepted, so an integer payload such as 3 reads as 3.0 in a double or date
// field.
double readNumber(const Json& payload) {
    if (!payload.is_number()) {
        wrongType("a number", "_0");
    }
    return payload.get<double>();
}

CloudFieldValue readPayload(CloudFieldKind kind, const Json& payload) {
    switch (kind) {
    case CloudFieldKind::string:
        if (!payload.is_string()) {
            wrongType("a string", "_0");
        }
        return CloudFieldValue::string(payload.get<std::string>());
    case CloudFieldKind::integer:
        return CloudFieldValue::integer(readInteger(payload));
    case CloudFieldKind::floatingPoint:
        return CloudFieldValue::floatingPoint(readNumber(payload));
    case CloudFieldKind::boolean:
        if (!payload.is_boolean()) {
            wrongType("a boolean", "_0");
        }
        return CloudFieldValue::boolean(payload.get<bool>());
    case CloudFieldKind::date:
        return CloudFieldValue::date(Date::fromReferenceSeconds(readNumber(payload)));
    // The data case leaves the switch to use the decode below. Since base64Decoded accepts only
    // the canonical form, any other text is dataCorrupted.
    case CloudFieldKind::data:
        break;
    }
    if (!payload.is_string()) {
        wrongType("a base64 string", "_0");
    }
    auto bytes = base64Decoded(payload.get_ref<const std::string&>());
    if (!bytes) {
        fail(Kind::dataCorrupted, "Encountered data that is not valid base64.");
    }
    return CloudFieldValue::data(std::move(*bytes));
}

Json fieldMapJson(const CloudRecordFields& fields) {
    Json values = Json::object();
    for (const auto& [name, value] : fields.values) {
        // Field names pass through repairUtf8 for the keys, while error messages use the name as
        // given.
        values[repairUtf8(name)] = fieldJson(value, name);
    }
    return values;
}

} // namespace

// Deriving from JsonError lets callers that catch JsonError handle coding failures too.
CloudFieldCodingError::CloudFieldCodingError(Kind kind, const std::string& description)
    : JsonError(description)
    , m_kind(kind) {}

const char* rawValue(CloudFieldKind kind) {
    return entryOf(kKindRawValues, kind).rawValue;
}

std::optional<CloudFieldKind> cloudFieldKindFromRawValue(std::string_view raw) {
    return caseWithRawValue(kKindRawValues, raw);
}

Json toJson(const CloudFieldValue& value) {
    return fieldJson(value, "value");
}

Json toJson(const CloudRecordFields& fields) {
    return Json{{"values", fieldMapJson(fields)}};
}

CloudFieldValue cloudFieldValueFromJson(const Json& json) {
    if (!json.is_object()) {
        wrongType("an object", "value");
    }
    // Keys that are no case name are ignored; of the case names exactly one must be there.
    std::optional<CloudFieldKind> kind;
    std::size_t caseKeys = 0;
    for (const auto& [key, member] : json.items()) {
        if (const auto found = cloudFieldKindFromRawValue(key)) {
            kind = found;
            ++caseKeys;
        }
    }
    // Example: {"int":{"_0":5},"note":1} reads as the integer 5, while an empty object, or one
    // with both "int" and "double", fails with typeMismatch.
    if (caseKeys != 1) {
        fail(Kind::typeMismatch, "Invalid number of keys found, expected one.");
    }
    const Json& inner = json.at(rawValue(*kind));
    if (!inner.is_object()) {
        wrongType("an object", rawValue(*kind));
    }
    if (!inner.contains("_0")) {
        fail(Kind::keyNotFound, "No value associated with key \"_0\".");
    }
    return readPayload(*kind, inner.at("_0"));
}

// Keys beside "values" at the top level are ignored. A failing field aborts the whole decode, so
// no partial map is returned.
CloudRecordFields cloudRecordFieldsFromJson(const Json& json) {
    if (!json.is_object()) {
        wrongType("an object", "payload");
    }
    if (!json.contains("values")) {
        fail(Kind::keyNotFound, "No value associated with key \"values\".");
    }
    const Json& values = json.at("values");
    if (!values.is_object()) {
        wrongType("an object", "values");
    }
    CloudRecordFields fields;
    for (const auto& [name, member] : values.items()) {
        fields.values.emplace(name, cloudFieldValueFromJson(member));
    }
    return fields;
}

// A non-finite double or date throws invalidValue while the JSON is built, before dumpJson runs.
std::string encodeCloudRecordFields(const CloudRecordFields& fields) {
    return dumpJson(toJson(fields));
}

CloudRecordFields decodeCloudRecordFields(std::string_view payload) {
    Json json;
    try {
        // Parser errors are rethrown as dataCorrupted, with the parser's message after the prefix.
        json = parseJson(payload);
    } catch (const JsonError& error) {
        fail(Kind::dataCorrupted, std::string("The payload is not valid JSON: ") + error.what());
    }
    return cloudRecordFieldsFromJson(json);
}

// The payload of a record with no fields: "values" holding an empty object.
std::string emptyCloudRecordPayload() {
    return encodeCloudRecordFields(CloudRecordFields{});
}

// Each record name is a fixed prefix plus the id, so alertRule("r1") gives "alert-rule-r1"; a
// collector uses the prefix "collector-status-".
std::string CloudRecordIdentity::serverProfile(const UUID& serverID) {
    return "server-profile-" + serverID.uuidString();
}

std::string CloudRecordIdentity::latestSnapshot(const UUID& serverID) {
    return "latest-snapshot-" + serverID.uuidString();
}

std::string CloudRecordIdentity::metricBucket(std::string_view bucketKey) {
    return "metric-bucket-" + std::string(bucketKey);
}

std::string CloudRecordIdentity::run(std::string_view runID) {
    return "run-" + std::string(runID);
}

std::string CloudRecordIdentity::alertRule(std::string_view ruleID) {
    return "alert-rule-" + std::string(ruleID);
}

std::string CloudRecordIdentity::alertEvent(std::string_view eventID) {
    return "alert-event-" + std::string(eventID);
}

std::string CloudRecordIdentity::collector(std::string_view collectorID) {
    return "collector-status-" + std::string(collectorID);
}

std::string CloudRecordIdentity::devicePreference(std::string_view deviceID) {
    return "device-preference-" + std::string(deviceID);
}

std::optional<std::string> CloudRecordRevision::fieldName(std::string_view recordType) {
    // Gives the field whose date orders the revisions of each record type; any other type has
    // none.
    static constexpr std::array<std::pair<std::string_view, const char*>, 8> kFields = {{
        {CloudRecordType::kServerProfile, "updatedAt"},
        {CloudRecordType::kLatestSnapshot, "capturedAt"},
        {CloudRecordType::kMetricBucket, "sampleAt"},
        {CloudRecordType::kRun, "updatedAt"},
        {CloudRecordType::kAlertRule, "updatedAt"},
        {CloudRecordType::kAlertEvent, "createdAt"},
        {CloudRecordType::kCollectorStatus, "lastSeen"},
        {CloudRecordType::kDevicePreference, "updatedAt"},
    }};
    for (const auto& [type, field] : kFields) {
        if (type == recordType) {
            return field;
        }
    }
    return std::nullopt;
}

// Returns nothing when the type has no revision field, the field is missing, or dateValue gives
// nothing for it.
std::optional<Date> CloudRecordRevision::date(const CloudRecordFields& fields, std::string_view recordType) {
    const auto name = fieldName(recordType);
    if (!name) {
        return std::nullopt;
    }
    const auto value = fields.values.find(*name);
    if (value == fields.values.end()) {
        return std::nullopt;
    }
    return value->second.dateValue();
}

bool CloudRecordRevision::shouldKeepRemote(std::string_view recordType, std::optional<Date> incomingDate,
                                           std::optional<Date> remoteDate) {
    // An alert event, once in the cloud, is never overwritten.
    if (recordType == CloudRecordType::kAlertEvent) {
        return true;
    }
    // With both dates known, the remote copy is kept when it is the same or later: remote at 100 s
    // against incoming at 99 s keeps the remote, and so do equal dates. When either date is
    // missing, the incoming copy wins.
    if (incomingDate && remoteDate) {
        return *remoteDate >= *incomingDate;
    }
    return false;
}

} // namespace halvorin
