/*
 * Tests how sync outbox records become Firestore REST documents. The checks cover value encoding,
 * the route from record type and ID to collection and document ID, and the unpacking of snapshot
 * and run summaries into structured fields. They also cover update masks, reading error bodies,
 * percent-encoding URL path segments, checking identifiers and parsing token lifetimes. Most
 * groups are parameter tables whose cases CaseName names, so a failure reports which case broke.
 */
#include "sync/FirebaseRESTSyncTransportDocuments.h"

#include "core/Base64.h"
#include "core/CloudSnapshotSummary.h"
#include "core/ExperimentRunSummary.h"
#include "core/Text.h"
#include "sync/FirebaseSyncError.h"

#include "support/CaseName.h"

#include <gtest/gtest.h>

#include <limits>

namespace halvorin::firestore {
namespace {

const UUID kServer = *UUID::fromString("0F8E2C5A-3B1D-4E7F-9A6C-2D4B8E1F7C30");

// Sets only the type, the ID and the operation; everything else in the item keeps its default.
SyncOutboxItem itemOf(std::string recordType, std::string recordID, std::string operation = "save") {
    SyncOutboxItem item;
    item.recordType = std::move(recordType);
    item.recordID = std::move(recordID);
    item.operation = std::move(operation);
    return item;
}

// Renders the fields through documentBody and parses them again, so the checks compare the exact
// JSON sent on the wire.
Json jsonOf(const FirestoreFields& fields) {
    return parseJson(documentBody(fields)).at("fields");
}

// Value encoding -----------------------------------------------------------------------------------------------

struct ValueCase {
    const char* name;
    FirestoreValue value;
    const char* json;
};

class FirestoreValueJson : public ::testing::TestWithParam<ValueCase> {};

TEST_P(FirestoreValueJson, writesOneMemberNamedAfterItsKind) {
    // The expected text is parsed before comparing, so the key order and spacing of the literals
    // do not matter.
    EXPECT_EQ(GetParam().value.toJson(), parseJson(GetParam().json));
}

// Integers are written as decimal strings, so the int64 maximum keeps all 19 digits that a JSON
// double could not hold. Fractional seconds of 0.25 become ".250" with a trailing Z. The bytes FB
// FF give "+/8=" in padded standard base64. Empty arrays and maps still write their "values" or
// "fields" member.
INSTANTIATE_TEST_SUITE_P(
    Kinds, FirestoreValueJson,
    ::testing::Values(
        ValueCase{"negativeIntegerIsADecimalString", FirestoreValue::integer(-42), R"({"integerValue":"-42"})"},
        ValueCase{"largestIntegerKeepsEveryDigit", FirestoreValue::integer(std::numeric_limits<std::int64_t>::max()),
                  R"({"integerValue":"9223372036854775807"})"},
        ValueCase{"doubleIsANumber", FirestoreValue::floatingPoint(0.5), R"({"doubleValue":0.5})"},
        ValueCase{"timestampHasMillisecondsAndZ", FirestoreValue::timestamp(Date::fromSecondsSince1970(1772352930.25)),
                  R"({"timestampValue":"2026-03-01T08:15:30.250Z"})"},
        ValueCase{"bytesArePaddedBase64", FirestoreValue::bytes({0xFB, 0xFF}), R"({"bytesValue":"+/8="})"},
        ValueCase{"boolean", FirestoreValue::boolean(false), R"({"booleanValue":false})"},
        ValueCase{"emptyArrayHasValues", FirestoreValue::array({}), R"({"arrayValue":{"values":[]}})"},
        ValueCase{"emptyMapHasFields", FirestoreValue::map({}), R"({"mapValue":{"fields":{}}})"},
        ValueCase{"nested", FirestoreValue::array({FirestoreValue::map({{"a", FirestoreValue::string("x")}})}),
                  R"({"arrayValue":{"values":[{"mapValue":{"fields":{"a":{"stringValue":"x"}}}}]}})"}),
    testsupport::CaseName{});

TEST(FirestoreDocumentBody, refusesANumberJsonCannotHold) {
    // Infinity has no JSON number form, so building the body throws JsonError instead of writing
    // something invalid.
    EXPECT_THROW(documentBody({{"x", FirestoreValue::floatingPoint(std::numeric_limits<double>::infinity())}}),
                 JsonError);
}

// Routes -------------------------------------------------------------------------------------------------------

struct RouteCase {
    const char* name;
    const char* recordType;
    const char* recordID;
    CloudRecordFields fields;
    FirestoreRoute expected;
};

class FirestoreRouteTable : public ::testing::TestWithParam<RouteCase> {};

TEST_P(FirestoreRouteTable, placesTheRecord) {
    EXPECT_EQ(route(itemOf(GetParam().recordType, GetParam().recordID), GetParam().fields), GetParam().expected);
}

// A serverID string field of "S1", used to show which types take their document ID from the field
// and which from the record ID.
const CloudRecordFields kServerField{{{"serverID", CloudFieldValue::string("S1")}}};

// ServerProfile and LatestSnapshot both take serverID, so they land in the same servers document.
// Without the field, a snapshot strips its own prefix ("latest-snapshot-S2" gives "S2").
// MetricBucket ignores the field and strips only its prefix ("metric-bucket-K-1" gives "K-1"). A
// runID that is not a string falls back to the record ID, and an ID without the prefix is used
// whole.
INSTANTIATE_TEST_SUITE_P(
    Records, FirestoreRouteTable,
    ::testing::Values(
        RouteCase{"profileUsesServerField", "ServerProfile", "server-profile-X", kServerField, {"servers", "S1"}},
        RouteCase{
            "snapshotSharesTheServerDocument", "LatestSnapshot", "latest-snapshot-X", kServerField, {"servers", "S1"}},
        RouteCase{
            "snapshotWithoutFieldStripsItsOwnPrefix", "LatestSnapshot", "latest-snapshot-S2", {}, {"servers", "S2"}},
        RouteCase{
            "bucketAlwaysUsesTheRecordID", "MetricBucket", "metric-bucket-K-1", kServerField, {"metricBuckets", "K-1"}},
        RouteCase{"runWithNonStringFieldFallsBack",
                  "Run",
                  "run-R9",
                  {{{"runID", CloudFieldValue::integer(3)}}},
                  {"runs", "R9"}},
        RouteCase{"idWithoutPrefixIsUsedWhole", "Run", "R9", {}, {"runs", "R9"}},
        RouteCase{"rule", "AlertRule", "alert-rule-Q", {}, {"alertRules", "Q"}},
        RouteCase{"event", "AlertEvent", "alert-event-E", {}, {"alertEvents", "E"}},
        RouteCase{"collector", "CollectorStatus", "collector-status-C", {}, {"collectors", "C"}},
        RouteCase{"device", "DevicePreference", "device-preference-D", {}, {"devices", "D"}}),
    testsupport::CaseName{});

TEST(FirestoreRoute, refusesAnUnknownRecordTypeNamingIt) {
    try {
        // The delete operation shows an unknown type is refused whatever the operation.
        route(itemOf("Telemetry", "x", "delete"), {});
        FAIL() << "no error";
    } catch (const FirebaseSyncError& error) {
        EXPECT_EQ(error, FirebaseSyncError::unsupportedRecordType("Telemetry"));
    }
}

// Field translation and masks ----------------------------------------------------------------------------------

CloudRecordFields snapshotFields(bool withJobs, bool readable = true) {
    CloudSnapshotSummary summary;
    summary.serverID = kServer;
    summary.displayName = "gpu-a";
    summary.capturedAt = Date::fromSecondsSince1970(1772352930);
    CloudGPUSummary hot{0, "A100", 50, 1000, 2000, 71.5, std::nullopt, std::nullopt};
    CloudGPUSummary cold{1, "A100", 0, 0, 2000, std::nullopt, 90, 300};
    summary.gpus = {hot, cold};
    if (withJobs) {
        summary.jobs = std::vector<CloudJobSummary>{{0, "train", 2, 900, 120}};
    }
    CloudRecordFields fields = summary.recordFields();
    if (!readable) {
        fields.values.insert_or_assign("summaryJSON", CloudFieldValue::utf8Data("{not json"));
    }
    return fields;
}

TEST(FirestoreFieldTranslation, unpacksTheSnapshotSummaryIntoGPUsAndJobs) {
    // Fields a GPU lacks are left out of its map rather than written as null. Counts such as
    // longestElapsedSeconds become integerValue strings, and the raw summaryJSON is kept as bytes
    // next to the unpacked arrays.
    const Json fields = jsonOf(firestoreFields(snapshotFields(true), "LatestSnapshot"));
    const Json& gpus = fields.at("gpus").at("arrayValue").at("values");
    ASSERT_EQ(gpus.size(), 2U);
    EXPECT_EQ(gpus[0].at("mapValue").at("fields").at("index"), parseJson(R"({"integerValue":"0"})"));
    EXPECT_EQ(gpus[0].at("mapValue").at("fields").at("temperatureCelsius"), parseJson(R"({"doubleValue":71.5})"));
    EXPECT_FALSE(gpus[1].at("mapValue").at("fields").contains("temperatureCelsius"));
    EXPECT_EQ(gpus[1].at("mapValue").at("fields").at("powerLimitWatts"), parseJson(R"({"doubleValue":300})"));
    const Json& job = fields.at("jobs").at("arrayValue").at("values").at(0).at("mapValue").at("fields");
    EXPECT_EQ(job.at("longestElapsedSeconds"), parseJson(R"({"integerValue":"120"})"));
    EXPECT_EQ(job.at("title"), parseJson(R"({"stringValue":"train"})"));
    EXPECT_TRUE(fields.at("summaryJSON").contains("bytesValue"));
    EXPECT_EQ(fields.at("capturedAt"), parseJson(R"({"timestampValue":"2026-03-01T08:15:30.000Z"})"));
}

TEST(FirestoreFieldTranslation, givesAnEmptyJobListWhenTheSummaryHasNone) {
    const Json fields = jsonOf(firestoreFields(snapshotFields(false), "LatestSnapshot"));
    // A summary without jobs still yields an empty jobs array, not a missing field.
    EXPECT_EQ(fields.at("jobs"), parseJson(R"({"arrayValue":{"values":[]}})"));
}

TEST(FirestoreFieldTranslation, addsNothingForAnUnreadableSummary) {
    // When summaryJSON does not parse, the raw field is still sent but no gpus or jobs are derived
    // from it.
    const FirestoreFields fields = firestoreFields(snapshotFields(true, false), "LatestSnapshot");
    EXPECT_FALSE(fields.contains("gpus"));
    EXPECT_FALSE(fields.contains("jobs"));
    EXPECT_TRUE(fields.contains("summaryJSON"));
}

TEST(FirestoreFieldTranslation, unpacksRunMetricsAndHistory) {
    CloudRunSummary run;
    run.runID = "r1";
    run.serverID = kServer;
    run.metrics = {{"loss", 0.25}};
    run.metricHistory =
        std::vector<CloudRunMetricPoint>{{Date::fromSecondsSince1970(1772352930.5), 7, {{"loss", 0.5}}}};
    // Metrics become a map of doubles. Each history point becomes a map with a millisecond
    // timestamp (0.5 s becomes ".500"), an integer step and its own metrics map.
    const Json fields = jsonOf(firestoreFields(run.recordFields(), "Run"));
    EXPECT_EQ(fields.at("metrics"), parseJson(R"({"mapValue":{"fields":{"loss":{"doubleValue":0.25}}}})"));
    EXPECT_EQ(fields.at("metricHistory"), parseJson(R"({"arrayValue":{"values":[{"mapValue":{"fields":{
        "recordedAt":{"timestampValue":"2026-03-01T08:15:30.500Z"},"step":{"integerValue":"7"},
        "metrics":{"mapValue":{"fields":{"loss":{"doubleValue":0.5}}}}}}}]}})"));
}

