#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvorin {

// Standard base64: the RFC 4648 alphabet, padded with "=" to a multiple of four characters, no line breaks.
std::string base64Encoded(std::span<const std::uint8_t> bytes);

// Reads only the form that base64Encoded writes: a length that is a multiple of four, alphabet characters, "=" only
// as the last one or two characters, and zero in the unused bits before the padding. Anything else, white space
// included, gives none.
std::optional<std::vector<std::uint8_t>> base64Decoded(std::string_view text);

} // namespace halvorin
