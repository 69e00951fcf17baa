#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace halvorin {

// The texts of percentages, memory amounts and process ages on every screen. Locale-free; a value that is not a
// finite number in the 64-bit range after rounding reads "—".
struct DisplayFormat {
    DisplayFormat() = delete;

    // Rounded half away from zero: "87%".
    static std::string percent(double value);
    // From 1024 MiB up, GiB with one decimal as printf rounds it ("1.0 GiB"); below, whole MiB truncated ("512 MiB").
    static std::string memory(double mebibytes);
    // "59m", "2h 5m", "3d 4h"; none reads "—".
    static std::string duration(std::optional<std::int64_t> seconds);
};

} // namespace halvorin
