/*
 * Checks that ExperimentEventParser::parse drops bad journal lines one at a time without losing
 * the good lines around them. A table of hand-made bad lines is placed between two good events and
 * a cursor line. Boundary tests pin kMaxJsonDepth for both parsed text and values built in memory.
 * A fuzz fixture damages real fixture lines at random and checks that every intact line's events
 * survive and that every returned event holds to the batch's rules.
 */
#include "core/ExperimentEventParser.h"

#include "support/CaseName.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <vector>

namespace halvorin {
namespace {

// Builds one complete metric event as a single JSON line, accepted as it stands. Callers change
// the ID, the sequence or the metrics object, so each bad case differs from a good line in one
// chosen place.
std::string eventLine(const char* eventID, std::int64_t sequence, const std::string& metricsJson = R"({"loss": 0.5})") {
    return R"({"schema_version":1,"event_id":")" + std::string(eventID) + R"(","run_id":"run-a","sequence":)" +
           std::to_string(sequence) +
           R"(,"type":"metric","timestamp":"2025-03-01T12:34:56Z","project":"p","name":"n","metrics":)" + metricsJson +
           "}";
}

// Metrics nested so that the whole line holds `depth` levels: the event, the metrics object, then arrays.
std::string nestedMetrics(std::size_t depth) {
    // For depth 5 this makes {"deep":[[[]]]}: level 1 is the event, level 2 the metrics object,
    // levels 3 to 5 the three arrays.
    const std::size_t arrays = depth - 2;
    return R"({"deep":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
}

// Each case pairs a test name with a function that builds one bad line. Its lambdas capture
// nothing, so they convert to this plain function pointer.
struct BadLineCase {
    const char* name;
    // Built when the case runs: some lines are megabytes long, and the table is copied at start-up.
    std::string (*line)();
};

class BadLine : public ::testing::TestWithParam<BadLineCase> {};

TEST_P(BadLine, isSkippedAndTheRestOfTheBatchIsKept) {
    // The cursor line comes after the bad line, so reading it shows the parser resumed after the
    // damage as well as keeping the event after it.
    const std::string text = eventLine("before", 1) + "\n" + GetParam().line() + "\n" + eventLine("after", 2) +
                             "\n{\"type\":\"export.cursor\",\"cursor\":\"j:2\"}\n";
    const ExperimentEventBatch batch = ExperimentEventParser::parse(text);
    // Exactly two events: nothing from the bad line, not even a part, may reach the batch.
    ASSERT_EQ(batch.events.size(), 2u);
    EXPECT_EQ(batch.events[0].eventID, "before");
    EXPECT_EQ(batch.events[1].eventID, "after");
    EXPECT_EQ(batch.cursor, "j:2");
}

// testsupport::CaseName is the gtest name generator for these cases, so each instance is named
// after its case.
INSTANTIATE_TEST_SUITE_P(Cases, BadLine,
                         ::testing::Values(BadLineCase{"invalidUtf8InAString",
                                                       [] {
                                                           // The damaged bytes sit inside the metrics object,
                                                           // so the rest of the line is still well-formed JSON.
                                                           return eventLine("bad", 3, "{\"tag\":\"\xC3\x28\"}");
                                                       }},
                                           BadLineCase{"invalidUtf8OutsideStrings",
                                                       [] {
                                                           return "\xFF" + eventLine("bad", 3);
                                                       }},
                                           BadLineCase{"overlongEncoding",
                                                       [] {
                                                           return eventLine("bad", 3, "{\"tag\":\"\xC0\xAF\"}");
                                                       }},
                                           BadLineCase{"encodedSurrogate",
                                                       [] {
                                                           return eventLine("bad", 3, "{\"tag\":\"\xED\xA0\x80\"}");
                                                       }},
                                           BadLineCase{"loneSurrogateEscape",
                                                       [] {
                                                           return eventLine("bad", 3, R"({"tag":"\ud800"})");
                                                       }},
                                           BadLineCase{"nestedOneLevelTooDeep",
                                                       [] {
                                                           // One level past the limit;
                                                           // deepestReadableLineIsKeptAndCanBeStored accepts
                                                           // the same shape at exactly kMaxJsonDepth.
                                                           return eventLine("bad", 3, nestedMetrics(kMaxJsonDepth + 1));
                                                       }},
                                           BadLineCase{"hundredThousandOpenBrackets",
                                                       [] {
                                                           // An unbroken run of array openers that never
                                                           // closes, far deeper than the limit.
                                                           return std::string(100000, '[');
                                                       }},
                                           BadLineCase{
                                               "tenMegabytesUnterminated",
                                               [] {
                                                   // A string value that never ends, of 10 << 20 =
                                                   // 10,485,760 characters, with no closing quote or
                                                   // brace before the newline.
                                                   return R"({"schema_version":1,"event_id":"bad","error_message":")" +
                                                          std::string(10 << 20, 'x');
                                               }},
                                           BadLineCase{"tenMegabytesOfOpenBraces",
                                                       [] {
                                                           return std::string(10 << 20, '{');
                                                       }},
                                           BadLineCase{"notANumber",
                                                       [] {
                                                           return eventLine("bad", 3, R"({"loss": NaN})");
                                                       }},
                                           BadLineCase{"infinity",
                                                       [] {
                                                           return eventLine("bad", 3, R"({"loss": Infinity})");
                                                       }},
                                           BadLineCase{"negativeInfinity",
                                                       [] {
                                                           return eventLine("bad", 3, R"({"loss": -Infinity})");
                                                       }},
                                           BadLineCase{"overflowsToInfinity",
                                                       [] {
                                                           // 1e400 is beyond the range of a double, so reading
                                                           // it would give infinity, which the parser must
                                                           // refuse like the literal cases above.
                                                           return eventLine("bad", 3, R"({"loss": 1e400})");
                                                       }},
                                           BadLineCase{"nulByte",
                                                       [] {
                                                           // Position 10 falls inside the "schema_version" key
                                                           // name, so the NUL byte sits within a string.
                                                           return eventLine("bad", 3).insert(10, 1, '\0');
                                                       }},
                                           BadLineCase{"truncated",
                                                       [] {
                                                           // The first 60 characters end partway through the
                                                           // "sequence" key, so neither the string nor the
                                                           // object is closed.
                                                           return eventLine("bad", 3).substr(0, 60);
                                                       }},
                                           BadLineCase{"twoObjectsOnOneLine",
                                                       [] {
                                                           // Two complete objects with no newline between them;
                                                           // the whole line is dropped, not just the second
                                                           // object.
                                                           return eventLine("bad", 3) + eventLine("bad", 4);
                                                       }}),
                         testsupport::CaseName{});

TEST(ExperimentEventLimits, deepestReadableLineIsKeptAndCanBeStored) {
    // Exactly kMaxJsonDepth levels, counted from the event object down, must still be accepted.
    const ExperimentEventBatch batch = ExperimentEventParser::parse(eventLine("deep", 1, nestedMetrics(kMaxJsonDepth)));
    ASSERT_EQ(batch.events.size(), 1u);
    // The metrics object and the event object account for the other two levels, so the "deep"
    // value itself is kMaxJsonDepth - 2 deep.
    EXPECT_EQ(batch.events[0].metrics->at("deep").depth(), kMaxJsonDepth - 2);
    // An event read at the limit must also serialize back without error.
    EXPECT_NO_THROW(dumpJson(toJson(batch.events[0])));
}

TEST(ExperimentEventLimits, valuesNeverNestDeeperThanTheLimit) {
    ExperimentValue value = ExperimentValue::int_(1);
    // Odd levels wrap the value in an array and even levels in an object, so both container kinds
    // count toward depth.
    for (std::size_t level = 1; level <= kMaxJsonDepth; ++level) {
        value = level % 2 ? ExperimentValue::array({value}) : ExperimentValue::object({{"k", value}});
    }
    // The integer adds no level of its own: kMaxJsonDepth wraps give a depth of exactly
    // kMaxJsonDepth.
    EXPECT_EQ(value.depth(), kMaxJsonDepth);
    EXPECT_NO_THROW(dumpJson(toJson(value)));
    // Building one more level in memory is refused with the same error the parser uses.
    EXPECT_THROW(ExperimentValue::array({value}), ExperimentDecodingError);

    // A JSON value built in memory is not bounded by the parser; reading it stops at the limit, not the stack.
    Json deep = 1;
    // Json values built this way are not checked for depth, so this makes a value far past the
    // limit without parsing.
    for (int level = 0; level < 20000; ++level) {
        deep = Json::array({std::move(deep)});
    }
    try {
        experimentValueFromJson(deep);
        ADD_FAILURE() << "a value nested 20000 deep was read";
    } catch (const ExperimentDecodingError& error) {
        // The reader must stop with the tooDeep kind rather than fail some other way.
        EXPECT_EQ(error.kind(), ExperimentDecodingError::Kind::tooDeep);
    }
}

// Random damage to real journal lines: whatever comes out, the parse finishes, keeps every intact event line and
// returns only events that hold to the batch's promises.
class JournalMutation : public ::testing::Test {
protected:
    // Reads each fixture line and parses it alone, storing the event IDs it yields. Those IDs are
    // what a batch must keep whenever the line appears undamaged.
    void SetUp() override {
        std::ifstream file(std::string(HALVORIN_FIXTURES_DIR) + "/agent/journal.jsonl", std::ios::binary);
        // std::getline removes only the newline, so each stored line is the exact text later
        // rejoined with "\n".
        for (std::string line; std::getline(file, line);) {
            m_lines.push_back(line);
            m_acceptedIDs.emplace_back();
            for (const auto& event : ExperimentEventParser::parse(line).events) {
                m_acceptedIDs.back().push_back(event.eventID);
            }
        }
        // An empty list would mean the fixture file was missing or unreadable, and every round
        // would then test nothing.
        ASSERT_FALSE(m_lines.empty());
    }

