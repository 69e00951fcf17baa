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

// Trims the members of `set` from both ends.
std::string trimmed(std::string_view text, CharacterSet set);

// Splits at every line-end character (the newlines set). "\r\n" therefore leaves an empty line between its parts.
std::vector<std::string> splitLines(std::string_view text);

// User-perceived characters (extended grapheme clusters).
std::size_t graphemeCount(std::string_view text);
// The first `count` user-perceived characters.
std::string graphemePrefix(std::string_view text, std::size_t count);

// The longest part of `text` that starts it, has at most `maxBytes` bytes and ends at a character boundary. For
// valid UTF-8 the result is valid UTF-8.
std::string_view utf8Prefix(std::string_view text, std::size_t maxBytes);

// Bytes of outside text that any error description keeps at most.
inline constexpr std::size_t kDescriptionBytes = 4096;

// Outside text made fit for an error description: its first kDescriptionBytes bytes (cut at a character boundary,
// before anything is counted or converted), repaired to valid UTF-8, with white space and line ends trimmed from both
// ends when `trim` is set, and every control character but the tab and the line feed replaced with U+FFFD. Empty when
// nothing but white space and control characters is left. Linear in the excerpt, never in the whole text.
std::string descriptionExcerpt(std::string_view text, bool trim);

// Lower-cases ASCII letters only; for comparisons with fixed ASCII words.
std::string asciiLowercased(std::string_view text);

} // namespace halvorin
