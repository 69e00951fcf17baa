/*
 * Checks the typed field map that each cloud record becomes, and its JSON payload of the form
 * {"values":{name:{case:{"_0":value}}}}, where case is one of string, int, double, bool, date or
 * data. The first tests cover the Base64 used for data fields, then the golden payload for every
 * value kind. After those come the error kinds that decoding reports, the extras it tolerates, and
 * the refusal of non-finite numbers. The last part covers record names, which field each record
 * type uses as its revision date, and the rule that decides whether a remote copy wins over an
 * incoming one.
 */
#include "core/CloudRecordFields.h"
#include "core/Base64.h"

#include "GoldenPayload.h"
#include "support/CaseName.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace halvorin {
namespace {

using Bytes = CloudFieldValue::Bytes;

// Copies the characters' bytes, so test inputs can be written as text.
Bytes bytesOf(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

const UUID kServer = *UUID::fromString("0f8e2c5a-3b1d-4e7f-9a6c-2d4b8e1f7c30");
const Date kCapturedAt = Date::fromSecondsSince1970(1709294400.25);

struct Base64Case {
    const char* name;
    Bytes bytes;
    const char* text;
};

class Base64RoundTrip : public ::testing::TestWithParam<Base64Case> {};

// Each row is checked both ways: encoding must give the exact padded text, and decoding that text
// must give back the bytes.
TEST_P(Base64RoundTrip, encodesAndDecodesExactly) {
    EXPECT_EQ(base64Encoded(GetParam().bytes), GetParam().text);
    EXPECT_EQ(base64Decoded(GetParam().text), GetParam().bytes);
}

// The rows follow the padding rule: 1 byte gives 2 characters and 2 pads, 2 bytes give 3 and 1
// pad, and 3 bytes give 4 with none. The bytes 0xFB 0xFF 0xBF produce the '+' and '/' characters.
INSTANTIATE_TEST_SUITE_P(
    Rfc4648, Base64RoundTrip,
    ::testing::Values(Base64Case{"empty", {}, ""}, Base64Case{"oneByteTwoPads", bytesOf("f"), "Zg=="},
                      Base64Case{"twoBytesOnePad", bytesOf("fo"), "Zm8="},
                      Base64Case{"threeBytesNoPad", bytesOf("foo"), "Zm9v"},
                      Base64Case{"sixBytes", bytesOf("foobar"), "Zm9vYmFy"},
                      Base64Case{"highBitsAndZeroBytes", Bytes{0x00, 0xFF, 0x10, 0x80, 0x61}, "AP8QgGE="},
                      Base64Case{"plusAndSlash", Bytes{0xFB, 0xFF, 0xBF}, "+/+/"}),
    testsupport::CaseName{});

struct RejectedBase64 {
    const char* name;
    const char* text;
};

class Base64Rejection : public ::testing::TestWithParam<RejectedBase64> {};

// Decoding is strict and reports a failure as nullopt rather than by throwing.
TEST_P(Base64Rejection, givesNone) {
    EXPECT_EQ(base64Decoded(GetParam().text), std::nullopt);
}

// Anything outside the canonical padded form is rejected: missing or misplaced padding, the
// URL-safe alphabet, any whitespace, and "Zh==", whose last character carries bits that the
// padding says must be zero.
INSTANTIATE_TEST_SUITE_P(
    Invalid, Base64Rejection,
    ::testing::Values(RejectedBase64{"missingPadding", "Zg"}, RejectedBase64{"lengthNotMultipleOfFour", "Zm9vY"},
                      RejectedBase64{"characterOutsideAlphabet", "Zm9v!A=="}, RejectedBase64{"urlSafeAlphabet", "-_-_"},
                      RejectedBase64{"padInsideText", "Zg==Zm8="}, RejectedBase64{"padBeforeData", "Z=g="},
                      RejectedBase64{"onlyPadding", "===="}, RejectedBase64{"threePads", "Z==="},
                      RejectedBase64{"nonZeroBitsBeforePadding", "Zh=="}, RejectedBase64{"lineBreak", "Zm9v\nYmFy"},
                      RejectedBase64{"trailingBlank", "Zm9v "}),
    testsupport::CaseName{});

// One field of each kind with edge values: escapes and a control byte in text, both 64-bit limits,
// and 2^53 + 1, which a double cannot hold exactly, so integers must not pass through double. It
// also has 2 as a floating point, the reference date and one second before it, and empty data.
TEST(CloudRecordFieldsPayload, everyKindMatchesGoldenPayload) {
    const CloudRecordFields fields{{
        {"text", CloudFieldValue::string("Halvorin \"GPU\" 서버\n\t\x01/")},
        {"largest", CloudFieldValue::integer(std::numeric_limits<std::int64_t>::max())},
        {"smallest", CloudFieldValue::integer(std::numeric_limits<std::int64_t>::min())},
        {"beyondDoublePrecision", CloudFieldValue::integer(9007199254740993)},
        {"ratio", CloudFieldValue::floatingPoint(0.1)},
        {"whole", CloudFieldValue::floatingPoint(2)},
        {"flag", CloudFieldValue::boolean(false)},
        {"referenceDate", CloudFieldValue::date(Date::fromSecondsSince1970(Date::kReferenceOffset))},
        {"secondBefore", CloudFieldValue::date(Date::fromSecondsSince1970(Date::kReferenceOffset - 1))},
        {"capturedAt", CloudFieldValue::date(kCapturedAt)},
        {"bytes", CloudFieldValue::data(Bytes{0x00, 0xFF, 0x10, 0x80, 0x61})},
        {"empty", CloudFieldValue::data({})},
    }};
    testsupport::expectGoldenPayload(fields, "field-values.json");
}

// An empty map encodes to exactly this text, the payload used for deletion, and the text decodes
// back to an empty map.
TEST(CloudRecordFieldsPayload, emptyMapIsTheDeletePayload) {
    EXPECT_EQ(emptyCloudRecordPayload(), R"({"values":{}})");
    EXPECT_EQ(decodeCloudRecordFields(R"({"values":{}})"), CloudRecordFields{});
}

// Equality compares the value kind first, so integer 1, double 1 and a date all differ, and text
// does not equal data even when the text is that data's Base64. As doubles, 0.0 and -0.0 are
// equal. utf8Data is data made from the string's bytes.
TEST(CloudRecordFieldsPayload, valueKindsAreDistinctForEquality) {
    EXPECT_NE(CloudFieldValue::integer(1), CloudFieldValue::floatingPoint(1));
    EXPECT_NE(CloudFieldValue::floatingPoint(0), CloudFieldValue::date(Date::fromReferenceSeconds(0)));
    EXPECT_NE(CloudFieldValue::string("QQ=="), CloudFieldValue::data(bytesOf("A")));
    EXPECT_EQ(CloudFieldValue::floatingPoint(0.0), CloudFieldValue::floatingPoint(-0.0));
    EXPECT_EQ(CloudFieldValue::utf8Data("{}"), CloudFieldValue::data(bytesOf("{}")));
}

struct RejectedPayload {
    const char* name;
    const char* payload;
    CloudFieldCodingError::Kind kind;
};

class PayloadRejection : public ::testing::TestWithParam<RejectedPayload> {};

// Decoding either returns the whole map or throws. Each row checks the error kind and prints the
// description if the kind differs.
TEST_P(PayloadRejection, failsWithoutPartialMap) {
    try {
        decodeCloudRecordFields(GetParam().payload);
        FAIL() << "decoded";
    } catch (const CloudFieldCodingError& error) {
        EXPECT_EQ(error.kind(), GetParam().kind) << error.errorDescription();
    }
}

using K = CloudFieldCodingError::Kind;

// Malformed JSON, a fraction or out-of-range integer and bad Base64 are dataCorrupted; a JSON
// value of the wrong type is typeMismatch; a missing "values" or "_0" key is keyNotFound. The last
// row shows that one bad field fails the whole payload.
INSTANTIATE_TEST_SUITE_P(
    Invalid, PayloadRejection,
    ::testing::Values(
        RejectedPayload{"notJson", R"({"values":)", K::dataCorrupted},
        RejectedPayload{"topLevelArray", R"([])", K::typeMismatch},
        RejectedPayload{"missingValues", R"({"fields":{}})", K::keyNotFound},
        RejectedPayload{"nullValues", R"({"values":null})", K::typeMismatch},
        RejectedPayload{"valuesArray", R"({"values":[]})", K::typeMismatch},
        RejectedPayload{"fieldNotObject", R"({"values":{"a":1}})", K::typeMismatch},
        RejectedPayload{"noCaseKey", R"({"values":{"a":{}}})", K::typeMismatch},
        RejectedPayload{"missingInnerValue", R"({"values":{"a":{"int":{}}}})", K::keyNotFound},
        RejectedPayload{"innerNotObject", R"({"values":{"a":{"int":1}}})", K::typeMismatch},
        RejectedPayload{"stringHoldsNumber", R"({"values":{"a":{"string":{"_0":1}}}})", K::typeMismatch},
        RejectedPayload{"intHoldsText", R"({"values":{"a":{"int":{"_0":"1"}}}})", K::typeMismatch},
        RejectedPayload{"intHoldsFraction", R"({"values":{"a":{"int":{"_0":1.5}}}})", K::dataCorrupted},
        RejectedPayload{"intBeyond64Bits", R"({"values":{"a":{"int":{"_0":9223372036854775808}}}})", K::dataCorrupted},
        RejectedPayload{"doubleHoldsText", R"({"values":{"a":{"double":{"_0":"0.5"}}}})", K::typeMismatch},
        RejectedPayload{"boolHoldsNumber", R"({"values":{"a":{"bool":{"_0":1}}}})", K::typeMismatch},
        RejectedPayload{"dateHoldsText", R"({"values":{"a":{"date":{"_0":"2024-03-01T12:00:00Z"}}}})", K::typeMismatch},
        RejectedPayload{"dataHoldsNumber", R"({"values":{"a":{"data":{"_0":12}}}})", K::typeMismatch},
        RejectedPayload{"dataNotBase64", R"({"values":{"a":{"data":{"_0":"Zm9v!"}}}})", K::dataCorrupted},
        RejectedPayload{"oneBadFieldAmongGoodOnes", R"({"values":{"a":{"int":{"_0":1}},"b":{"data":{"_0":"Zg"}}}})",
                        K::dataCorrupted}),
    testsupport::CaseName{});

struct KeyCountCase {
    const char* name;
    const char* field;
};

class CaseKeyCount : public ::testing::TestWithParam<KeyCountCase> {};

// A case object needs exactly one recognised case key, and unknown keys are not counted. A lone
// unknown or mis-cased key therefore fails as zero keys, just as two real keys fail, and both give
// the same text.
TEST_P(CaseKeyCount, failsWithTheDecodersText) {
    try {
        cloudFieldValueFromJson(parseJson(GetParam().field));
        FAIL() << "decoded";
    } catch (const CloudFieldCodingError& error) {
        EXPECT_EQ(error.kind(), K::typeMismatch);
        EXPECT_EQ(error.errorDescription(), "Invalid number of keys found, expected one.");
    }
}

INSTANTIATE_TEST_SUITE_P(NotExactlyOne, CaseKeyCount,
                         ::testing::Values(KeyCountCase{"twoCaseKeys", R"({"string":{"_0":"a"},"int":{"_0":1}})"},
                                           KeyCountCase{"onlyUnknownKey", R"({"integer":{"_0":1}})"},
                                           KeyCountCase{"caseNamesAreCaseSensitive", R"({"Int":{"_0":1}})"}),
                         testsupport::CaseName{});

struct IgnoredCase {
    const char* name;
    const char* payload;
    CloudRecordFields expected;
};

class PayloadLeniency : public ::testing::TestWithParam<IgnoredCase> {};

// Keys that name no case are skipped, only "_0" is read, and numbers cross between int and double
// when the value fits: 3.0 reads as integer 3 and 3 as double 3.
TEST_P(PayloadLeniency, ignoresWhatCarriesNoField) {
    EXPECT_EQ(decodeCloudRecordFields(GetParam().payload), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Ignored, PayloadLeniency,
    ::testing::Values(IgnoredCase{"unknownKeyBesideCase", R"({"values":{"a":{"int":{"_0":7},"note":"x"}}})",
                                  CloudRecordFields{{{"a", CloudFieldValue::integer(7)}}}},
                      IgnoredCase{"extraMemberBesideValue", R"({"values":{"a":{"bool":{"_0":true,"_1":false}}}})",
                                  CloudRecordFields{{{"a", CloudFieldValue::boolean(true)}}}},
                      IgnoredCase{"unknownTopLevelKey", R"({"values":{},"recordType":"Run"})", CloudRecordFields{}},
                      IgnoredCase{"integralDoubleForInt", R"({"values":{"a":{"int":{"_0":3.0}}}})",
                                  CloudRecordFields{{{"a", CloudFieldValue::integer(3)}}}},
                      IgnoredCase{"integerForDouble", R"({"values":{"a":{"double":{"_0":3}}}})",
                                  CloudRecordFields{{{"a", CloudFieldValue::floatingPoint(3)}}}}),
    testsupport::CaseName{});

struct NonFiniteCase {
    const char* name;
    CloudFieldValue value;
};

class NonFiniteEncoding : public ::testing::TestWithParam<NonFiniteCase> {};

// Encoding throws invalidValue for a NaN or infinite double or date, even beside a good field.
// payload stays nullopt only if encode throws, so a returned payload fails the test.
TEST_P(NonFiniteEncoding, failsWithInvalidValueAndWritesNothing) {
    const CloudRecordFields fields{{{"ok", CloudFieldValue::floatingPoint(1)}, {"bad", GetParam().value}}};
    std::optional<std::string> payload;
    try {
        payload = encodeCloudRecordFields(fields);
    } catch (const CloudFieldCodingError& error) {
        EXPECT_EQ(error.kind(), K::invalidValue);
    }
    EXPECT_EQ(payload, std::nullopt) << "nlohmann would have written null here";
}

INSTANTIATE_TEST_SUITE_P(
    NotFinite, NonFiniteEncoding,
    ::testing::Values(
        NonFiniteCase{"notANumber", CloudFieldValue::floatingPoint(std::nan(""))},
        NonFiniteCase{"positiveInfinity", CloudFieldValue::floatingPoint(std::numeric_limits<double>::infinity())},
        NonFiniteCase{"negativeInfinity", CloudFieldValue::floatingPoint(-std::numeric_limits<double>::infinity())},
        NonFiniteCase{"dateNotANumber", CloudFieldValue::date(Date::fromSecondsSince1970(std::nan("")))}),
    testsupport::CaseName{});

// Invalid UTF-8 in text does not make encoding fail; the byte 0xFF comes back as the replacement
// character U+FFFD, encoded as EF BF BD.
TEST(CloudRecordFieldsPayload, invalidUtf8TextIsRepairedNotRefused) {
    const CloudRecordFields fields{{{"hostname", CloudFieldValue::string("gpu\xFF-01")}}};
    EXPECT_EQ(decodeCloudRecordFields(encodeCloudRecordFields(fields)).values.at("hostname"),
              CloudFieldValue::string("gpu\xEF\xBF\xBD-01"));
}

struct NameCase {
    const char* name;
    std::string recordName;
    const char* expected;
};

class RecordNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(RecordNames, prefixFollowedByKey) {
    EXPECT_EQ(GetParam().recordName, GetParam().expected);
}

// UUID keys are written in upper case, while other keys go in unchanged, with no escaping of '/'
// or blanks. An empty run ID gives only the prefix, and the collector prefix is
// "collector-status-".
INSTANTIATE_TEST_SUITE_P(
    Prefixes, RecordNames,
    ::testing::Values(
        NameCase{"serverProfileUpperCasesUUID", CloudRecordIdentity::serverProfile(kServer),
                 "server-profile-0F8E2C5A-3B1D-4E7F-9A6C-2D4B8E1F7C30"},
        NameCase{"latestSnapshotUpperCasesUUID", CloudRecordIdentity::latestSnapshot(kServer),
                 "latest-snapshot-0F8E2C5A-3B1D-4E7F-9A6C-2D4B8E1F7C30"},
        NameCase{"metricBucketKeepsKey", CloudRecordIdentity::metricBucket("S-gpu-a-300"), "metric-bucket-S-gpu-a-300"},
        NameCase{"runOfEmptyId", CloudRecordIdentity::run(""), "run-"},
        NameCase{"alertRuleNoEscaping", CloudRecordIdentity::alertRule("a/b c"), "alert-rule-a/b c"},
        NameCase{"alertEvent", CloudRecordIdentity::alertEvent("diagnostic-1"), "alert-event-diagnostic-1"},
        NameCase{"collector", CloudRecordIdentity::collector("c1"), "collector-status-c1"},
        NameCase{"devicePreference", CloudRecordIdentity::devicePreference("mac-X"), "device-preference-mac-X"}),
    testsupport::CaseName{});

struct RevisionCase {
    const char* name;
    const char* recordType;
    std::optional<std::string> field;
};

class RevisionFields : public ::testing::TestWithParam<RevisionCase> {};

// Each record type names its revision field. Type names match exactly, so "run" and unknown types
// give nullopt.
TEST_P(RevisionFields, namesTheDateFieldOfEachType) {
    EXPECT_EQ(CloudRecordRevision::fieldName(GetParam().recordType), GetParam().field);
}

INSTANTIATE_TEST_SUITE_P(Types, RevisionFields,
                         ::testing::Values(RevisionCase{"serverProfile", "ServerProfile", "updatedAt"},
                                           RevisionCase{"latestSnapshot", "LatestSnapshot", "capturedAt"},
                                           RevisionCase{"metricBucket", "MetricBucket", "sampleAt"},
                                           RevisionCase{"run", "Run", "updatedAt"},
                                           RevisionCase{"alertRule", "AlertRule", "updatedAt"},
                                           RevisionCase{"alertEvent", "AlertEvent", "createdAt"},
                                           RevisionCase{"collectorStatus", "CollectorStatus", "lastSeen"},
                                           RevisionCase{"devicePreference", "DevicePreference", "updatedAt"},
                                           RevisionCase{"letterCaseDiffers", "run", std::nullopt},
                                           RevisionCase{"unknownType", "Server", std::nullopt}),
                         testsupport::CaseName{});

struct RevisionDateCase {
    const char* name;
    const char* recordType;
    CloudRecordFields fields;
    std::optional<Date> expected;
};

class RevisionDate : public ::testing::TestWithParam<RevisionDateCase> {};

// A date is returned only when the revision field exists and holds a date value. Text, a double
// with the same seconds, a date under another field, or a mis-cased type all give nullopt.
TEST_P(RevisionDate, readsOnlyADateUnderTheRevisionField) {
    EXPECT_EQ(CloudRecordRevision::date(GetParam().fields, GetParam().recordType), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, RevisionDate,
    ::testing::Values(
        RevisionDateCase{
            "dateUnderRevisionField", "Run", {{{"updatedAt", CloudFieldValue::date(kCapturedAt)}}}, kCapturedAt},
        RevisionDateCase{
            "textUnderRevisionField", "Run", {{{"updatedAt", CloudFieldValue::string("2024")}}}, std::nullopt},
        RevisionDateCase{"numberUnderRevisionField",
                         "Run",
                         {{{"updatedAt", CloudFieldValue::floatingPoint(kCapturedAt.referenceSeconds())}}},
                         std::nullopt},
        RevisionDateCase{
            "dateUnderAnotherField", "Run", {{{"startedAt", CloudFieldValue::date(kCapturedAt)}}}, std::nullopt},
        RevisionDateCase{
            "typeInOtherLetterCase", "run", {{{"updatedAt", CloudFieldValue::date(kCapturedAt)}}}, std::nullopt}),
    testsupport::CaseName{});

struct KeepRemoteCase {
    const char* name;
    const char* recordType;
    std::optional<double> incoming;
    std::optional<double> remote;
    bool keepRemote;
};

class RevisionRule : public ::testing::TestWithParam<KeepRemoteCase> {};

TEST_P(RevisionRule, decidesWhichCopyWins) {
    // Turns optional seconds into an optional Date, so rows can leave either side out.
    const auto date = [](std::optional<double> seconds) -> std::optional<Date> {
        return seconds ? std::optional(Date::fromSecondsSince1970(*seconds)) : std::nullopt;
    };
    EXPECT_EQ(CloudRecordRevision::shouldKeepRemote(GetParam().recordType, date(GetParam().incoming),
                                                    date(GetParam().remote)),
              GetParam().keepRemote);
}

// The remote copy wins when its date is equal or later: 1000.25 beats 1000, and a tie keeps
// remote. A missing date on either side lets the incoming copy be written, except for AlertEvent,
// whose remote copy is kept even with no dates or an older date. "alertEvent" in the wrong case
// falls under the general rule, so with both dates missing the incoming copy is written.
INSTANTIATE_TEST_SUITE_P(
    Dates, RevisionRule,
    ::testing::Values(KeepRemoteCase{"localNewerIsWritten", "Run", 1000.5, 999.5, false},
                      KeepRemoteCase{"remoteNewerIsKept", "Run", 1000, 1000.25, true},
                      KeepRemoteCase{"tieGoesToRemote", "Run", 1000, 1000, true},
                      KeepRemoteCase{"missingRemoteRevisionIsOverwritten", "LatestSnapshot", 1000, std::nullopt, false},
                      KeepRemoteCase{"missingLocalRevisionIsWritten", "AlertRule", std::nullopt, 1000, false},
                      KeepRemoteCase{"alertEventWithoutDatesIsKept", "AlertEvent", std::nullopt, std::nullopt, true},
                      KeepRemoteCase{"alertEventKeptEvenWhenOlder", "AlertEvent", 2000, 1000, true},
                      KeepRemoteCase{"alertEventTypeIsCaseSensitive", "alertEvent", std::nullopt, std::nullopt, false}),
    testsupport::CaseName{});

} // namespace
} // namespace halvorin
