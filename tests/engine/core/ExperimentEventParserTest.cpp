/*
 * Tests ExperimentEventParser::parse on agent JSONL output: which lines are accepted, how each key
 * must be typed, which timestamp forms are read, how metric values keep their JSON kind, how
 * cursor lines and many kinds of line break are handled, and how events are sorted. It also checks
 * ExperimentValue's equality and hashing, and the stored JSON form of ExperimentEvent with its
 * round trip. Most cases start from the valid metric event baseEvent and change or remove a single
 * key, so a rejection points at that key alone.
 */
#include "core/ExperimentEventParser.h"

#include "support/CaseName.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

namespace halvorin {
namespace {

// Reads in binary mode so the bytes reach the parser unchanged. A file that cannot be opened gives
// empty text, which parse treats as no agent.
std::string readFixture(const std::string& relativePath) {
    std::ifstream file(std::string(HALVORIN_FIXTURES_DIR) + "/" + relativePath, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// A complete metric event; tests change or remove one key of it.
Json baseEvent() {
    return parseJson(R"({"schema_version": 1, "event_id": "evt-1", "run_id": "run-a", "sequence": 7,
        "type": "metric", "timestamp": "2025-03-01T12:34:56.789Z", "project": "llm-sft", "name": "llama-7b",
        "step": 100, "progress": 0.25, "metrics": {"loss": 0.5}})");
}

// Changes only the fields that decide order and identity; everything else stays as in baseEvent.
std::string eventLine(const char* runID, std::int64_t sequence, const char* eventID) {
    Json event = baseEvent();
    event["run_id"] = runID;
    event["sequence"] = sequence;
    event["event_id"] = eventID;
    return dumpJson(event);
}

// Pairs of run and sequence in batch order, so a test can check the sort without relying on event
// ids.
std::vector<std::pair<std::string, std::int64_t>> runsAndSequences(const ExperimentEventBatch& batch) {
    std::vector<std::pair<std::string, std::int64_t>> order;
    for (const auto& event : batch.events) {
        order.emplace_back(event.runID, event.sequence);
    }
    return order;
}

// Index 2 is evt-0004, a metric event. Five metrics are stored, but numericMetrics keeps only
// three, so non-numeric entries are left out there while metrics keeps them all. Index 6 is
// evt-0008, the failure, which carries no step. Index 1 is evt-0002, which has a nested config and
// no metrics.
TEST(ExperimentEventParser, readsAnAgentJournal) {
    const ExperimentEventBatch batch = ExperimentEventParser::parse(readFixture("agent/journal.jsonl"));

    EXPECT_TRUE(batch.isAgentAvailable);
    EXPECT_EQ(batch.cursor, "journal:000009");
    // Schema version 2 and the unknown "run.pause" are dropped; the rest comes by run, then sequence.
    std::vector<std::string> ids;
    for (const auto& event : batch.events) {
        ids.push_back(event.eventID);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"evt-0001", "evt-0002", "evt-0004", "evt-0009", "evt-0003", "evt-0006",
                                             "evt-0008"}));

    const ExperimentEvent& metric = batch.events[2];
    EXPECT_EQ(metric.kind(), ExperimentEventKind::metric);
    EXPECT_EQ(metric.step, 100);
    EXPECT_EQ(metric.progress, 0.05);
    EXPECT_EQ(metric.timestamp, Date::fromSecondsSince1970(1741741800.5));
    EXPECT_EQ(metric.numericMetrics(), (std::map<std::string, double, std::less<>>{
                                           {"loss", 2.314}, {"lr", 0.00029}, {"tokens_per_second", 41250}}));
    EXPECT_EQ(metric.metrics->size(), 5u);

    const ExperimentEvent& failure = batch.events[6];
    EXPECT_EQ(failure.kind(), ExperimentEventKind::fail);
    EXPECT_EQ(failure.errorType, "torch.OutOfMemoryError");
    EXPECT_EQ(failure.errorMessage, "CUDA out of memory. Tried to allocate 2.00 GiB");
    EXPECT_EQ(failure.reason, "exception");
    EXPECT_FALSE(failure.step);

