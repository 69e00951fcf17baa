/*
 * Reads a server's accent colour from free text. The input is decoded to code points and trimmed
 * at both ends to letters, marks and digits. The result must be six graphemes long. Only its
 * leading hexadecimal run is then read into three 8-bit channels.
 */
#include "design/Color.h"

#include "core/Text.h"

#include <QChar>

#include <cstdint>
#include <string>

namespace halvorin {
namespace {

// Letters, marks and digits of any script.
bool isAlphanumeric(char32_t codePoint) {
    // The category is taken per code point, so a lone combining mark counts as alphanumeric and
    // survives the trim.
    switch (QChar::category(codePoint)) {
    case QChar::Letter_Uppercase:
    case QChar::Letter_Lowercase:
    case QChar::Letter_Titlecase:
    case QChar::Letter_Modifier:
    case QChar::Letter_Other:
    case QChar::Mark_NonSpacing:
    case QChar::Mark_SpacingCombining:
    case QChar::Mark_Enclosing:
    case QChar::Number_DecimalDigit:
    case QChar::Number_Letter:
    case QChar::Number_Other:
        return true;
    default:
        return false;
    }
}

std::string trimmedToAlphanumerics(std::string_view text) {
    const std::u32string codePoints = decodeUtf8(text);
    std::size_t begin = 0;
    std::size_t end = codePoints.size();
    // Only the ends are trimmed and inner punctuation stays, so "#1a2b3c!" becomes "1a2b3c".
    while (begin < end && !isAlphanumeric(codePoints[begin])) {
        ++begin;
    }
    while (end > begin && !isAlphanumeric(codePoints[end - 1])) {
        --end;
    }
    return encodeUtf8(std::u32string_view(codePoints).substr(begin, end - begin));
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The leading run of hexadecimal digits, after an optional "0x" or "0X"; 0 when there is none.
std::uint64_t scanHex(std::string_view text) {
    // The prefix is dropped only when a hex digit follows it; "0x" alone is two characters, reads
    // '0', stops at 'x' and gives 0.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') && hexDigit(text[2]) >= 0) {
        text.remove_prefix(2);
    }
    std::uint64_t value = 0;
    for (char c : text) {
        const int digit = hexDigit(c);
        if (digit < 0) {
            break;
        }
        value = (value << 4) | std::uint64_t(digit);
    }
    return value;
}

} // namespace

Color Color::hex(std::string_view text) {
    const std::string digits = trimmedToAlphanumerics(text);
    if (graphemeCount(digits) != 6) {
        return Color{0.40, 0.84, 0.78};
    }
    // With the prefix allowed, "0x12ab" passes the six-character test and reads as 0x12AB.
    const std::uint64_t value = scanHex(digits);
    // Bits 16–23 give red, bits 8–15 green and bits 0–7 blue, each over 255. 0x12AB gives red 0,
    // green 18/255 and blue 171/255.
    return Color{double((value >> 16) & 0xFF) / 255.0, double((value >> 8) & 0xFF) / 255.0,
                 double(value & 0xFF) / 255.0};
}

} // namespace halvorin