    // Returns a value from 0 to bound - 1, drawn from m_random; bound must be positive.
    std::size_t below(std::size_t bound) { return std::uniform_int_distribution<std::size_t>(0, bound - 1)(m_random); }

    // Applies one to four random edits and returns the damaged copy. An inserted "\n" or "\r\n"
    // fragment splits the line, so one damaged line may reach the parser as several.
    std::string mutated(std::string line) {
        static const std::vector<std::string> kFragments = {"{",
                                                            "}",
                                                            "[",
                                                            "]",
                                                            "\"",
                                                            ",",
                                                            ":",
                                                            "\\",
                                                            "null",
                                                            "1.5",
                                                            "1e400",
                                                            "-0",
                                                            "\n",
                                                            "\r\n",
                                                            "\xFF",
                                                            "\xC3",
                                                            "\xE2\x80\xA8",
                                                            "\u00e9",
                                                            "\\ud800",
                                                            "\"export.cursor\"",
                                                            "\"run.fail\"",
                                                            "9223372036854775808",
                                                            "\"2025-02-29T00:00:00Z\"",
                                                            std::string(1, '\0')};
        for (std::size_t edits = 1 + below(4); edits > 0; --edits) {
            // size() + 1 positions, so an edit may also land at the very end of the line.
            const std::size_t at = below(line.size() + 1);
            switch (below(5)) {
            case 0:
                line.insert(at, kFragments[below(kFragments.size())]);
                break;
            case 1:
                // Removes up to 15 characters; erase stops at the end of the string.
                line.erase(at, below(16));
                break;
            case 2:
                // at can equal line.size(), which has no byte to overwrite.
                if (at < line.size()) {
                    line[at] = static_cast<char>(below(256));
                }
                break;
            case 3:
                // Copies up to 39 characters from anywhere in the line to position at, which can
                // duplicate keys, values or braces.
                line.insert(at, line.substr(below(line.size() + 1), below(40)));
                break;
            default:
                // Truncates the line at position at.
                line.resize(at);
                break;
            }
        }
        return line;
    }

