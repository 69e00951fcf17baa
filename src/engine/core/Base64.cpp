/*
 * Converts bytes to padded standard base64 and reads back only that exact form. Encoding packs
 * each three bytes into a 24-bit group and writes four 6-bit alphabet indices. Decoding maps each
 * character through a 256-entry table built at compile time, rebuilds the groups, and checks the
 * padding and the unused bits.
 */
#include "core/Base64.h"

#include <array>

namespace halvorin {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Greater than 63, so it can never be mistaken for a sextet.
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> makeDecodeTable() {
    std::array<std::uint8_t, 256> table{};
    table.fill(kInvalid);
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
        table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
    }
    return table;
}

constexpr std::array<std::uint8_t, 256> kDecodeTable = makeDecodeTable();

// The cast keeps bytes above 0x7F at table indices 128 to 255 instead of negative ones.
std::uint8_t sextet(char c) {
    return kDecodeTable[static_cast<unsigned char>(c)];
}

} // namespace

std::string base64Encoded(std::span<const std::uint8_t> bytes) {
    std::string out;
    // Four characters for each started group of three: 5 bytes give (5 + 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Example: bytes 0x4D 0x61 0x6E make group 0x4D616E, whose indices 19, 22, 5 and 46 give the
    // text "TWFu".
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out.push_back(kAlphabet[(group >> 18) & 0x3F]);
        out.push_back(kAlphabet[(group >> 12) & 0x3F]);
        out.push_back(kAlphabet[(group >> 6) & 0x3F]);
        out.push_back(kAlphabet[group & 0x3F]);
    }
    // The one or two leftover bytes are shifted in with zeros below them, which the decoder
    // requires. One leftover byte ends in "==", two end in "=".
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t group = std::uint32_t{bytes[i]} << 16;
        if (rest == 2) {
            group |= std::uint32_t{bytes[i + 1]} << 8;
        }
        out.push_back(kAlphabet[(group >> 18) & 0x3F]);
        out.push_back(kAlphabet[(group >> 12) & 0x3F]);
        out.push_back(rest == 2 ? kAlphabet[(group >> 6) & 0x3F] : '=');
        out.push_back('=');
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> base64Decoded(std::string_view text) {
    // An empty text passes this check and gives no bytes.
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::size_t padding = 0;
    // Only the tail is inspected; an "=" anywhere earlier fails below because it is not in the
    // alphabet. A nonempty text here has at least four characters, so size - 2 is in range.
    if (!text.empty() && text.back() == '=') {
        padding = text[text.size() - 2] == '=' ? 2 : 1;
    }
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        const std::size_t dataChars = last ? 4 - padding : 4;
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            std::uint8_t value = 0;
            if (k < dataChars) {
                value = sextet(text[i + k]);
                if (value == kInvalid) {
                    return std::nullopt;
                }
            }
            group = (group << 6) | value;
        }
        // Two data characters give one byte, three give two, and four give three.
        out.push_back(static_cast<std::uint8_t>(group >> 16));
        if (dataChars >= 3) {
            out.push_back(static_cast<std::uint8_t>(group >> 8));
        }
        if (dataChars == 4) {
            out.push_back(static_cast<std::uint8_t>(group));
        }
        // Bits below the last whole byte must be zero, or two texts would read as the same bytes.
        const std::uint32_t unusedMask = dataChars == 2 ? 0xFFFF : dataChars == 3 ? 0xFF : 0;
        // Example: "QQ==" gives the single byte 0x41, while "QR==" leaves a 1 in the masked bits
        // and is refused.
        if ((group & unusedMask) != 0) {
            return std::nullopt;
        }
    }
    return out;
}

} // namespace halvorin
