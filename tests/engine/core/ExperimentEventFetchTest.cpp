/*
 * Unit tests for sanitizedJournalCursor and agentExportCommand. A cursor is either kept whole or
 * replaced by "0". It is kept only when it is at most 128 bytes, uses only ASCII letters, digits,
 * '-', ':' and '_', and starts with a letter or digit. The export command tries an installed
 * halvorin-agent command first and then the Python module, and the sanitised cursor goes after
 * each --since option.
 */
#include "core/ExperimentEventFetch.h"

#include "support/CaseName.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace halvorin {
namespace {

// All 65 allowed characters in one string; it starts with '0', so it also passes the rule on the
// first character.
const std::string kAllowed = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-:_";

struct CursorCase {
    const char* name;
    std::optional<std::string> cursor;
    std::string expected;
};

class JournalCursor : public ::testing::TestWithParam<CursorCase> {};

// Covers absent and empty input, the size limit and each kind of rejected character. A rejected
// cursor is never trimmed or shortened.
TEST_P(JournalCursor, isSentWholeOrReplacedByZero) {
    EXPECT_EQ(sanitizedJournalCursor(GetParam().cursor), GetParam().expected);
}

// A leading '-' would be read as an option, so it is rejected. The NUL case gives std::string an
// explicit length of 3, so the NUL byte and the "2" after it are kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, JournalCursor,
    ::testing::Values(CursorCase{"absent", std::nullopt, "0"}, CursorCase{"empty", "", "0"},
                      CursorCase{"everyAllowedCharacter", kAllowed, kAllowed},
                      CursorCase{"agentStyleCursor", "journal:000042_2025-03-01", "journal:000042_2025-03-01"},
                      CursorCase{"exactly128Bytes", std::string(128, 'a'), std::string(128, 'a')},
                      CursorCase{"129BytesIsNotShortened", std::string(129, 'a'), "0"},
                      CursorCase{"fullStop", "journal.42", "0"}, CursorCase{"blank", "journal 42", "0"},
                      CursorCase{"slash", "a/b", "0"}, CursorCase{"nonASCII", "커서-1", "0"},
                      CursorCase{"shellSubstitution", "$(reboot)", "0"}, CursorCase{"semicolon", "1;rm -rf ~", "0"},
                      CursorCase{"lineFeed", "1\n2", "0"}, CursorCase{"leadingDashIsNoOption", "-rf", "0"},
                      CursorCase{"leadingColon", ":000042", "0"}, CursorCase{"leadingUnderscore", "_42", "0"},
                      CursorCase{"nulByte",
                                 std::string("1\0"
                                             "2",
                                             3),
                                 "0"}),
    testsupport::CaseName{});

// The command's three fixed pieces, with the cursor between them.
constexpr std::string_view kFirst = "if command -v halvorin-agent >/dev/null 2>&1; then halvorin-agent export --since ";
// Ends the first branch and opens the Python fallback, which runs only if importing halvorin
// succeeds.
constexpr std::string_view kSecond = " --format jsonl; elif python3 -c 'import halvorin' >/dev/null 2>&1; then python3 "
                                     "-m halvorin.agent export --since ";
constexpr std::string_view kThird = " --format jsonl; fi";
// Pins the byte lengths of the fixed pieces, so any edit to the expected command text fails at
// compile time.
static_assert(kFirst.size() == 81 && kSecond.size() == 114 && kThird.size() == 19);

// The cursor appears twice, once for each branch of the if/elif.
std::string expectedCommand(const std::string& cursor) {
    return std::string(kFirst) + cursor + std::string(kSecond) + cursor + std::string(kThird);
}

// An absent cursor and a literal "0" give the same command. The injecting text is replaced by "0"
// in both places, not cut down to a valid prefix.
TEST(AgentExportCommand, placesTheSanitisedCursorAfterBothSinceOptions) {
    EXPECT_EQ(agentExportCommand(std::nullopt), expectedCommand("0"));
    EXPECT_EQ(agentExportCommand("0"), expectedCommand("0"));
    EXPECT_EQ(agentExportCommand("journal:000042"), expectedCommand("journal:000042"));
    EXPECT_EQ(agentExportCommand("x; touch /tmp/owned #"), expectedCommand("0"));
}

} // namespace
} // namespace halvorin