    std::string randomBytes(std::size_t count) {
        std::string bytes;
        for (std::size_t i = 0; i < count; ++i) {
            bytes.push_back(static_cast<char>(below(256)));
        }
        return bytes;
    }

    // A fixed seed makes every run draw the same edits, so a reported failing round can be run
    // again.
    std::mt19937_64 m_random{20250301};
    std::vector<std::string> m_lines;
    std::vector<std::vector<std::string>> m_acceptedIDs; // per line, read on its own
};

TEST_F(JournalMutation, damagedLinesNeverSpoilTheBatch) {
    // Each of the 2000 rounds builds a fresh batch from every fixture line in order, damaging
    // about a third of them.
    for (int round = 0; round < 2000; ++round) {
        std::string text;
        std::set<std::string> intactAcceptedIDs;
        for (std::size_t i = 0; i < m_lines.size(); ++i) {
            if (below(3) == 0) {
                // One damaged line in eight becomes up to 199 random bytes; the rest are edited
                // copies of the real line.
                text += below(8) == 0 ? randomBytes(below(200)) : mutated(m_lines[i]);
            } else {
                text += m_lines[i];
                // Only lines left whole add their IDs to the set that must appear in the result.
                intactAcceptedIDs.insert(m_acceptedIDs[i].begin(), m_acceptedIDs[i].end());
            }
            text += "\n";
        }

        const ExperimentEventBatch batch = ExperimentEventParser::parse(text);
        std::set<std::string> ids;
        for (std::size_t i = 0; i < batch.events.size(); ++i) {
            const ExperimentEvent& event = batch.events[i];
            ids.insert(event.eventID);
            ASSERT_EQ(event.schemaVersion, 1);
            // Every returned event must carry a kind.
            ASSERT_TRUE(event.kind());
            ASSERT_NO_THROW(dumpJson(toJson(event))) << text;
            // Within one run, events next to each other in the batch must not go back in sequence.
            if (i > 0 && batch.events[i - 1].runID == event.runID) {
                ASSERT_LE(batch.events[i - 1].sequence, event.sequence);
            }
        }
        // Events from damaged lines may be kept or dropped, so only the intact lines' IDs are
        // required to be present.
        for (const std::string& id : intactAcceptedIDs) {
            ASSERT_TRUE(ids.count(id)) << "round " << round << " lost " << id << " in\n" << text;
        }
        // The agent counts as available only when the text gave at least one event or a cursor.
        ASSERT_EQ(batch.isAgentAvailable, !batch.events.empty() || batch.cursor.has_value());
    }
}

} // namespace
} // namespace halvorin
