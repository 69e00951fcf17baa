#pragma once

#include "core/Date.h"
#include "core/Json.h"
#include "core/UUID.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace halvorin {

// Failures of writing or reading the JSON form of a field map (the payload of every outbox item). A JsonError, so
// a caller that handles JSON failures in general handles these too.
class CloudFieldCodingError : public JsonError {
public:
    enum class Kind {
        invalidValue, // writing: a double that is not finite
        typeMismatch, // reading: a value of the wrong JSON type, or not exactly one case key
        keyNotFound,  // reading: a required key is missing or null
        dataCorrupted // reading: not JSON at all, malformed base64, an integer beyond 64 bits
    };

    CloudFieldCodingError(Kind kind, const std::string& description);

    Kind kind() const { return m_kind; }
    std::string errorDescription() const { return what(); }

private:
    Kind m_kind;
};

// The six cases of a field value. The raw value is the case's key in JSON.
enum class CloudFieldKind { string, integer, floatingPoint, boolean, date, data };

const char* rawValue(CloudFieldKind kind);
std::optional<CloudFieldKind> cloudFieldKindFromRawValue(std::string_view raw);

// One typed field value. Equal when the case and the payload are equal: numbers numerically, dates by instant,
// data byte by byte.
class CloudFieldValue {
public:
    using Bytes = std::vector<std::uint8_t>;

    static CloudFieldValue string(std::string value) { return make<std::string>(std::move(value)); }
    static CloudFieldValue integer(std::int64_t value) { return make<std::int64_t>(value); }
    static CloudFieldValue floatingPoint(double value) { return make<double>(value); }
    static CloudFieldValue boolean(bool value) { return make<bool>(value); }
    static CloudFieldValue date(Date value) { return make<Date>(value); }
    static CloudFieldValue data(Bytes value) { return make<Bytes>(std::move(value)); }
    // The UTF-8 bytes of a text as data, the form of the embedded JSON fields.
    static CloudFieldValue utf8Data(std::string_view text) { return data(Bytes(text.begin(), text.end())); }

    CloudFieldKind kind() const { return static_cast<CloudFieldKind>(m_storage.index()); }

    // The payload when the value is of that case, else none.
    std::optional<std::string> stringValue() const { return get<std::string>(); }
    std::optional<std::int64_t> integerValue() const { return get<std::int64_t>(); }
    std::optional<double> floatingPointValue() const { return get<double>(); }
    std::optional<bool> booleanValue() const { return get<bool>(); }
    std::optional<Date> dateValue() const { return get<Date>(); }
    std::optional<Bytes> dataValue() const { return get<Bytes>(); }

    friend bool operator==(const CloudFieldValue&, const CloudFieldValue&) = default;

private:
    // Alternatives in the order of CloudFieldKind.
    using Storage = std::variant<std::string, std::int64_t, double, bool, Date, Bytes>;

    explicit CloudFieldValue(Storage storage)
        : m_storage(std::move(storage)) {}

    template <typename T, typename Argument> static CloudFieldValue make(Argument&& argument) {
        return CloudFieldValue(Storage(std::in_place_type<T>, std::forward<Argument>(argument)));
    }

    template <typename T> std::optional<T> get() const {
        if (const T* value = std::get_if<T>(&m_storage)) {
            return *value;
        }
        return std::nullopt;
    }

    Storage m_storage;
};

// The field map of one cloud record. Field names are the record's attribute names in lower camel case.
struct CloudRecordFields {
    std::map<std::string, CloudFieldValue> values;

    friend bool operator==(const CloudRecordFields&, const CloudRecordFields&) = default;
};

// JSON form: {"values": {name: {case: {"_0": payload}}}}; dates as seconds since 2001-01-01 00:00:00 UTC, data as
// base64. Writing throws CloudFieldCodingError (invalidValue) for a double that is not finite and produces nothing.
// Reading throws CloudFieldCodingError and never returns a partial map; unknown keys are ignored.
Json toJson(const CloudFieldValue& value);
Json toJson(const CloudRecordFields& fields);
CloudFieldValue cloudFieldValueFromJson(const Json& json);
CloudRecordFields cloudRecordFieldsFromJson(const Json& json);

// The outbox payload: the JSON text of a field map, and back.
std::string encodeCloudRecordFields(const CloudRecordFields& fields);
CloudRecordFields decodeCloudRecordFields(std::string_view payload);

// The payload of every delete: the JSON of an empty field map, {"values":{}}.
std::string emptyCloudRecordPayload();

// The record types that leave for the cloud.
struct CloudRecordType {
    CloudRecordType() = delete;

    static constexpr std::string_view kServerProfile = "ServerProfile";
    static constexpr std::string_view kLatestSnapshot = "LatestSnapshot";
    static constexpr std::string_view kMetricBucket = "MetricBucket";
    static constexpr std::string_view kRun = "Run";
    static constexpr std::string_view kAlertRule = "AlertRule";
    static constexpr std::string_view kAlertEvent = "AlertEvent";
    static constexpr std::string_view kCollectorStatus = "CollectorStatus";
    static constexpr std::string_view kDevicePreference = "DevicePreference";
};

// Record names: a fixed prefix followed directly by the key, with no escaping. UUIDs are written upper case.
struct CloudRecordIdentity {
    CloudRecordIdentity() = delete;

    static std::string serverProfile(const UUID& serverID);
    static std::string latestSnapshot(const UUID& serverID);
    static std::string metricBucket(std::string_view bucketKey);
    static std::string run(std::string_view runID);
    static std::string alertRule(std::string_view ruleID);
    static std::string alertEvent(std::string_view eventID);
    static std::string collector(std::string_view collectorID);
    static std::string devicePreference(std::string_view deviceID);
};

// Which copy wins when the cloud already holds a record.
struct CloudRecordRevision {
    CloudRecordRevision() = delete;

    // The revision field of one of the eight record types (exact, case-sensitive match); none for any other text.
    static std::optional<std::string> fieldName(std::string_view recordType);
    // The date under the record type's revision field; none when the type has no such field, the map lacks it, or
    // it holds another case than a date.
    static std::optional<Date> date(const CloudRecordFields& fields, std::string_view recordType);
    // True when the copy already in the cloud is kept: always for an alert event; otherwise only when both dates
    // are known and the remote one is not earlier (a tie goes to the remote copy).
    static bool shouldKeepRemote(std::string_view recordType, std::optional<Date> incomingDate,
                                 std::optional<Date> remoteDate);
};

} // namespace halvorin