    const ExperimentEvent& config = batch.events[1];
    ASSERT_TRUE(config.config);
    EXPECT_EQ(config.config->at("schedule"), ExperimentValue::object({{"warmup_steps", ExperimentValue::int_(500)},
                                                                      {"decay", ExperimentValue::string("cosine")}}));
    EXPECT_FALSE(config.metrics);
    EXPECT_TRUE(config.numericMetrics().empty());
}

struct LineCase {
    const char* name;
    const char* key;
    const char* valueJson; // the key's new value; nullptr removes the key
    bool accepted;
};

class AgentLine : public ::testing::TestWithParam<LineCase> {};

// One accepted event is enough to count as an agent answer, and one rejected line is not. No
// cursor line is sent, so cursor stays empty. rawValue of the parsed kind must reproduce the type
// text.
TEST_P(AgentLine, isAcceptedOnlyWhenEveryKeyReads) {
    Json event = baseEvent();
    if (GetParam().valueJson) {
        event[GetParam().key] = parseJson(GetParam().valueJson);
    } else {
        event.erase(GetParam().key);
    }
    const ExperimentEventBatch batch = ExperimentEventParser::parse(dumpJson(event) + "\n");

    EXPECT_EQ(batch.events.size(), GetParam().accepted ? 1u : 0u);
    EXPECT_EQ(batch.isAgentAvailable, GetParam().accepted);
    EXPECT_FALSE(batch.cursor);
    if (!batch.events.empty()) {
        EXPECT_EQ(rawValue(*batch.events[0].kind()), batch.events[0].type);
    }
}

// Only the six listed type values are accepted, and case matters. schema_version must be the
// number 1: 1.0 counts, but the text "1" does not.
INSTANTIATE_TEST_SUITE_P(Kinds, AgentLine,
                         ::testing::Values(LineCase{"runStart", "type", R"("run.start")", true},
                                           LineCase{"runConfig", "type", R"("run.config")", true},
                                           LineCase{"metric", "type", R"("metric")", true},
                                           LineCase{"heartbeat", "type", R"("heartbeat")", true},
                                           LineCase{"runFinish", "type", R"("run.finish")", true},
                                           LineCase{"runFail", "type", R"("run.fail")", true},
                                           LineCase{"unknownKind", "type", R"("run.resume")", false},
                                           LineCase{"kindIsCaseSensitive", "type", R"("Metric")", false},
                                           LineCase{"schemaVersion2", "schema_version", "2", false},
                                           LineCase{"schemaVersionAsText", "schema_version", R"("1")", false},
                                           LineCase{"schemaVersionWrittenAsDouble", "schema_version", "1.0", true}),
                         testsupport::CaseName{});

// A key that is missing, null or of the wrong JSON type rejects the whole line. sequence must be a
// whole number that fits in 64 bits, so 2^63 fails.
INSTANTIATE_TEST_SUITE_P(RequiredKeys, AgentLine,
                         ::testing::Values(LineCase{"missingSchemaVersion", "schema_version", nullptr, false},
                                           LineCase{"missingEventID", "event_id", nullptr, false},
                                           LineCase{"missingRunID", "run_id", nullptr, false},
                                           LineCase{"missingSequence", "sequence", nullptr, false},
                                           LineCase{"missingType", "type", nullptr, false},
                                           LineCase{"missingTimestamp", "timestamp", nullptr, false},
                                           LineCase{"missingProject", "project", nullptr, false},
                                           LineCase{"missingName", "name", nullptr, false},
                                           LineCase{"nullProject", "project", "null", false},
                                           LineCase{"fractionalSequence", "sequence", "1.5", false},
                                           LineCase{"sequenceAsText", "sequence", R"("3")", false},
                                           LineCase{"sequenceBeyond64Bits", "sequence", "9223372036854775808", false},
                                           LineCase{"numericEventID", "event_id", "42", false},
                                           LineCase{"runIDAsArray", "run_id", R"(["run-a"])", false}),
                         testsupport::CaseName{});

// A null or missing optional key is accepted, but a present one must have the right type. An
// integer progress is read as a number. Unknown keys are ignored, and a "cursor" key on an event
// does not make the line a cursor line.
INSTANTIATE_TEST_SUITE_P(OptionalKeys, AgentLine,
                         ::testing::Values(LineCase{"nullStep", "step", "null", true},
                                           LineCase{"missingStep", "step", nullptr, true},
                                           LineCase{"fractionalStep", "step", "1.5", false},
                                           LineCase{"stepAsText", "step", R"("100")", false},
                                           LineCase{"integerProgress", "progress", "1", true},
                                           LineCase{"progressAsText", "progress", R"("25%")", false},
                                           LineCase{"nullMetrics", "metrics", "null", true},
                                           LineCase{"metricsAsArray", "metrics", "[0.5, 0.4]", false},
                                           LineCase{"configAsText", "config", R"("lr=3e-4")", false},
                                           LineCase{"numericReason", "reason", "5", false},
                                           LineCase{"booleanErrorMessage", "error_message", "false", false},
                                           LineCase{"nullErrorType", "error_type", "null", true},
                                           LineCase{"unknownKeyIsIgnored", "host", R"("gpu-01")", true},
                                           LineCase{"stringCursorKeyOnAnEvent", "cursor", R"("journal:7")", true}),
                         testsupport::CaseName{});

// The timestamp must be ISO 8601 text with the letter T and a zone, either Z or an offset. A
// fraction is optional, and a date that does not exist is rejected.
INSTANTIATE_TEST_SUITE_P(Timestamps, AgentLine,
                         ::testing::Values(LineCase{"withFraction", "timestamp", R"("2025-03-01T12:34:56.789Z")", true},
                                           LineCase{"withoutFraction", "timestamp", R"("2025-03-01T12:34:56Z")", true},
                                           LineCase{"withOffset", "timestamp", R"("2025-03-01T12:34:56+09:00")", true},
                                           LineCase{"withFractionAndOffset", "timestamp",
                                                    R"("2025-03-01T12:34:56.5-05:30")", true},
                                           LineCase{"withoutLetterT", "timestamp", R"("2025-03-01 12:34:56Z")", false},
                                           LineCase{"withoutTimeZone", "timestamp", R"("2025-03-01T12:34:56")", false},
                                           LineCase{"asNumber", "timestamp", "762525296.789", false},
                                           LineCase{"impossibleDate", "timestamp", R"("2025-02-30T00:00:00Z")", false}),
                         testsupport::CaseName{});

// Each value keeps the kind it was written in: 3 is an integer while 3.0 and 1e3 are doubles.
// numericMetrics keeps only the integer and double entries, as doubles, and leaves out strings,
// booleans, nulls and nested objects.
TEST(ExperimentEventParser, keepsEveryMetricValueAndReadsNumbersAsWritten) {
    Json event = baseEvent();
    event["metrics"] = parseJson(
        R"({"loss": 0.5, "epoch": 3, "tag": "x", "ok": true, "extra": null, "whole": 3.0, "big": 1e3,
            "per_class": {"cat": [0.9, {"n": 12}], "dog": null}})");
    const ExperimentEventBatch batch = ExperimentEventParser::parse(dumpJson(event));
    ASSERT_EQ(batch.events.size(), 1u);
    const ExperimentValue::Object& metrics = *batch.events[0].metrics;

