#pragma once

// The parser's scanning steps over valid UTF-8: ASCII bytes are judged in line, and only the rare non-ASCII
// character is decoded. Every step is one pass over its text; nothing is copied until a value is stored.

#include "core/Text.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace halvorin::parserscan {

// Decodes the code point that starts at `pos` (valid UTF-8; a short or broken tail reads as what is there) and
// advances past it.
inline char32_t nextCodePoint(std::string_view text, std::size_t& pos) {
    const auto byte = [&](std::size_t i) {
        return static_cast<unsigned char>(text[i]);
    };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    std::size_t length = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    length = std::min(length, text.size() - pos);
    char32_t cp = lead & (0x7Fu >> length);
    for (std::size_t i = 1; i < length; ++i) {
        cp = (cp << 6) | (byte(pos + i) & 0x3Fu);
    }
    pos += length;
    return cp;
}

// The byte length of the line end that starts at `pos`, or 0. U+0085 is C2 85 and U+2028, U+2029 are E2 80 A8 and
// E2 80 A9; in valid UTF-8 these bytes at a lead position are always those characters.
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

// Whether any of the 8 bytes in `word` is below 0x0E or at 0x80 and above: only such a byte can start a line end.
inline bool mayHoldLineEnd(std::uint64_t word) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    return (((word - kOnes * 0x0E) & ~word) | word) & kHigh;
}

// Calls visit(line) for each line, cutting at every line-end character.
template <typename Visit> void forEachLine(std::string_view text, Visit&& visit) {
    std::size_t lineStart = 0;
    std::size_t pos = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    while (pos < size) {
        // Runs of printable ASCII, the bulk of every answer, are skipped a block at a time.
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
        while (pos + 8 <= size) {
            std::uint64_t word;
            std::memcpy(&word, bytes + pos, sizeof word);
            if (mayHoldLineEnd(word)) {
                break;
            }
            pos += 8;
        }
        if (pos >= size) {
            break;
        }
        const unsigned char c = bytes[pos];
        // Printable ASCII and the continuation and lead bytes that start no line end: the common case.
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

// Members of `set` for an ASCII byte, without a call.
inline bool isAsciiMember(unsigned char c, CharacterSet set) {
    const bool blank = c == ' ' || c == '\t';
    switch (set) {
    case CharacterSet::whitespaces:
        return blank;
    case CharacterSet::newlines:
        return c >= 0x0A && c <= 0x0D;
    case CharacterSet::whitespacesAndNewlines:
    case CharacterSet::unicodeWhiteSpace:
        return blank || (c >= 0x0A && c <= 0x0D);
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
    return isMember(nextCodePoint(text, pos), set);
}

inline std::size_t previousCharacterStart(std::string_view text, std::size_t end) {
    std::size_t start = end - 1;
    for (int back = 0; back < 3 && start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0u) == 0x80u; ++back) {
        --start;
    }
    return start;
}

// `text` without the members of `set` at either end.
inline std::string_view trimView(std::string_view text, CharacterSet set) {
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
        std::size_t start = previousCharacterStart(text, end);
        std::size_t next = start;
        if (!memberAt(text, next, set) || next != end) {
            break;
        }
        end = start;
    }
    return text.substr(begin, end - begin);
}

inline bool allMembers(std::string_view text, CharacterSet set) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (!memberAt(text, pos, set)) {
            return false;
        }
    }
    return true;
}

// The fields of one comma-separated line, as views. A line without a double quote is cut in place; one with a quote
// is rebuilt once into owned text, since dropping the quotes joins its pieces. Only the first `N` fields are kept,
// but all are counted.
template <std::size_t N> struct CSVLine {
    std::array<std::string_view, N> fields{};
    std::size_t count = 0;
    std::vector<std::string> owned;

    explicit CSVLine(std::string_view line) {
        if (line.find('"') == std::string_view::npos) {
            splitPlain(line);
        } else {
            splitQuoted(line);
        }
    }
    CSVLine(const CSVLine&) = delete;
    CSVLine& operator=(const CSVLine&) = delete;

private:
    void add(std::string_view field) {
        if (count < N) {
            fields[count] = trimView(field, CharacterSet::whitespaces);
        }
        ++count;
    }
    void splitPlain(std::string_view line) {
        std::size_t start = 0;
        for (std::size_t comma = line.find(','); comma != std::string_view::npos; comma = line.find(',', start)) {
            add(line.substr(start, comma - start));
            start = comma + 1;
        }
        add(line.substr(start));
    }
    void splitQuoted(std::string_view line) {
        owned.reserve(N);
        std::string field;
        bool inQuotes = false;
        const auto finish = [&] {
            if (count < N) {
                owned.push_back(std::move(field));
                add(owned.back());
            } else {
                ++count;
            }
            field.clear();
        };
        for (const char c : line) {
            if (c == '"') {
                inQuotes = !inQuotes;
            } else if (c == ',' && !inQuotes) {
                finish();
            } else {
                field.push_back(c);
            }
        }
        finish();
    }
};

} // namespace halvorin::parserscan
