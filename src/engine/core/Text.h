#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace halvorin {

// UTF-8 text helpers. Every function takes and returns UTF-8; input that is not valid UTF-8 is read as if repaired
// first, so nothing here fails on bad bytes.

// Replaces every ill-formed sequence with U+FFFD (one per maximal ill-formed subpart).
std::string repairUtf8(std::string_view bytes);
bool isValidUtf8(std::string_view bytes);

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// The cursor's path for a lead byte of 0x80 and up, kept out of line so that the ASCII path stays small.
char32_t nextMultiByteCodePoint(std::string_view text, std::size_t& pos);

// The one UTF-8 cursor: decodes the code point that starts at `pos` (which must be before the end) and advances past
// it. An ill-formed sequence reads as U+FFFD and the cursor moves past its maximal subpart only, so the byte that
// broke the sequence starts the next read. ASCII costs one comparison.
inline char32_t nextCodePoint(std::string_view text, std::size_t& pos) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    return nextMultiByteCodePoint(text, pos);
}

// Decodes valid UTF-8 (repairing as it goes) into code points, and back.
std::u32string decodeUtf8(std::string_view text);
std::string encodeUtf8(std::u32string_view codePoints);
void appendUtf8(std::string& out, char32_t codePoint);

// Character sets.
enum class CharacterSet {
    whitespaces,            // general category Zs, and the tab
    newlines,               // U+000A to U+000D, U+0085, U+2028, U+2029
    whitespacesAndNewlines, // general category Z, U+0009 to U+000D, U+0085
    unicodeWhiteSpace,      // the Unicode White_Space property
};
bool isMember(char32_t codePoint, CharacterSet set);

// isMember for an ASCII code point, without a call.
inline bool isAsciiMember(unsigned char c, CharacterSet set) {
    const bool blank = c == ' ' || c == '\t';
    const bool lineEnd = c >= 0x0A && c <= 0x0D;
    switch (set) {
    case CharacterSet::whitespaces:
        return blank;
    case CharacterSet::newlines:
        return lineEnd;
    case CharacterSet::whitespacesAndNewlines:
    case CharacterSet::unicodeWhiteSpace:
        return blank || lineEnd;
    }
    return false;
}

// Whether the character at `pos` belongs to `set`; advances past it.
inline bool memberAt(std::string_view text, std::size_t& pos, CharacterSet set) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
        ++pos;
        return isAsciiMember(c, set);
    }
    return isMember(nextMultiByteCodePoint(text, pos), set);
}

// `text` without the members of `set` at either end, as a view into it. Only the ends are decoded.
inline std::string_view trimmedView(std::string_view text, CharacterSet set) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        if (!memberAt(text, next, set)) {
            break;
        }
        begin = next;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // A character has at most three continuation bytes; a start that does not decode to exactly the bytes up to
        // `end` is part of an ill-formed sequence, which is never a member.
        std::size_t start = end - 1;
        for (int back = 0; back < 3 && start > begin && (static_cast<unsigned char>(text[start]) & 0xC0u) == 0x80u;
             ++back) {
            --start;
        }
        std::size_t next = start;
        if (!memberAt(text, next, set) || next != end) {
            break;
        }
        end = start;
    }
    return text.substr(begin, end - begin);
}

// The same, repaired to valid UTF-8.
std::string trimmed(std::string_view text, CharacterSet set);

// The byte length of the line-end character (the newlines set) that starts at `pos`, or 0. Exact even in ill-formed
// UTF-8: U+0085 is C2 85 and U+2028, U+2029 are E2 80 A8 and E2 80 A9, and neither C2 nor E2 can continue a sequence.
inline std::size_t lineEndLength(std::string_view text, std::size_t pos) {
    const auto byte = [&](std::size_t i) {
        return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u;
    };
    const unsigned char c = byte(pos);
    if (c >= 0x0A && c <= 0x0D) {
        return 1;
    }
    if (c == 0xC2 && byte(pos + 1) == 0x85) {
        return 2;
    }
    if (c == 0xE2 && byte(pos + 1) == 0x80 && (byte(pos + 2) == 0xA8 || byte(pos + 2) == 0xA9)) {
        return 3;
    }
    return 0;
}

// The first position from `pos` on whose byte could start a line end (below 0x0E, or 0x80 and up), or the end. Runs of
// printable ASCII, the bulk of most text, are skipped a block at a time.
std::size_t skipToLineEndCandidate(std::string_view text, std::size_t pos);

// The one line walker: calls visit(line) for each line of `text`, views into it, cutting at every line-end character.
// "\r\n" therefore leaves an empty line between its parts, and there is always one line more than line ends.
template <typename Visit> void forEachLine(std::string_view text, Visit&& visit) {
    std::size_t lineStart = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        pos = skipToLineEndCandidate(text, pos);
        if (pos >= text.size()) {
            break;
        }
        const auto c = static_cast<unsigned char>(text[pos]);
        // Control characters and the continuation and lead bytes that start no line end.
        if ((c > 0x0D && c != 0xC2 && c != 0xE2) || c < 0x0A) {
            ++pos;
            continue;
        }
        const std::size_t length = lineEndLength(text, pos);
        if (length == 0) {
            ++pos;
            continue;
        }
        visit(text.substr(lineStart, pos - lineStart));
        pos += length;
        lineStart = pos;
    }
    visit(text.substr(lineStart));
}

// Splits at every line-end character, as forEachLine does, repairing each line.
std::vector<std::string> splitLines(std::string_view text);

// User-perceived characters (extended grapheme clusters).
std::size_t graphemeCount(std::string_view text);
// The first `count` user-perceived characters.
std::string graphemePrefix(std::string_view text, std::size_t count);

// The longest part of `text` that starts it, has at most `maxBytes` bytes and ends at a character boundary. For
// valid UTF-8 the result is valid UTF-8.
std::string_view utf8Prefix(std::string_view text, std::size_t maxBytes);

// The first `maxBytes` bytes of `bytes` repaired to valid UTF-8, cut at a character boundary; the same as cutting the
// whole text repaired, but only the bytes that can reach the result are looked at.
std::string repairedPrefix(std::string_view bytes, std::size_t maxBytes);

// Bytes of outside text that any error description keeps at most.
inline constexpr std::size_t kDescriptionBytes = 4096;

// Outside text made fit for an error description: its first kDescriptionBytes bytes (cut at a character boundary,
// before anything is counted or converted), repaired to valid UTF-8, with white space and line ends trimmed from both
// ends when `trim` is set, CR LF and a lone CR turned into LF, and every other control character but the tab replaced
// with U+FFFD. Empty when nothing but white space and control characters is left. Linear in the excerpt, never in the
// whole text.
std::string descriptionExcerpt(std::string_view text, bool trim);

// Lower-cases ASCII letters only; for comparisons with fixed ASCII words.
std::string asciiLowercased(std::string_view text);

} // namespace halvorin