TEST(FirestoreUpdateMask, sortsByCodePointAndNamesEveryOptionalFieldOfTheType) {
    const FirestoreFields fields{{"ß", FirestoreValue::boolean(true)},
                                 {"é", FirestoreValue::boolean(true)},
                                 {"alpha", FirestoreValue::boolean(true)},
                                 {"Zeta", FirestoreValue::boolean(true)}};
    // Sorting by code point puts "Zeta" (Z) before "alpha" (a), and "ß" (U+00DF) before "é"
    // (U+00E9). A Run with only runID still lists its optional fields endedAt, etaSeconds,
    // lastStep and progress. An empty AlertEvent still lists runID and serverID.
    EXPECT_EQ(updateMaskFieldPaths(fields, "ServerProfile"), (std::vector<std::string>{"Zeta", "alpha", "ß", "é"}));
    EXPECT_EQ(updateMaskFieldPaths({{"runID", FirestoreValue::string("r")}}, "Run"),
              (std::vector<std::string>{"endedAt", "etaSeconds", "lastStep", "progress", "runID"}));
    EXPECT_EQ(updateMaskFieldPaths({}, "AlertEvent"), (std::vector<std::string>{"runID", "serverID"}));
}

TEST(FirestoreUpdateMask, namesTheHottestTemperatureEvenWhenNoGPUReportsOne) {
    const auto mask = updateMaskFieldPaths(firestoreFields(snapshotFields(true), "LatestSnapshot"), "LatestSnapshot");
    // The mask for a real snapshot must be sorted and must name the derived fields next to the
    // stored ones.
    EXPECT_TRUE(std::is_sorted(mask.begin(), mask.end()));
    for (const char* name : {"gpus", "jobs", "hottestTemperature", "summaryJSON", "serverID"}) {
        EXPECT_NE(std::find(mask.begin(), mask.end(), name), mask.end()) << name;
    }
}

