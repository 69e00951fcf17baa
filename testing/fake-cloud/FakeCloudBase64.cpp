/*
 * Base64url coding for the fake cloud's unsigned tokens. It uses the URL-safe alphabet and writes
 * no padding.
 */
#include "FakeCloudServer.h"

namespace fakecloud {
namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
}

std::string base64UrlEncoded(const std::string& text) {
    std::string out;
    std::size_t i = 0;
    // Each full group of 3 bytes becomes 4 characters of 6 bits each.
    for (; i + 2 < text.size(); i += 3) {
        const unsigned n = (static_cast<unsigned char>(text[i]) << 16) |
                           (static_cast<unsigned char>(text[i + 1]) << 8) | static_cast<unsigned char>(text[i + 2]);
        out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], kAlphabet[n & 63]};
    }
    // A tail of 1 byte gives 2 characters and a tail of 2 bytes gives 3; no "=" follows. Example:
    // "M" (0x4D) gives indices 19 and 16, which is "TQ".
    if (i + 1 == text.size()) {
        const unsigned n = static_cast<unsigned char>(text[i]) << 16;
        out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63]};
    } else if (i + 2 == text.size()) {
        const unsigned n = (static_cast<unsigned char>(text[i]) << 16) | (static_cast<unsigned char>(text[i + 1]) << 8);
        out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63]};
    }
    return out;
}

std::string base64UrlDecoded(const std::string& text) {
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (const char c : text) {
        // The count 64 keeps the terminating NUL out of the search.
        const char* found = std::char_traits<char>::find(kAlphabet, 64, c);
        if (!found) {
            if (c == '=') {
                break;
            }
            throw std::invalid_argument("not base64url");
        }
        // Bits collect 6 at a time, and a byte is emitted once 8 are waiting; fewer than 8 bits
        // left at the end are dropped.
        buffer = (buffer << 6) | static_cast<unsigned>(found - kAlphabet);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    return out;
}

} // namespace fakecloud