    EXPECT_EQ(metrics.at("loss"), ExperimentValue::double_(0.5));
    EXPECT_EQ(metrics.at("epoch"), ExperimentValue::int_(3));
    EXPECT_EQ(metrics.at("tag"), ExperimentValue::string("x"));
    EXPECT_EQ(metrics.at("ok"), ExperimentValue::bool_(true));
    EXPECT_EQ(metrics.at("extra"), ExperimentValue::null());
    EXPECT_EQ(metrics.at("whole"), ExperimentValue::double_(3.0));
    EXPECT_EQ(metrics.at("big"), ExperimentValue::double_(1000.0));
    EXPECT_EQ(metrics.at("per_class"),
              ExperimentValue::object(
                  {{"cat", ExperimentValue::array({ExperimentValue::double_(0.9),
                                                   ExperimentValue::object({{"n", ExperimentValue::int_(12)}})})},
                   {"dog", ExperimentValue::null()}}));
    EXPECT_EQ(batch.events[0].numericMetrics(), (std::map<std::string, double, std::less<>>{
                                                    {"big", 1000.0}, {"epoch", 3.0}, {"loss", 0.5}, {"whole", 3.0}}));
}

// Arrays, strings, numbers, null, booleans and the empty object (which lacks the required keys)
// are each dropped. Only the final line, the full event, is kept.
TEST(ExperimentEventParser, dropsLinesThatAreNoObject) {
    const std::string line = dumpJson(baseEvent());
    const auto batch = ExperimentEventParser::parse("[" + line + "]\n\"run.start\"\n42\nnull\ntrue\n{}\n" + line);
    EXPECT_EQ(batch.events.size(), 1u);
}

