/*
 * Decodes, checks, repairs and re-encodes UTF-8, classifies characters, finds line ends, and
 * counts or cuts user-perceived characters. Every decode goes through the one cursor
 * nextCodePoint/nextMultiByteCodePoint, so validation, repair and decoding agree on where an
 * ill-formed sequence ends. The grapheme functions repair the text, convert it to ICU's UTF-16
 * string and walk it with a per-thread break iterator, falling back to code points when none
 * exists. descriptionExcerpt chains trimming, byte-capped cutting, repair and control-character
 * replacement.
 */
#include "core/Text.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace halvorin {

namespace {

// Each nextCodePoint call advances at least one byte, so the loop ends; visit gets the code point
// and its byte range [start, pos).
template <typename Visit> void forEachCodePoint(std::string_view bytes, Visit visit) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const std::size_t start = pos;
        const char32_t cp = nextCodePoint(bytes, pos);
        visit(cp, start, pos);
    }
}

bool isZs(char32_t cp) {
    return u_charType(static_cast<UChar32>(cp)) == U_SPACE_SEPARATOR;
}

bool isNewline(char32_t cp) {
    return (cp >= 0x0A && cp <= 0x0D) || cp == 0x85 || cp == 0x2028 || cp == 0x2029;
}

icu::UnicodeString toUnicode(std::string_view text) {
    const std::string repaired = repairUtf8(text);
    return icu::UnicodeString::fromUTF8(icu::StringPiece(repaired.data(), static_cast<int32_t>(repaired.size())));
}

// This thread's character break iterator, set to `text` and at its start; null when ICU cannot make one. Making one
// costs far more than a short title, so each thread keeps its own; the result is valid until the thread's next call.
icu::BreakIterator* graphemeIterator(const icu::UnicodeString& text) {
    // Created once per thread on first use; a failed creation stays null, so later calls go
    // straight to the caller's fallback.
    thread_local const std::unique_ptr<icu::BreakIterator> kept = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        return U_FAILURE(status) ? nullptr : std::move(made);
    }();
    if (!kept) {
        return nullptr;
    }
    kept->setText(text);
    return kept.get();
}

} // namespace

char32_t nextMultiByteCodePoint(std::string_view text, std::size_t& pos) {
    const auto byte = [&](std::size_t i) {
        return static_cast<unsigned char>(text[i]);
    };
    const unsigned char lead = byte(pos);
    std::size_t length = 0;
    char32_t value = 0;
    // Bounds for the first continuation byte; later ones always take 80..BF. Narrowing them for
    // E0, ED, F0 and F4 rejects overlong forms, surrogates and values above U+10FFFF, as UTF-8
    // defines.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0Fu;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07u;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        ++pos;
        return kReplacementCharacter;
    }
    std::size_t i = pos + 1;
    for (std::size_t k = 1; k < length; ++k, ++i) {
        // Past the end reads as 0, which fails the range test, so a truncated sequence ends at the
        // text's end.
        const unsigned char b = i < text.size() ? byte(i) : 0;
        if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) {
            // The cursor stops on the offending byte, not after it: for E2 41 the read gives
            // U+FFFD with pos at 41, and the next read returns 'A'.
            pos = i;
            return kReplacementCharacter;
        }
        // Six payload bits per continuation byte; e.g. C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
        value = (value << 6) | (b & 0x3Fu);
    }
    pos = i;
    return value;
}

std::string repairUtf8(std::string_view bytes) {
    if (isValidUtf8(bytes)) {
        return std::string(bytes);
    }
    std::string out;
    out.reserve(bytes.size() + 8);
    forEachCodePoint(bytes, [&](char32_t cp, std::size_t, std::size_t) { appendUtf8(out, cp); });
    return out;
}

