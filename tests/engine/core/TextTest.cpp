/*
 * Checks the text helpers with gtest cases: UTF-8 repair, trimming by a character set, line
 * splitting, and grapheme counting and cutting. In each parameterized case, the name field is
 * turned into the generated test's name by testsupport::CaseName.
 */
#include "core/Text.h"

#include "support/CaseName.h"

#include <gtest/gtest.h>

namespace halvorin {
namespace {

struct RepairCase {
    const char* name;
    std::string input;
    std::string expected;
};

class Utf8Repair : public ::testing::TestWithParam<RepairCase> {};

// The repaired text is also passed to isValidUtf8, so each case checks that repairUtf8 never
// produces text the validator rejects.
TEST_P(Utf8Repair, replacesEachMaximalIllFormedSubpart) {
    EXPECT_EQ(repairUtf8(GetParam().input), GetParam().expected);
    EXPECT_TRUE(isValidUtf8(repairUtf8(GetParam().input)));
}

// These are the bytes expected in place of each ill-formed subpart; the second case shows they
// pass through repair unchanged.
const std::string kFFFD = "\xEF\xBF\xBD";

// A well-started but truncated sequence costs one replacement, while overlong, surrogate,
// out-of-range and invalid lead bytes cost one each; the last literal is split because a hex
// escape would otherwise swallow the following A.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Repair,
    ::testing::Values(RepairCase{"validTextIsUnchanged", "GPU 사용률 ✓", "GPU 사용률 ✓"},
                      RepairCase{"replacementCharacterItselfIsValid", kFFFD, kFFFD},
                      RepairCase{"loneContinuationByte", "a\x80z", "a" + kFFFD + "z"},
                      RepairCase{"truncatedThreeByteSequenceIsOneReplacement", "a\xE2\x82z", "a" + kFFFD + "z"},
                      RepairCase{"truncatedAtEnd", "ab\xF0\x9F", "ab" + kFFFD},
                      RepairCase{"overlongEncodingByteByByte", "\xC0\xAF", kFFFD + kFFFD},
                      RepairCase{"surrogateIsRejected", "\xED\xA0\x80", kFFFD + kFFFD + kFFFD},
                      RepairCase{"beyondUnicodeRange", "\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},
                      RepairCase{"invalidLeadBytes", "\xFE\xFF", kFFFD + kFFFD},
                      RepairCase{"brokenSequenceDoesNotSwallowNextCharacter",
                                 "\xE2\x82"
                                 "A",
                                 kFFFD + "A"}),
    testsupport::CaseName{});

struct TrimCase {
    const char* name;
    std::string input;
    CharacterSet set;
    std::string expected;
};

class Trimming : public ::testing::TestWithParam<TrimCase> {};

TEST_P(Trimming, removesSetMembersFromBothEnds) {
    EXPECT_EQ(trimmed(GetParam().input, GetParam().set), GetParam().expected);
}

// Here whitespaces strips spaces, tabs and the no-break and ideographic spaces but keeps line
// ends, which only whitespacesAndNewlines strips (with the vertical tab too); split literals stop
// hex escapes absorbing letters.
INSTANTIATE_TEST_SUITE_P(
    Cases, Trimming,
    ::testing::Values(TrimCase{"spacesAndTabs", " \t host \t", CharacterSet::whitespaces, "host"},
                      TrimCase{"whitespacesKeepLineEnds", "\nhost\n", CharacterSet::whitespaces, "\nhost\n"},
                      TrimCase{"noBreakAndIdeographicSpaces",
                               "\xC2\xA0"
                               "a b\xE3\x80\x80",
                               CharacterSet::whitespaces, "a b"},
                      TrimCase{"newlinesToo", "\r\n host \x0B", CharacterSet::whitespacesAndNewlines, "host"},
                      TrimCase{"onlyBlanksGiveEmpty", "   ", CharacterSet::whitespaces, ""},
                      TrimCase{"innerBlanksStay", "a  b", CharacterSet::whitespacesAndNewlines, "a  b"}),
    testsupport::CaseName{});

// CR and LF each cut, so CR LF yields an empty line between a and b, and a trailing line end
// yields a final empty string; empty input is one empty line.
TEST(SplitLines, cutsAtEveryLineEndCharacter) {
    const std::vector<std::string> expected{"a", "", "b", "c", "d", "e", ""};
    EXPECT_EQ(splitLines("a\r\nb\x0B"
                         "c\xE2\x80\xA8"
                         "d\xC2\x85"
                         "e\n"),
              expected);
    EXPECT_EQ(splitLines(""), std::vector<std::string>{""});
}

// The joined family sequence and the accented letter each count as one grapheme, so a prefix of 2
// keeps both whole; a limit above the count returns everything, and a lone invalid byte still
// counts as one.
TEST(Graphemes, countAndCutUserPerceivedCharacters) {
    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7"; // one emoji
    const std::string decomposed = "e\xCC\x81";                                                            // e + accent
    EXPECT_EQ(graphemeCount("한국어"), 3u);
    EXPECT_EQ(graphemeCount(family + decomposed + "x"), 3u);
    EXPECT_EQ(graphemePrefix(family + decomposed + "x", 2), family + decomposed);
    EXPECT_EQ(graphemePrefix("ab", 5), "ab");
    EXPECT_EQ(graphemePrefix("", 3), "");
    EXPECT_EQ(graphemeCount("\xFF"), 1u);
}

} // namespace
} // namespace halvorin
