#pragma once

#include "core/Date.h"

#include <cmath>
#include <cstddef>
#include <functional>
#include <optional>
#include <ranges>
#include <string_view>
#include <type_traits>
#include <utility>

namespace halvorin {

// Hashes that agree with the records' equality: the fields are combined in declaration order, and doubles, which
// compare numerically, hash by value rather than by bit pattern.

// Folds `value` into `seed`.
constexpr void hashCombine(std::size_t& seed, std::size_t value) noexcept {
    seed ^= value + 0x9E3779B97F4A7C15ull + (seed << 6) + (seed >> 2);
}

// -0.0 hashes as 0.0, which it equals. A NaN equals nothing, so any hash would be correct; every NaN hashes alike,
// whatever its sign and payload, so that no hash depends on how a NaN was produced.
inline std::size_t hashDouble(double value) noexcept {
    constexpr std::size_t kNaNHash = 0x7FF8000000000000ull;
    if (std::isnan(value)) {
        return kNaNHash;
    }
    return std::hash<double>{}(value + 0.0);
}

namespace hashing {

template <typename T> inline constexpr bool kIsOptional = false;
template <typename T> inline constexpr bool kIsOptional<std::optional<T>> = true;
template <typename T> inline constexpr bool kIsPair = false;
template <typename A, typename B> inline constexpr bool kIsPair<std::pair<A, B>> = true;

} // namespace hashing

// Folds one field into `seed`: a double or a Date by hashDouble, an enum by its number, an optional by its presence
// and then its value, a pair by both parts, a list or map by its length and then each element in order, and
// anything else (texts, integers, UUIDs, records) by its std::hash.
template <typename T> void hashAppend(std::size_t& seed, const T& value) noexcept {
    if constexpr (std::is_floating_point_v<T>) {
        hashCombine(seed, hashDouble(static_cast<double>(value)));
    } else if constexpr (std::is_same_v<T, Date>) {
        hashCombine(seed, hashDouble(value.secondsSince1970));
    } else if constexpr (std::is_enum_v<T>) {
        hashCombine(seed, std::hash<std::underlying_type_t<T>>{}(static_cast<std::underlying_type_t<T>>(value)));
    } else if constexpr (hashing::kIsOptional<T>) {
        hashCombine(seed, std::hash<bool>{}(value.has_value()));
        if (value) {
            hashAppend(seed, *value);
        }
    } else if constexpr (hashing::kIsPair<T>) {
        hashAppend(seed, value.first);
        hashAppend(seed, value.second);
    } else if constexpr (std::ranges::sized_range<const T> && !std::is_convertible_v<const T&, std::string_view>) {
        hashCombine(seed, std::ranges::size(value));
        for (const auto& element : value) {
            hashAppend(seed, element);
        }
    } else {
        hashCombine(seed, std::hash<T>{}(value));
    }
}

// The hash of a record from its fields, given in declaration order.
template <typename... Fields> std::size_t hashFields(const Fields&... fields) noexcept {
    std::size_t seed = 0;
    (hashAppend(seed, fields), ...);
    return seed;
}

} // namespace halvorin
