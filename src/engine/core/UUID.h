#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvorin {

// A 16-byte UUID value. Text is the canonical 36-character hyphenated form; reading accepts either case.
class UUID {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    UUID() = default; // the nil UUID
    explicit UUID(const Bytes& bytes)
        : m_bytes(bytes) {}

    // A fresh random (version 4) UUID.
    static UUID random();
    static std::optional<UUID> fromString(std::string_view text);

    // Upper-case hexadecimal digits, the program's usual text form.
    std::string uuidString() const;
    std::string lowercaseString() const;
    const Bytes& bytes() const { return m_bytes; }

    friend bool operator==(const UUID&, const UUID&) = default;
    friend std::strong_ordering operator<=>(const UUID&, const UUID&) = default;

private:
    Bytes m_bytes{};
};

} // namespace halvorin

template <> struct std::hash<halvorin::UUID> { std::size_t operator()(const halvorin::UUID& uuid) const noexcept; };
