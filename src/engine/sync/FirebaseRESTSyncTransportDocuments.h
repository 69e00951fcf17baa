#pragma once

#include "core/AlertModels.h"
#include "core/CloudRecordFields.h"
#include "core/Date.h"
#include "core/Json.h"
#include "storage/StorageRecords.h"

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The pure half of the Firebase transport: record routes, the Firestore value form, update masks, the reading of
// list replies, and the checks and escaping of the pieces that go into an address.
namespace halvorin::firestore {

// One Firestore value as the REST interface writes it: a JSON object with one member naming its kind.
class FirestoreValue {
public:
    using Bytes = std::vector<std::uint8_t>;
    using Array = std::vector<FirestoreValue>;
    using Map = std::map<std::string, FirestoreValue>;

    static FirestoreValue string(std::string value);
    static FirestoreValue integer(std::int64_t value);
    static FirestoreValue floatingPoint(double value);
    static FirestoreValue boolean(bool value);
    static FirestoreValue timestamp(Date value);
    static FirestoreValue bytes(Bytes value);
    static FirestoreValue array(Array values);
    static FirestoreValue map(Map fields);

    // {"stringValue": ...}, {"integerValue": "<decimal>"}, {"doubleValue": <number>}, {"booleanValue": ...},
    // {"timestampValue": "<UTC, milliseconds, Z>"}, {"bytesValue": "<base64>"}, {"arrayValue": {"values": [...]}},
    // {"mapValue": {"fields": {...}}}. A double that is not finite makes the later dumpJson fail.
    Json toJson() const;

    friend bool operator==(const FirestoreValue&, const FirestoreValue&) = default;

private:
    using Scalar = std::variant<std::string, std::int64_t, double, bool, Date, Bytes>;
    enum class Shape { scalar, array, map };

    Shape m_shape = Shape::scalar;
    Scalar m_scalar;
    Array m_array;
    Map m_map;
};

using FirestoreFields = FirestoreValue::Map;

// The place of one record: a collection directly under the user's document, and the document's id in it.
struct FirestoreRoute {
    std::string collection;
    std::string documentID;

    friend bool operator==(const FirestoreRoute&, const FirestoreRoute&) = default;
};

// Throws FirebaseSyncError::unsupportedRecordType for a record type outside the eight.
FirestoreRoute route(const SyncOutboxItem& item, const CloudRecordFields& fields);

// The record's fields kind for kind, plus the structured "gpus" and "jobs" of a latest snapshot and "metrics" and
// "metricHistory" of a run when their "summaryJSON" reads. Never fails.
FirestoreFields firestoreFields(const CloudRecordFields& fields, std::string_view recordType);

// The fields a save names in its update mask: every written field and every field the record type may leave out,
// so that a field the record no longer carries is removed from the document. Sorted by code point.
std::vector<std::string> updateMaskFieldPaths(const FirestoreFields& fields, std::string_view recordType);

// {"fields": {...}}; throws JsonError for a value that JSON cannot hold.
std::string documentBody(const FirestoreFields& fields);

// The message of a JSON error body {"error": {"message": "..."}}, cut to at most kDescriptionBytes bytes and 500
// user-perceived characters, at a character boundary; none otherwise.
std::optional<std::string> errorMessage(std::string_view body);

// The rules of one list reply of the "alertRules" collection, in order; documents that do not read are skipped.
// `now` stamps a rule whose update time does not read. Throws FirebaseSyncError::invalidResponse when the body is
// not JSON.
std::vector<ExperimentAlertRule> decodeAlertRules(std::string_view body, Date now);

// One page of a collection listing: the documents' full names and the token of the next page. Never fails; a body
// that is not JSON, not an object or whose "documents" is not an array of objects is not readable.
struct DocumentPage {
    std::vector<std::string> names;
    std::optional<std::string> nextPageToken;
    bool isReadable = true;
};
DocumentPage documentPage(std::string_view body);

// Readers of one value object (the member of "fields"), or of nothing.
// A "doubleValue" number, else an "integerValue" text read in full as a floating-point number. Not finite for the
// texts "NaN", "Infinity" and "-Infinity" in "doubleValue" and for an "integerValue" that is NaN or overflows; the
// rule decoding skips a document holding such a number.
std::optional<double> doubleValue(const Json* value);
// RFC 3339 text with or without fractional seconds.
std::optional<Date> dateValue(const Json* value);

// An id that goes into an address as exactly one path segment, percent-encoded. Throws
// FirebaseSyncError::invalidURL for an empty id, "." and "..", which no escaping keeps a segment of its own.
std::string pathSegment(std::string_view id);

// The base address with each component appended as one escaped path segment; a path the base already has stays in
// front. Throws FirebaseSyncError::invalidURL for a base with a query or fragment and for components pathSegment
// refuses.
std::string appendedPath(std::string_view base, std::initializer_list<std::string_view> components);

// A project id or user id that may stand in an address: printable UTF-8 text without "/", "?" and "#", not "."
// or "..", 1 to 128 bytes.
bool isSafeIdentifier(std::string_view id);

// The longest lifetime a token is kept for, whatever its reply says.
inline constexpr double kMaxTokenLifetimeSeconds = 86400;

// A token lifetime in seconds: a decimal number (digits, an optional fraction and exponent, nothing around them) kept
// to at most kMaxTokenLifetimeSeconds; none for any other text and for a number too large to be finite.
std::optional<double> tokenLifetimeSeconds(std::string_view expiresIn);

} // namespace halvorin::firestore
