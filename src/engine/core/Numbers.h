#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace halvorin {

// Parses the whole field as a C-locale floating-point number: optional sign, digits with an optional fraction and
// exponent, hexadecimal floating point, or inf, infinity and nan in any case. No surrounding blanks are accepted.
std::optional<double> parseDouble(std::string_view field);

// Parses `[+-]?[0-9]+` that fits a signed 64-bit integer; nothing else, not even a blank.
std::optional<std::int64_t> parseInt64(std::string_view field);

// Converts with saturation at the 64-bit bounds; NaN gives 0. Never undefined behaviour.
std::int64_t saturatingInt64(double value);

} // namespace halvorin
