#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace halvorin {

// The texts of the cases of an enum whose cases are numbered 0, 1, ... in declaration order: the raw value that
// JSON, the database and the cloud records carry, and where the user interface shows the case, its label. A table
// lists every case once, in declaration order; `static_assert(listsEveryCaseInOrder(table))` next to it checks that.
template <typename Enum> struct CaseText {
    Enum value;
    const char* rawValue;
    const char* label = "";
};

template <typename Enum, std::size_t N> using CaseTexts = std::array<CaseText<Enum>, N>;

template <typename Enum, std::size_t N> constexpr bool listsEveryCaseInOrder(const CaseTexts<Enum, N>& table) {
    for (std::size_t i = 0; i < N; ++i) {
        if (static_cast<std::size_t>(table[i].value) != i) {
            return false;
        }
    }
    return true;
}

// The entry of `value`; the first case's for a number outside the enum.
template <typename Enum, std::size_t N>
constexpr const CaseText<Enum>& entryOf(const CaseTexts<Enum, N>& table, Enum value) {
    const auto index = static_cast<std::size_t>(value);
    return table[index < N ? index : 0];
}

// The case whose raw value is exactly `raw` (no case folding, no trimming), or nothing.
template <typename Enum, std::size_t N>
constexpr std::optional<Enum> caseWithRawValue(const CaseTexts<Enum, N>& table, std::string_view raw) {
    for (const auto& entry : table) {
        if (raw == entry.rawValue) {
            return entry.value;
        }
    }
    return std::nullopt;
}

// Every case, in declaration order.
template <typename Enum, std::size_t N> constexpr std::array<Enum, N> allCases(const CaseTexts<Enum, N>& table) {
    std::array<Enum, N> cases{};
    for (std::size_t i = 0; i < N; ++i) {
        cases[i] = table[i].value;
    }
    return cases;
}

} // namespace halvorin