TEST(ExperimentEventParser, blankTextMeansNoAgent) {
    // The last input is U+2028 followed by U+0085. Both count as line breaks, so blank text of any
    // kind gives the default batch.
    for (const char* text : {"", "\n\n", " \t \r\n  \n", "\xE2\x80\xA8\xC2\x85"}) {
        EXPECT_EQ(ExperimentEventParser::parse(text), ExperimentEventBatch{}) << text;
    }
}

struct CursorCase {
    const char* name;
    std::string text;
    std::optional<std::string> cursor;
    bool isAgentAvailable;
    std::size_t eventCount;
};

class CursorLines : public ::testing::TestWithParam<CursorCase> {};

// Only cursor lines change batch.cursor, and the last valid one wins. A valid cursor line alone
// marks the agent as available.
TEST_P(CursorLines, lastCursorLineWins) {
    const ExperimentEventBatch batch = ExperimentEventParser::parse(GetParam().text);
    EXPECT_EQ(batch.cursor, GetParam().cursor);
    EXPECT_EQ(batch.isAgentAvailable, GetParam().isAgentAvailable);
    EXPECT_EQ(batch.events.size(), GetParam().eventCount);
}

const std::string kEvent = dumpJson(baseEvent());

// A cursor line has type export.cursor and a string cursor, and even "" counts. A numeric, null or
// missing cursor makes no cursor. Such a line alone does not mark the agent available, and it
// leaves an earlier valid cursor in place.
INSTANTIATE_TEST_SUITE_P(
    Cases, CursorLines,
    ::testing::Values(
        CursorCase{"cursorAloneMeansTheAgentAnswered", R"({"type":"export.cursor","cursor":"j:1"})", "j:1", true, 0},
        CursorCase{"laterCursorWins",
                   "{\"type\":\"export.cursor\",\"cursor\":\"j:1\"}\n" + kEvent +
                       "\n{\"type\":\"export.cursor\",\"cursor\":\"j:2\"}\n",
                   "j:2", true, 1},
        CursorCase{"extraKeysAreIgnored", R"({"cursor":"j:3","type":"export.cursor","exported":12})", "j:3", true, 0},
        CursorCase{"emptyCursorIsStillACursor", R"({"type":"export.cursor","cursor":""})", "", true, 0},
        CursorCase{"numericCursorIsNoCursor", R"({"type":"export.cursor","cursor":7})", std::nullopt, false, 0},
        CursorCase{"missingCursorIsNoCursor", R"({"type":"export.cursor"})", std::nullopt, false, 0},
        CursorCase{"badCursorLineKeepsTheEarlierCursor",
                   "{\"type\":\"export.cursor\",\"cursor\":\"j:1\"}\n{\"type\":\"export.cursor\",\"cursor\":null}",
                   "j:1", true, 0}),
    testsupport::CaseName{});

struct LineEndCase {
    const char* name;
    const char* lineEnd;
};

class LineEnds : public ::testing::TestWithParam<LineEndCase> {};