bool isValidUtf8(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        // Eight ASCII bytes at a time.
        std::uint64_t word = 0;
        while (pos + sizeof word <= bytes.size()) {
            std::memcpy(&word, bytes.data() + pos, sizeof word);
            // Any byte with the top bit set ends the fast loop; the byte path below handles it.
            if ((word & 0x8080808080808080ULL) != 0) {
                break;
            }
            pos += sizeof word;
        }
        if (pos >= bytes.size()) {
            break;
        }
        if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
            ++pos;
            continue;
        }
        const std::size_t start = pos;
        // Only a replacement result needs a look: it is either an encoded U+FFFD or an ill-formed
        // sequence.
        if (nextCodePoint(bytes, pos) == kReplacementCharacter) {
            // U+FFFD itself is well formed: EF BF BD.
            if (pos - start != 3 || bytes.substr(start, 3) != "\xEF\xBF\xBD") {
                return false;
            }
        }
    }
    return true;
}

std::u32string decodeUtf8(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    forEachCodePoint(text, [&](char32_t cp, std::size_t, std::size_t) { out.push_back(cp); });
    return out;
}

void appendUtf8(std::string& out, char32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        cp = kReplacementCharacter;
    }
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string encodeUtf8(std::u32string_view codePoints) {
    std::string out;
    out.reserve(codePoints.size());
    for (const char32_t cp : codePoints) {
        appendUtf8(out, cp);
    }
    return out;
}

bool isMember(char32_t cp, CharacterSet set) {
    if (cp < 0x80) {
        return isAsciiMember(static_cast<unsigned char>(cp), set);
    }
    switch (set) {
    case CharacterSet::whitespaces:
        return cp == 0x09 || isZs(cp);
    case CharacterSet::newlines:
        return isNewline(cp);
    case CharacterSet::whitespacesAndNewlines:
        return (cp >= 0x09 && cp <= 0x0D) || cp == 0x85 || cp == 0x2028 || cp == 0x2029 || isZs(cp);
    case CharacterSet::unicodeWhiteSpace:
        return u_isUWhiteSpace(static_cast<UChar32>(cp)) != 0;
    }
    return false;
}

std::string trimmed(std::string_view text, CharacterSet set) {
    return repairUtf8(trimmedView(text, set));
}

std::size_t skipToLineEndCandidate(std::string_view text, std::size_t pos) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
#if defined(__SSE2__)
    // As signed bytes, everything from 0x80 up is negative, so one comparison finds both kinds of candidate.
    const __m128i limit = _mm_set1_epi8(0x0E);
    while (pos + 16 <= size) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + pos));
        if (_mm_movemask_epi8(_mm_cmplt_epi8(block, limit)) != 0) {
            break;
        }
        pos += 16;
    }
#endif
    // Whether any of 8 bytes is below 0x0E or at 0x80 and above.
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    while (pos + 8 <= size) {
        std::uint64_t word;
        std::memcpy(&word, bytes + pos, sizeof word);
        // (word - 0x0E per byte) & ~word sets a byte's top bit when that byte is below 0x0E, and
        // OR-ing word adds bytes from 0x80 up. A borrow can also mark bytes beside a real hit,
        // which is harmless since only "some byte qualifies" is needed; the byte loop below finds
        // which.
        if ((((word - kOnes * 0x0E) & ~word) | word) & kHigh) {
            break;
        }
        pos += 8;
    }
    while (pos < size && bytes[pos] >= 0x0E && bytes[pos] < 0x80) {
        ++pos;
    }
    return pos;
}

std::vector<std::string> splitLines(std::string_view text) {
    std::vector<std::string> lines;
    forEachLine(text, [&](std::string_view line) { lines.push_back(repairUtf8(line)); });
    return lines;
}

std::size_t graphemeCount(std::string_view text) {
    const icu::UnicodeString unicode = toUnicode(text);
    auto it = graphemeIterator(unicode);
    if (!it) {
        // Without an iterator each code point counts as one character, so a combining mark adds
        // one.
        return static_cast<std::size_t>(unicode.countChar32());
    }
    std::size_t count = 0;
    // next() returns each boundary after the start in turn, one per cluster, so empty text gives
    // 0.
    for (int32_t pos = it->next(); pos != icu::BreakIterator::DONE; pos = it->next()) {
        ++count;
    }
    return count;
}

