/*
 * Tests the limits of the JSON layer and its strict accessors. parseJson and dumpJson must throw
 * JsonError on nesting beyond kMaxJsonDepth, on non-finite or overflowing numbers, on invalid
 * UTF-8 and on truncated input. Their error messages must give a byte position and never quote the
 * text. The json:: accessors must read each number only as its own kind and treat null like a
 * missing key. Smaller tests cover UUID parsing and formatting and the Date form carried in JSON.
 */
#include "core/Json.h"

#include "support/CaseName.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace halvorin {
namespace {

// Puts depth opening brackets before depth closing ones, so nested(3) is "[[[]]]", an array nested
// exactly three levels deep.
std::string nested(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(JsonParse, refusesWhatCannotBeHeldSafely) {
    // Exactly kMaxJsonDepth levels parse and one more is refused. The refusal also holds at 100000
    // levels, and it holds for a double overflow, a bare NaN, a stray 0xFF byte and an unclosed
    // object.
    EXPECT_NO_THROW(parseJson(nested(kMaxJsonDepth)));
    EXPECT_THROW(parseJson(nested(kMaxJsonDepth + 1)), JsonError);
    EXPECT_THROW(parseJson(nested(100000)), JsonError);
    EXPECT_THROW(parseJson("[1e400]"), JsonError);
    EXPECT_THROW(parseJson("{\"a\": NaN}"), JsonError);
    EXPECT_THROW(parseJson("\"\xFF\""), JsonError);
    EXPECT_THROW(parseJson("{\"a\": 1"), JsonError);
    // Brackets inside strings do not count as nesting.
    EXPECT_NO_THROW(parseJson("[\"" + std::string(1000, '[') + "\\\"\"]"));
}

TEST(JsonDump, refusesNonFiniteNumbersAndDeepNesting) {
    EXPECT_THROW(dumpJson(Json{{"x", std::nan("")}}), JsonError);
    EXPECT_THROW(dumpJson(Json::array({std::numeric_limits<double>::infinity()})), JsonError);
    Json deep = Json::array();
    // An empty array wrapped kMaxJsonDepth times gives kMaxJsonDepth + 1 levels, one past the
    // limit, so deep[0] below sits exactly at the limit.
    for (std::size_t i = 1; i < kMaxJsonDepth + 1; ++i) {
        deep = Json::array({std::move(deep)});
    }
    EXPECT_THROW(dumpJson(deep), JsonError);
    EXPECT_NO_THROW(dumpJson(deep[0]));
    EXPECT_THROW(dumpJson(Json("\xFF")), JsonError);
    EXPECT_EQ(dumpJson(Json{{"k", "값"}}), "{\"k\":\"값\"}");
}

// A text that does not read is reported by where it failed; what it holds (a token, a password) stays out.
struct UnreadableCase {
    const char* name;
    std::string text;
    std::string expected;
};

class UnreadableText : public ::testing::TestWithParam<UnreadableCase> {};

// Each unreadable case embeds kSecret, and what() is matched exactly, so the message can hold only
// a position or a reason and never this text.
constexpr const char* kSecret = "SECRET-9f2c";

TEST_P(UnreadableText, failsNamingTheByteWithoutQuotingTheText) {
    try {
        parseJson(GetParam().text);
        FAIL() << "parsed";
    } catch (const JsonError& error) {
        EXPECT_EQ(std::string(error.what()), GetParam().expected);
    }
}

// Positions count from 1. {"a": is 5 bytes, so the bare word starts at byte 6. The 0xFF byte
// follows 6 + 11 bytes and sits at byte 18. The cut-off text is 13 + 11 = 24 bytes long and fails
// at byte 25, just past its end. The overflowing number is reported without any position.
INSTANTIATE_TEST_SUITE_P(
    JsonParse, UnreadableText,
    ::testing::Values(
        UnreadableCase{"cutOffString", std::string(R"({"id_token":")") + kSecret, "syntax error at byte 25"},
        UnreadableCase{"overflowingNumber", std::string(R"({"a":1e999,"b":")") + kSecret + "\"}",
                       "a number is out of range"},
        UnreadableCase{"invalidUtf8", std::string(R"({"a":")") + kSecret + "\xFF\"}", "syntax error at byte 18"},
        UnreadableCase{"bareWord", std::string("{\"a\":") + kSecret + "}", "syntax error at byte 6"}),
    testsupport::CaseName{});

// A string ending in the lone lead byte C3 must be refused on writing, and the message must not
// contain the byte's hex text.
TEST(JsonDump, refusesInvalidUtf8WithoutQuotingTheByte) {
    try {
        dumpJson(Json{{"token", std::string(kSecret) + "\xC3"}});
        FAIL() << "written";
    } catch (const JsonError& error) {
        EXPECT_EQ(std::string(error.what()).find("C3"), std::string::npos) << error.what();
    }
}

struct ReadCase {
    const char* name;
    const char* document;
    bool int64Reads;
    bool doubleReads;
};

class StrictReads : public ::testing::TestWithParam<ReadCase> {};

// Each lambda turns a throw into false, so one row checks both requireInt64 and requireDouble on
// the same value.
TEST_P(StrictReads, numbersReadOnlyAsTheirKind) {
    const Json object = parseJson(GetParam().document);
    EXPECT_EQ(GetParam().int64Reads, [&] {
        try {
            json::requireInt64(object, "v");
            return true;
        } catch (const JsonError&) {
            return false;
        }
    }());
    EXPECT_EQ(GetParam().doubleReads, [&] {
        try {
            json::requireDouble(object, "v");
            return true;
        } catch (const JsonError&) {
            return false;
        }
    }());
}

// An integral double such as 2.0 reads as an integer, while 2^63 is past the int64 range and reads
// only as a double. Strings, booleans, null and a missing key never read as numbers.
INSTANTIATE_TEST_SUITE_P(Cases, StrictReads,
                         ::testing::Values(ReadCase{"integer", R"({"v": 3})", true, true},
                                           ReadCase{"fractionIsNoInteger", R"({"v": 1.5})", false, true},
                                           ReadCase{"integralDoubleIsAnInteger", R"({"v": 2.0})", true, true},
                                           ReadCase{"beyondSignedRange", R"({"v": 9223372036854775808})", false, true},
                                           ReadCase{"stringIsNoNumber", R"({"v": "3"})", false, false},
                                           ReadCase{"boolIsNoNumber", R"({"v": true})", false, false},
                                           ReadCase{"nullIsMissing", R"({"v": null})", false, false},
                                           ReadCase{"missingKey", R"({})", false, false}),
                         testsupport::CaseName{});

// Optional reads give nullopt for null and for an absent key alike, but still throw on a present
// value of the wrong type. require on a non-object throws.
TEST(StrictReads, optionalKeysAcceptMissingAndNullButNotWrongTypes) {
    const Json object = parseJson(R"({"a": null, "b": "x", "c": 5})");
    EXPECT_EQ(json::optionalString(object, "a"), std::nullopt);
    EXPECT_EQ(json::optionalString(object, "missing"), std::nullopt);
    EXPECT_EQ(json::optionalString(object, "b"), "x");
    EXPECT_THROW(json::optionalString(object, "c"), JsonError);
    EXPECT_THROW(json::require(Json::array(), "a"), JsonError);
}

// Parsing accepts either letter case but only the hyphenated 36-character form, with no padding or
// braces. uuidString writes upper case and lowercaseString lower case. Character 14 is the version
// digit, which must be 4 for a random UUID.
TEST(Uuid, readsEitherCaseAndWritesCanonicalText) {
    const auto uuid = UUID::fromString("0e6b1a3c-51a4-4e2a-9b0f-1a2b3c4d5e6f");
    ASSERT_TRUE(uuid);
    EXPECT_EQ(uuid->uuidString(), "0E6B1A3C-51A4-4E2A-9B0F-1A2B3C4D5E6F");
    EXPECT_EQ(uuid->lowercaseString(), "0e6b1a3c-51a4-4e2a-9b0f-1a2b3c4d5e6f");
    EXPECT_EQ(UUID::fromString(uuid->uuidString()), uuid);
    for (const char* bad : {"", "0e6b1a3c51a44e2a9b0f1a2b3c4d5e6f", "0e6b1a3c-51a4-4e2a-9b0f-1a2b3c4d5e6g",
                            " 0e6b1a3c-51a4-4e2a-9b0f-1a2b3c4d5e6f", "{0e6b1a3c-51a4-4e2a-9b0f-1a2b3c4d5e6}"}) {
        EXPECT_FALSE(UUID::fromString(bad)) << bad;
    }
    const UUID random = UUID::random();
    EXPECT_EQ(random.uuidString()[14], '4');
    EXPECT_NE(random, UUID::random());
}

// The JSON number counts seconds since 2001: 978307200.5 seconds since 1970 is 0.5 in this form,
// and reading 0.5 back gives an equal Date.
TEST(DateForm, jsonCarriesSecondsSince2001) {
    const Date date = Date::fromSecondsSince1970(978307200.5);
    EXPECT_EQ(json::fromDate(date), Json(0.5));
    EXPECT_EQ(json::asDate(Json(0.5)), date);
}

} // namespace
} // namespace halvorin