// The doubled line ends make blank lines, and the spaces and tabs around lines are ignored. Each
// variant must parse exactly like the plain line-feed text.
TEST_P(LineEnds, splitLinesLikeLineFeed) {
    const std::string cursor = R"({"type":"export.cursor","cursor":"j:9"})";
    const std::string first = eventLine("run-a", 1, "evt-1");
    const std::string second = eventLine("run-a", 2, "evt-2");
    const ExperimentEventBatch expected = ExperimentEventParser::parse(first + "\n" + second + "\n" + cursor);
    ASSERT_EQ(expected.events.size(), 2u);

    const std::string end = GetParam().lineEnd;
    EXPECT_EQ(ExperimentEventParser::parse(" \t" + first + end + end + second + " " + end + "\t" + cursor + end),
              expected);
}

// The line ends cover ASCII breaks as well as the Unicode NEL, line separator and paragraph
// separator encoded in UTF-8.
INSTANTIATE_TEST_SUITE_P(Cases, LineEnds,
                         ::testing::Values(LineEndCase{"lineFeed", "\n"}, LineEndCase{"carriageReturnLineFeed", "\r\n"},
                                           LineEndCase{"carriageReturn", "\r"}, LineEndCase{"verticalTab", "\v"},
                                           LineEndCase{"formFeed", "\f"}, LineEndCase{"nextLine", "\xC2\x85"},
                                           LineEndCase{"lineSeparator", "\xE2\x80\xA8"},
                                           LineEndCase{"paragraphSeparator", "\xE2\x80\xA9"}),
                         testsupport::CaseName{});

// Sequences compare as numbers, so -4 comes before 1. The same run and sequence keep their line
// order, and an exact duplicate line is kept, not removed.
TEST(ExperimentEventParser, sortsStablyByRunThenSequence) {
    const std::string text = eventLine("run-b", 3, "b3") + "\n" + eventLine("run-a", 2, "a2-first") + "\n" +
                             eventLine("run-a", 1, "a1") + "\n" + eventLine("run-a", 2, "a2-second") + "\n" +
                             eventLine("run-a", -4, "a-4") + "\n" + eventLine("run-a", 2, "a2-first") + "\n";
    const ExperimentEventBatch batch = ExperimentEventParser::parse(text);
    std::vector<std::string> ids;
    for (const auto& event : batch.events) {
        ids.push_back(event.eventID);
    }
    // Duplicates stay; equal run and sequence keep their line order.
    EXPECT_EQ(ids, (std::vector<std::string>{"a-4", "a1", "a2-first", "a2-second", "a2-first", "b3"}));
}

// The two spellings of é are one run, so that run's events are ordered by sequence, decomposed (1)
// before precomposed (2). Both come after cafz, where the precomposed bytes place them.
TEST(ExperimentEventParser, canonicallyEquivalentRunIDsSortAsOne) {
    // "café" precomposed and decomposed, and "cafz", which lies between them byte for byte.
    const std::string text = eventLine("caf\xC3\xA9", 2, "precomposed") + "\n" + eventLine("cafz", 9, "z") + "\n" +
                             eventLine("cafe\xCC\x81", 1, "decomposed");
    const ExperimentEventBatch batch = ExperimentEventParser::parse(text);
    EXPECT_EQ(runsAndSequences(batch), (std::vector<std::pair<std::string, std::int64_t>>{
                                           {"cafz", 9}, {"cafe\xCC\x81", 1}, {"caf\xC3\xA9", 2}}));
}

struct ValueCase {
    const char* name;
    const char* json;
    ExperimentValue::Kind kind;
};

class ExperimentValueReading : public ::testing::TestWithParam<ValueCase> {};

// Reading is followed by writing and reading again, so the kind survives the round trip; an
// integer must not come back as a double.
TEST_P(ExperimentValueReading, takesTheCaseTheTextWasWrittenIn) {
    const ExperimentValue value = experimentValueFromJson(parseJson(GetParam().json));
    EXPECT_EQ(value.kind(), GetParam().kind);
    // Writing gives back the same value, case included.
    EXPECT_EQ(experimentValueFromJson(parseJson(dumpJson(toJson(value)))), value);
}

using Kind = ExperimentValue::Kind;