std::string graphemePrefix(std::string_view text, std::size_t count) {
    const icu::UnicodeString unicode = toUnicode(text);
    auto it = graphemeIterator(unicode);
    // end is a UTF-16 index into unicode, not a byte offset; count 0 or empty text leaves it at 0
    // and gives an empty string.
    int32_t end = 0;
    if (it) {
        for (std::size_t taken = 0; taken < count; ++taken) {
            const int32_t pos = it->next();
            if (pos == icu::BreakIterator::DONE) {
                break;
            }
            end = pos;
        }
    } else {
        // moveIndex32 stops at the string's end, so a count past the text returns all of it; the
        // count is clamped to INT32_MAX for the cast.
        end = unicode.moveIndex32(0, static_cast<int32_t>(std::min<std::size_t>(count, INT32_MAX)));
    }
    std::string out;
    unicode.tempSubString(0, end).toUTF8String(out);
    return out;
}

std::string_view utf8Prefix(std::string_view text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) {
        return text;
    }
    // A character has at most three continuation bytes; a longer run is ill-formed and repaired later.
    std::size_t end = maxBytes;
    // Backs off only while text[end], the first byte left out, is a continuation byte. Example:
    // "aé" is 61 C3 A9; maxBytes 2 sees A9 at index 2, backs to 1 and returns "a".
    for (int back = 0; back < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0u) == 0x80u; ++back) {
        --end;
    }
    return text.substr(0, end);
}

std::string repairedPrefix(std::string_view bytes, std::size_t maxBytes) {
    // Repair never makes text shorter, so what it keeps comes from characters that start before `maxBytes`; each of
    // those is decided by at most the three bytes after its start.
    constexpr std::size_t kLongestCharacterTail = 3;
    const std::string repaired =
        repairUtf8(maxBytes >= bytes.size() ? bytes : bytes.substr(0, maxBytes + kLongestCharacterTail));
    return std::string(utf8Prefix(repaired, maxBytes));
}

std::string descriptionExcerpt(std::string_view text, bool trim) {
    std::size_t start = 0;
    // Leading white space is skipped on the raw bytes before the cut, so it does not use up the
    // kDescriptionBytes budget.
    while (trim && start < text.size()) {
        std::size_t next = start;
        if (!isMember(nextCodePoint(text, next), CharacterSet::whitespacesAndNewlines)) {
            break;
        }
        start = next;
    }
    std::string excerpt = repairUtf8(utf8Prefix(text.substr(start), kDescriptionBytes));
    if (trim) {
        excerpt = trimmed(excerpt, CharacterSet::whitespacesAndNewlines);
    }
    std::string out;
    out.reserve(excerpt.size());
    // printable stays false for text of only white space, line ends and replaced control
    // characters, which then yields an empty string.
    bool printable = false;
    bool afterCarriageReturn = false;
    forEachCodePoint(excerpt, [&](char32_t cp, std::size_t, std::size_t) {
        // CR LF and a lone CR end a line as LF does: OpenSSH ends its messages with CR LF.
        const bool secondHalfOfCRLF = afterCarriageReturn && cp == '\n';
        afterCarriageReturn = cp == '\r';
        if (secondHalfOfCRLF) {
            return;
        }
        if (cp == '\r') {
            cp = '\n';
        }
        // C0 and C1 controls and DEL; after the CR step, tab and LF are the only ones kept as they
        // are.
        const bool control = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
        if (control && cp != '\t' && cp != '\n') {
            appendUtf8(out, kReplacementCharacter);
            return;
        }
        printable = printable || !isMember(cp, CharacterSet::whitespacesAndNewlines);
        appendUtf8(out, cp);
    });
    return printable ? out : std::string{};
}

std::string asciiLowercased(std::string_view text) {
    // Bytes 0x80 and up are untouched, so multi-byte UTF-8 sequences pass through unchanged.
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

} // namespace halvorin