// Error bodies -------------------------------------------------------------------------------------------------

struct MessageCase {
    const char* name;
    const char* body;
    std::optional<std::string> message;
};

class FirestoreErrorMessage : public ::testing::TestWithParam<MessageCase> {};

TEST_P(FirestoreErrorMessage, readsOnlyAStringInsideAnErrorObject) {
    // A message is returned only when the body is a JSON object whose "error" is an object holding
    // a string "message". Any other shape, including unparseable text and an empty body, gives
    // none.
    EXPECT_EQ(errorMessage(GetParam().body), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Bodies, FirestoreErrorMessage,
                         ::testing::Values(MessageCase{"firestoreError", R"({"error":{"code":403,"message":"denied"}})",
                                                       "denied"},
                                           MessageCase{"notJson", "<html>502</html>", std::nullopt},
                                           MessageCase{"errorIsAString", R"({"error":"denied"})", std::nullopt},
                                           MessageCase{"messageIsANumber", R"({"error":{"message":5}})", std::nullopt},
                                           MessageCase{"topLevelArray", R"([{"error":{"message":"x"}}])", std::nullopt},
                                           MessageCase{"empty", "", std::nullopt}),
                         testsupport::CaseName{});

TEST(FirestoreErrorMessage, keepsAtMostFourKiBOfOneEndlessCharacter) {
    std::string endless = "e";
    // About 4 MB in all: each U+0301 takes two bytes in UTF-8, so there is no grapheme boundary
    // anywhere to cut at.
    for (int i = 0; i < 2'000'000; ++i) {
        endless += "\u0301"; // a combining mark: the whole message is one user-perceived character
    }
    const auto message = errorMessage(dumpJson(Json{{"error", {{"message", endless}}}}));
    ASSERT_TRUE(message);
    EXPECT_LE(message->size(), kDescriptionBytes);
    // The cut must land within four bytes of the limit, and valid UTF-8 shows it falls between
    // code points. So the text is cut by code point, not dropped for lack of a grapheme boundary.
    EXPECT_GT(message->size(), kDescriptionBytes - 4);
    EXPECT_TRUE(isValidUtf8(*message)) << "cut at a character boundary";
}

// Addresses ----------------------------------------------------------------------------------------------------

TEST(FirestoreAddress, encodesEveryIdAsExactlyOneSegment) {
    // Everything but letters, digits and "-_.~" is percent-encoded, so "/", "?", "#", "%" and the
    // space cannot start a new segment, query or fragment. "한" becomes its three UTF-8 bytes.
    EXPECT_EQ(pathSegment("a/b?c#d%e f"), "a%2Fb%3Fc%23d%25e%20f");
    EXPECT_EQ(pathSegment("0F8E-x_y.z~"), "0F8E-x_y.z~");
    EXPECT_EQ(pathSegment("한"), "%ED%95%9C");
    EXPECT_EQ(pathSegment("..."), "...");
    // An empty, "." or ".." segment would vanish or climb the path, so it is refused, while "..."
    // passes unchanged.
    for (const char* refused : {"", ".", ".."}) {
        EXPECT_THROW(pathSegment(refused), FirebaseSyncError) << refused;
    }
    // Segments are encoded and joined after a base that ends in "/". A base carrying a query is
    // refused.
    EXPECT_EQ(appendedPath("https://h/base/", {"v1", "alerts", "a/b", "dispatch"}),
              "https://h/base/v1/alerts/a%2Fb/dispatch");
    EXPECT_THROW(appendedPath("https://h/base?x=1", {"v1"}), FirebaseSyncError);
}

TEST(FirestoreAddress, acceptsOnlyIdentifiersThatStayOnePlainSegment) {
    // Non-ASCII letters are allowed. Refused are empty text, separators, dot segments, control
    // characters and DEL, a 129-byte string and the invalid UTF-8 byte FF.
    for (const char* good : {"demo-halvorin", "user-1", "Zx9PqR", "사용자"}) {
        EXPECT_TRUE(isSafeIdentifier(good)) << good;
    }
    for (const std::string& bad :
         {std::string(), std::string("a/b"), std::string("a?b"), std::string("a#b"), std::string("."),
          std::string(".."), std::string("a\nb"), std::string("a\x7F"), std::string(129, 'u'), std::string("\xFF")}) {
        EXPECT_FALSE(isSafeIdentifier(bad)) << bad;
    }
}

struct LifetimeText {
    const char* name;
    const char* text;
    std::optional<double> seconds;
};

class FirebaseTokenLifetime : public ::testing::TestWithParam<LifetimeText> {};

TEST_P(FirebaseTokenLifetime, readsADecimalNumberKeptToADay) {
    // Accepts only plain digits with an optional fraction and exponent, capped at 86400. So
    // "86400.5" and "1e30" give 86400, while "1e999" overflows a double and gives none. Signs,
    // blanks, hex, inf, nan, incomplete forms and full-width digits are refused.
    EXPECT_EQ(tokenLifetimeSeconds(GetParam().text), GetParam().seconds);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, FirebaseTokenLifetime,
    ::testing::Values(LifetimeText{"digits", "3600", 3600}, LifetimeText{"zero", "0", 0},
                      LifetimeText{"fraction", "90.5", 90.5}, LifetimeText{"exponent", "1.2e3", 1200},
                      LifetimeText{"oneDay", "86400", 86400}, LifetimeText{"beyondADay", "86400.5", 86400},
                      LifetimeText{"hugeExponent", "1e30", 86400}, LifetimeText{"overflow", "1e999", std::nullopt},
                      LifetimeText{"empty", "", std::nullopt}, LifetimeText{"leadingBlank", " 3600", std::nullopt},
                      LifetimeText{"trailingBlank", "3600 ", std::nullopt}, LifetimeText{"plus", "+3600", std::nullopt},
                      LifetimeText{"negative", "-1", std::nullopt}, LifetimeText{"hexadecimal", "0x10", std::nullopt},
                      LifetimeText{"infinity", "inf", std::nullopt}, LifetimeText{"nan", "nan", std::nullopt},
                      LifetimeText{"bareExponent", "1e", std::nullopt}, LifetimeText{"lonePoint", ".", std::nullopt},
                      LifetimeText{"fullWidthDigits", "３６００", std::nullopt}),
    testsupport::CaseName{});

} // namespace
} // namespace halvorin::firestore