// Negative zero without a fraction is an integer. A value one past the 64-bit integer range
// becomes a double. true is a boolean, not a number.
INSTANTIATE_TEST_SUITE_P(Cases, ExperimentValueReading,
                         ::testing::Values(ValueCase{"null", "null", Kind::null},
                                           ValueCase{"trueIsNoNumber", "true", Kind::bool_},
                                           ValueCase{"integer", "3", Kind::int_},
                                           ValueCase{"negativeZeroInteger", "-0", Kind::int_},
                                           ValueCase{"wholeDoubleStaysDouble", "3.0", Kind::double_},
                                           ValueCase{"exponentIsDouble", "1e3", Kind::double_},
                                           ValueCase{"largestInteger", "9223372036854775807", Kind::int_},
                                           ValueCase{"smallestInteger", "-9223372036854775808", Kind::int_},
                                           ValueCase{"beyond64BitsIsDouble", "9223372036854775808", Kind::double_},
                                           ValueCase{"string", R"("adamw")", Kind::string},
                                           ValueCase{"object", R"({"a": [1, {"b": null}]})", Kind::object},
                                           ValueCase{"array", R"([1, "x", false, null, 2.5])", Kind::array}),
                         testsupport::CaseName{});

// An integer 1 and a double 1.0 are different values, though doubleValue gives 1 for both. 0.0 and
// -0.0 are equal and hash the same. NaN is unequal to itself, even inside an array. doubleValue is
// empty for booleans and strings.
TEST(ExperimentValue, equalityIsStructuralAndHashingFollowsIt) {
    const std::hash<ExperimentValue> hash;
    EXPECT_NE(ExperimentValue::int_(1), ExperimentValue::double_(1.0));
    EXPECT_EQ(ExperimentValue::int_(1).doubleValue(), ExperimentValue::double_(1.0).doubleValue());
    EXPECT_EQ(ExperimentValue::double_(0.0), ExperimentValue::double_(-0.0));
    EXPECT_EQ(hash(ExperimentValue::double_(0.0)), hash(ExperimentValue::double_(-0.0)));
    const ExperimentValue notANumber = ExperimentValue::double_(std::nan(""));
    EXPECT_NE(notANumber, notANumber);
    EXPECT_NE(ExperimentValue::array({notANumber}), ExperimentValue::array({notANumber}));
    EXPECT_NE(ExperimentValue::bool_(false), ExperimentValue::null());
    EXPECT_FALSE(ExperimentValue::bool_(true).doubleValue());
    EXPECT_FALSE(ExperimentValue::string("1").doubleValue());

    const auto nested = [](const char* key) {
        return ExperimentValue::object({{key, ExperimentValue::array({ExperimentValue::int_(1)})}});
    };
    EXPECT_EQ(nested("a"), nested("a"));
    EXPECT_EQ(hash(nested("a")), hash(nested("a")));
    EXPECT_NE(nested("a"), nested("b"));
}

// The stored form writes timestamp as seconds counted from Date::kReferenceOffset and leaves
// absent optional keys out. Reading it back gives an equal event with an equal hash.
// experimentEventFromAgentJson rejects this form, because the agent format needs text timestamps.
TEST(ExperimentEventJson, storedFormWritesSecondsSince2001AndLeavesAbsentKeysOut) {
    ExperimentEvent event = ExperimentEventParser::parse(dumpJson(baseEvent())).events.at(0);
    event.step.reset();
    event.reason = "completed";

    const Json stored = toJson(event);
    EXPECT_DOUBLE_EQ(stored.at("timestamp").get<double>(), 1740832496.789 - Date::kReferenceOffset);
    EXPECT_FALSE(stored.contains("step"));
    EXPECT_FALSE(stored.contains("config"));
    EXPECT_EQ(stored.at("reason"), "completed");
    EXPECT_EQ(stored.at("metrics"), parseJson(R"({"loss": 0.5})"));

    const ExperimentEvent readBack = experimentEventFromJson(parseJson(dumpJson(stored)));
    EXPECT_EQ(readBack, event);
    EXPECT_EQ(std::hash<ExperimentEvent>{}(readBack), std::hash<ExperimentEvent>{}(event));
    // The stored form is no agent line: its timestamp is a number.
    EXPECT_THROW(experimentEventFromAgentJson(stored), ExperimentDecodingError);
}

} // namespace
} // namespace halvorin
