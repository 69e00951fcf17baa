/*
 * Makes random version 4 UUIDs from a per-thread pool of system random bytes, parses and prints
 * the 36-character text form with the uuid library's parse and unparse calls, and hashes the 16
 * bytes for unordered containers.
 */
#include "core/UUID.h"

#include <uuid/uuid.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace halvorin {

UUID UUID::random() {
    // Random bytes are drawn from the system's generator 256 ids at a time: a system call per id made restoring a
    // day of history points for many GPUs take seconds.
    constexpr std::size_t kBatch = 256;
    thread_local std::array<std::uint8_t, kBatch * sizeof(Bytes)> pool{};
    // used starts at kBatch so the first call on each thread fills the 4,096-byte pool.
    thread_local std::size_t used = kBatch;
    if (used == kBatch) {
        arc4random_buf(pool.data(), pool.size());
        used = 0;
    }
    Bytes bytes;
    std::memcpy(bytes.data(), pool.data() + used * bytes.size(), bytes.size());
    // Handed-out bytes are zeroed so the pool keeps no copy of ids already given out.
    std::memset(pool.data() + used * bytes.size(), 0, bytes.size());
    ++used;
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40); // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80); // RFC 4122 variant
    return UUID(bytes);
}

std::optional<UUID> UUID::fromString(std::string_view text) {
    if (text.size() != 36) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Rejects anything but hex digits with hyphens at offsets 8, 13, 18 and 23 before
        // uuid_parse, which needs the NUL-terminated copy made below.
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) {
            return std::nullopt;
        }
    }
    const std::string copy(text);
    Bytes bytes{};
    if (uuid_parse(copy.c_str(), bytes.data()) != 0) {
        return std::nullopt;
    }
    return UUID(bytes);
}

std::string UUID::uuidString() const {
    char text[37];
    uuid_unparse_upper(m_bytes.data(), text);
    return std::string(text, 36);
}

std::string UUID::lowercaseString() const {
    char text[37];
    uuid_unparse_lower(m_bytes.data(), text);
    return std::string(text, 36);
}

} // namespace halvorin

std::size_t std::hash<halvorin::UUID>::operator()(const halvorin::UUID& uuid) const noexcept {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::memcpy(&a, uuid.bytes().data(), 8);
    std::memcpy(&b, uuid.bytes().data() + 8, 8);
    // Folds the two 8-byte halves into one word; the nil UUID hashes to 0.
    return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ull));
}
