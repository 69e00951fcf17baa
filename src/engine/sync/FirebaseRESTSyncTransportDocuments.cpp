/*
 * Turns outbox records into Firestore REST documents and checks the addresses they are written to.
 * route picks a collection and a document id for each record type from a fixed table.
 * firestoreFields converts the record's fields and, for snapshots and runs, adds the arrays and
 * maps read from the summaryJSON field. updateMaskFieldPaths lists the fields an update names,
 * including optional ones the record lacks, and documentBody serializes the fields through
 * FirestoreValue::toJson. The remaining helpers build or check address segments, pull a bounded
 * message out of an error reply and read a token lifetime.
 */
#include "sync/FirebaseRESTSyncTransportDocuments.h"

#include "core/Base64.h"
#include "core/CloudSnapshotSummary.h"
#include "core/ExperimentRunSummary.h"
#include "core/ISO8601.h"
#include "core/Numbers.h"
#include "core/Text.h"
#include "platform/HttpClient.h"
#include "sync/FirebaseSyncError.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>

namespace halvorin::firestore {
namespace {

// User-perceived characters of a server's error message that a description keeps.
constexpr std::size_t kMessageGraphemes = 500;
// Longer lifetime texts are not a number of seconds any reply would send.
constexpr std::size_t kMaxLifetimeTextBytes = 64;

// idField names the string field that holds the document id; prefixes are stripped from the record
// id when that field is absent.
struct RouteRow {
    std::string_view recordType;
    std::string_view collection;
    std::string_view idField; // empty: always the record id
    std::array<std::string_view, 2> prefixes;
};

// Both server record types write to the same "servers" collection and strip either prefix, so a
// profile and a snapshot of one server address one document. Each record type has exactly one row.
constexpr std::array<RouteRow, 8> kRoutes = {{
    {CloudRecordType::kServerProfile, "servers", "serverID", {"server-profile-", "latest-snapshot-"}},
    {CloudRecordType::kLatestSnapshot, "servers", "serverID", {"server-profile-", "latest-snapshot-"}},
    {CloudRecordType::kRun, "runs", "runID", {"run-", ""}},
    {CloudRecordType::kMetricBucket, "metricBuckets", "", {"metric-bucket-", ""}},
    {CloudRecordType::kAlertRule, "alertRules", "ruleID", {"alert-rule-", ""}},
    {CloudRecordType::kAlertEvent, "alertEvents", "eventID", {"alert-event-", ""}},
    {CloudRecordType::kCollectorStatus, "collectors", "collectorID", {"collector-status-", ""}},
    {CloudRecordType::kDevicePreference, "devices", "deviceID", {"device-preference-", ""}},
}};

// The fields each record type writes only when it has a value.
std::vector<std::string_view> optionalFields(std::string_view recordType) {
    // These names enter the update mask even when the record lacks them, so a value the record no
    // longer has is removed from the stored document rather than kept.
    if (recordType == CloudRecordType::kLatestSnapshot) {
        return {"hottestTemperature"};
    }
    if (recordType == CloudRecordType::kRun) {
        return {"endedAt", "etaSeconds", "lastStep", "progress"};
    }
    if (recordType == CloudRecordType::kAlertRule) {
        return {"metricName", "runID", "serverID", "threshold"};
    }
    if (recordType == CloudRecordType::kAlertEvent) {
        return {"runID", "serverID"};
    }
    return {};
}

// Each case dereferences the accessor matching the kind.
FirestoreValue fromCloudField(const CloudFieldValue& value) {
    switch (value.kind()) {
    case CloudFieldKind::string:
        return FirestoreValue::string(*value.stringValue());
    case CloudFieldKind::integer:
        return FirestoreValue::integer(*value.integerValue());
    case CloudFieldKind::floatingPoint:
        return FirestoreValue::floatingPoint(*value.floatingPointValue());
    case CloudFieldKind::boolean:
        return FirestoreValue::boolean(*value.booleanValue());
    case CloudFieldKind::date:
        return FirestoreValue::timestamp(*value.dateValue());
    case CloudFieldKind::data:
        return FirestoreValue::bytes(*value.dataValue());
    }
    // Reached only for a kind outside the enumerators, which becomes an empty string.
    return FirestoreValue::string({});
}

// Only a data-kind summaryJSON is read. A missing field, another kind or bytes that are not JSON
// yield nothing, and the record keeps just its flat fields.
std::optional<Json> summaryJson(const CloudRecordFields& fields) {
    const auto found = fields.values.find("summaryJSON");
    if (found == fields.values.end() || found->second.kind() != CloudFieldKind::data) {
        return std::nullopt;
    }
    const auto bytes = *found->second.dataValue();
    try {
        // The bytes are read in place as characters.
        return parseJson(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    } catch (const JsonError&) {
        return std::nullopt;
    }
}

FirestoreValue gpuValue(const CloudGPUSummary& gpu) {
    FirestoreFields map{{"index", FirestoreValue::integer(gpu.index)},
                        {"name", FirestoreValue::string(gpu.name)},
                        {"utilization", FirestoreValue::floatingPoint(gpu.utilization)},
                        {"memoryUsedMiB", FirestoreValue::floatingPoint(gpu.memoryUsedMiB)},
                        {"memoryTotalMiB", FirestoreValue::floatingPoint(gpu.memoryTotalMiB)}};
    // A missing optional reading is left out of the map rather than written as a null.
    const auto optional = [&](const char* key, const std::optional<double>& value) {
        if (value) {
            map.emplace(key, FirestoreValue::floatingPoint(*value));
        }
    };
    optional("temperatureCelsius", gpu.temperatureCelsius);
    optional("powerDrawWatts", gpu.powerDrawWatts);
    optional("powerLimitWatts", gpu.powerLimitWatts);
    return FirestoreValue::map(std::move(map));
}

FirestoreValue jobValue(const CloudJobSummary& job) {
    FirestoreFields map{{"gpuIndex", FirestoreValue::integer(job.gpuIndex)},
                        {"title", FirestoreValue::string(job.title)},
                        {"processCount", FirestoreValue::integer(job.processCount)},
                        {"memoryUsedMiB", FirestoreValue::floatingPoint(job.memoryUsedMiB)}};
    if (job.longestElapsedSeconds) {
        map.emplace("longestElapsedSeconds", FirestoreValue::integer(*job.longestElapsedSeconds));
    }
    return FirestoreValue::map(std::move(map));
}

FirestoreValue metricsValue(const std::map<std::string, double>& metrics) {
    FirestoreFields map;
    for (const auto& [name, value] : metrics) {
        map.emplace(name, FirestoreValue::floatingPoint(value));
    }
    return FirestoreValue::map(std::move(map));
}

FirestoreValue pointValue(const CloudRunMetricPoint& point) {
    FirestoreFields map{{"recordedAt", FirestoreValue::timestamp(point.recordedAt)},
                        {"metrics", metricsValue(point.metrics)}};
    if (point.step) {
        map.emplace("step", FirestoreValue::integer(*point.step));
    }
    return FirestoreValue::map(std::move(map));
}

void addSnapshotStructure(FirestoreFields& out, const Json& json) {
    const CloudSnapshotSummary summary = cloudSnapshotSummaryFromJson(json);
    FirestoreValue::Array gpus;
    for (const auto& gpu : summary.gpus) {
        gpus.push_back(gpuValue(gpu));
    }
    FirestoreValue::Array jobs;
    // A summary without jobs still writes an empty "jobs" array, so a document written from a
    // readable summary always has both arrays.
    for (const auto& job : summary.jobs.value_or(std::vector<CloudJobSummary>{})) {
        jobs.push_back(jobValue(job));
    }
    // insert_or_assign lets these replace any flat field of the same name.
    out.insert_or_assign("gpus", FirestoreValue::array(std::move(gpus)));
    out.insert_or_assign("jobs", FirestoreValue::array(std::move(jobs)));
}

void addRunStructure(FirestoreFields& out, const Json& json) {
    const CloudRunSummary summary = cloudRunSummaryFromJson(json);
    FirestoreValue::Array history;
    for (const auto& point : summary.metricHistory.value_or(std::vector<CloudRunMetricPoint>{})) {
        history.push_back(pointValue(point));
    }
    out.insert_or_assign("metrics", metricsValue(summary.metrics));
    out.insert_or_assign("metricHistory", FirestoreValue::array(std::move(history)));
}

} // namespace

FirestoreValue FirestoreValue::string(std::string value) {
    FirestoreValue out;
    out.m_scalar = std::move(value);
    return out;
}
FirestoreValue FirestoreValue::integer(std::int64_t value) {
    FirestoreValue out;
    out.m_scalar = value;
    return out;
}
FirestoreValue FirestoreValue::floatingPoint(double value) {
    FirestoreValue out;
    out.m_scalar = value;
    return out;
}
FirestoreValue FirestoreValue::boolean(bool value) {
    FirestoreValue out;
    out.m_scalar = value;
    return out;
}
FirestoreValue FirestoreValue::timestamp(Date value) {
    FirestoreValue out;
    out.m_scalar = value;
    return out;
}
FirestoreValue FirestoreValue::bytes(Bytes value) {
    FirestoreValue out;
    out.m_scalar = std::move(value);
    return out;
}
FirestoreValue FirestoreValue::array(Array values) {
    FirestoreValue out;
    // Scalars never set m_shape, and toJson treats every shape other than array and map as a
    // scalar.
    out.m_shape = Shape::array;
    out.m_array = std::move(values);
    return out;
}
FirestoreValue FirestoreValue::map(Map fields) {
    FirestoreValue out;
    out.m_shape = Shape::map;
    out.m_map = std::move(fields);
    return out;
}

Json FirestoreValue::toJson() const {
    if (m_shape == Shape::array) {
        Json values = Json::array();
        for (const auto& value : m_array) {
            values.push_back(value.toJson());
        }
        // Firestore's typed encoding: an empty array becomes {"arrayValue":{"values":[]}}.
        return Json{{"arrayValue", {{"values", values}}}};
    }
    if (m_shape == Shape::map) {
        Json fields = Json::object();
        for (const auto& [name, value] : m_map) {
            fields[name] = value.toJson();
        }
        return Json{{"mapValue", {{"fields", fields}}}};
    }
    struct Writer {
        Json operator()(const std::string& v) const { return Json{{"stringValue", v}}; }
        // Integers go out as decimal strings, e.g. 42 becomes {"integerValue":"42"}.
        Json operator()(std::int64_t v) const { return Json{{"integerValue", std::to_string(v)}}; }
        Json operator()(double v) const { return Json{{"doubleValue", v}}; }
        Json operator()(bool v) const { return Json{{"booleanValue", v}}; }
        Json operator()(Date v) const {
            // Fractional seconds are kept, so sub-second order between timestamps survives the
            // round trip.
            return Json{{"timestampValue", formatInternetDateTime(v, FractionalSeconds::included)}};
        }
        Json operator()(const Bytes& v) const { return Json{{"bytesValue", base64Encoded(v)}}; }
    };
    return std::visit(Writer{}, m_scalar);
}

// With a string idField value, that value is the id: a snapshot whose serverID is "s1" goes to
// ("servers", "s1"). Otherwise the record id is used with at most one prefix stripped: "run-abc"
// gives ("runs", "abc"), and an id without a known prefix is kept whole.
FirestoreRoute route(const SyncOutboxItem& item, const CloudRecordFields& fields) {
    for (const RouteRow& row : kRoutes) {
        if (item.recordType != row.recordType) {
            continue;
        }
        if (!row.idField.empty()) {
            const auto found = fields.values.find(std::string(row.idField));
            // A field of any other kind falls back to the record id.
            if (found != fields.values.end() && found->second.kind() == CloudFieldKind::string) {
                return {std::string(row.collection), *found->second.stringValue()};
            }
        }
        std::string_view id = item.recordID;
        for (const std::string_view prefix : row.prefixes) {
            if (!prefix.empty() && id.starts_with(prefix)) {
                id.remove_prefix(prefix.size());
                break;
            }
        }
        return {std::string(row.collection), std::string(id)};
    }
    // A type missing from the table is an error rather than a guessed collection.
    throw FirebaseSyncError::unsupportedRecordType(item.recordType);
}

FirestoreFields firestoreFields(const CloudRecordFields& fields, std::string_view recordType) {
    FirestoreFields out;
    for (const auto& [name, value] : fields.values) {
        out.emplace(name, fromCloudField(value));
    }
    // Only snapshots and runs carry structure beyond their flat fields.
    const bool snapshot = recordType == CloudRecordType::kLatestSnapshot;
    const bool run = recordType == CloudRecordType::kRun;
    if (!snapshot && !run) {
        return out;
    }
    const auto json = summaryJson(fields);
    if (!json) {
        return out;
    }
    // The structured fields are all or nothing: a summary that does not read adds none.
    FirestoreFields structured;
    // Built apart from out, so a summary that fails halfway leaves out exactly as the flat
    // conversion made it.
    try {
        if (snapshot) {
            addSnapshotStructure(structured, *json);
        } else {
            addRunStructure(structured, *json);
        }
    } catch (const JsonError&) {
        return out;
    }
    // Structured values win over flat fields of the same name.
    for (auto& [name, value] : structured) {
        out.insert_or_assign(name, std::move(value));
    }
    return out;
}

// The set removes duplicates and sorts the names. A run with fields {"progress", "runID"} yields
// endedAt, etaSeconds, lastStep, progress, runID.
std::vector<std::string> updateMaskFieldPaths(const FirestoreFields& fields, std::string_view recordType) {
    std::set<std::string> paths; // std::string compares bytes, and UTF-8 byte order is code-point order
    for (const auto& entry : fields) {
        paths.insert(entry.first);
    }
    for (const std::string_view name : optionalFields(recordType)) {
        paths.emplace(name);
    }
    return {paths.begin(), paths.end()};
}

std::string documentBody(const FirestoreFields& fields) {
    Json body = Json::object();
    for (const auto& [name, value] : fields) {
        body[name] = value.toJson();
    }
    return dumpJson(Json{{"fields", body}});
}

// Reads only the {"error": {"message": "..."}} shape. Any other body, or one that does not parse,
// gives no message.
std::optional<std::string> errorMessage(std::string_view body) {
    try {
        const Json json = parseJson(body);
        if (!json.is_object()) {
            return std::nullopt;
        }
        const auto error = json.find("error");
        if (error == json.end() || !error->is_object()) {
            return std::nullopt;
        }
        const auto message = error->find("message");
        if (message == error->end() || !message->is_string()) {
            return std::nullopt;
        }
        // Bytes first: one character may be a whole body long, and counting it would read all of it.
        return graphemePrefix(utf8Prefix(message->get_ref<const std::string&>(), kDescriptionBytes), kMessageGraphemes);
    } catch (const JsonError&) {
        return std::nullopt;
    }
}

std::string pathSegment(std::string_view id) {
    // These three would empty a segment or move up the path, so they are refused instead of
    // encoded.
    if (id.empty() || id == "." || id == "..") {
        throw FirebaseSyncError::invalidURL();
    }
    return percentEncoded(id);
}

std::string appendedPath(std::string_view base, std::initializer_list<std::string_view> components) {
    // A query or fragment in the base would leave the appended segments after it, outside the
    // path.
    if (base.find_first_of("?#") != std::string_view::npos) {
        throw FirebaseSyncError::invalidURL();
    }
    while (base.ends_with('/')) {
        base.remove_suffix(1);
    }
    std::string out(base);
    for (const std::string_view component : components) {
        out += '/';
        out += pathSegment(component);
    }
    return out;
}

bool isSafeIdentifier(std::string_view id) {
    // Limited to 128 bytes of valid UTF-8. Non-ASCII characters pass, since pathSegment still
    // encodes them.
    if (id.empty() || id.size() > 128 || id == "." || id == ".." || !isValidUtf8(id)) {
        return false;
    }
    return std::none_of(id.begin(), id.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        // Control bytes, DEL and the three characters that end or split a path are refused.
        return byte < 0x20 || byte == 0x7F || c == '/' || c == '?' || c == '#';
    });
}

std::optional<double> tokenLifetimeSeconds(std::string_view expiresIn) {
    // Empty text is refused, and so is text over 64 bytes, before any scanning.
    if (expiresIn.empty() || expiresIn.size() > kMaxLifetimeTextBytes) {
        return std::nullopt;
    }
    // Digits with an optional fraction and exponent; no sign, blank, hexadecimal, infinity or NaN spelling.
    std::size_t pos = 0;
    const auto digits = [&] {
        const std::size_t start = pos;
        while (pos < expiresIn.size() && expiresIn[pos] >= '0' && expiresIn[pos] <= '9') {
            ++pos;
        }
        return pos - start;
    };
    // Digits may stand on either side of the point: "5." and ".5" both pass, but "." alone has no
    // mantissa digits and is refused.
    std::size_t mantissaDigits = digits();
    if (pos < expiresIn.size() && expiresIn[pos] == '.') {
        ++pos;
        mantissaDigits += digits();
    }
    if (mantissaDigits == 0) {
        return std::nullopt;
    }
    // An exponent needs at least one digit after its optional sign, so "1e" and "1e+" fail while
    // "1.5e3" reads as 1500.
    if (pos < expiresIn.size() && (expiresIn[pos] == 'e' || expiresIn[pos] == 'E')) {
        ++pos;
        if (pos < expiresIn.size() && (expiresIn[pos] == '+' || expiresIn[pos] == '-')) {
            ++pos;
        }
        if (digits() == 0) {
            return std::nullopt;
        }
    }
    // Trailing text of any kind, such as "3600s" or a final blank, is refused.
    if (pos != expiresIn.size()) {
        return std::nullopt;
    }
    const std::optional<double> seconds = parseDouble(expiresIn);
    // The grammar check runs first, so parseDouble never sees signs, blanks or special spellings.
    // A result that is not finite is still refused.
    if (!seconds || !std::isfinite(*seconds)) {
        return std::nullopt;
    }
    // However large the reply's lifetime, the cached token never outlives
    // kMaxTokenLifetimeSeconds.
    return std::min(*seconds, kMaxTokenLifetimeSeconds);
}

} // namespace halvorin::firestore
