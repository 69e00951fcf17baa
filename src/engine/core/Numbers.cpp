#include "core/Numbers.h"

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <string>

namespace halvorin {

namespace {

// Null when the system could not make the locale object (out of memory); numbers then read as unreadable rather
// than through a null locale.
locale_t cLocale() {
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

bool isAsciiSpace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Whether `field` is a plain decimal: an optional minus, digits, and optionally a point followed by digits. Every
// reading nvidia-smi prints has this shape.
bool isPlainDecimal(std::string_view field) {
    std::size_t pos = !field.empty() && field.front() == '-' ? 1 : 0;
    const std::size_t integerStart = pos;
    while (pos < field.size() && isDigit(field[pos])) {
        ++pos;
    }
    if (pos == integerStart) {
        return false;
    }
    if (pos == field.size()) {
        return true;
    }
    if (field[pos] != '.' || ++pos == field.size()) {
        return false;
    }
    while (pos < field.size() && isDigit(field[pos])) {
        ++pos;
    }
    return pos == field.size();
}

} // namespace

std::optional<double> parseDouble(std::string_view field) {
    if (field.empty() || isAsciiSpace(field.front()) || field.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    // A plain decimal reads the same through from_chars, which is correctly rounded as strtod is and much faster; the
    // other spellings strtod takes (a plus sign, exponents, hexadecimal, infinities) and out-of-range values go on to
    // strtod.
    if (isPlainDecimal(field)) {
        double value = 0;
        const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
        if (error == std::errc{} && end == field.data() + field.size()) {
            return value;
        }
    }
    const locale_t locale = cLocale();
    if (locale == static_cast<locale_t>(nullptr)) {
        return std::nullopt;
    }
    // Short fields, every real reading, are terminated on the stack.
    char buffer[64];
    std::string heap;
    const char* text = buffer;
    if (field.size() < sizeof buffer) {
        field.copy(buffer, field.size());
        buffer[field.size()] = '\0';
    } else {
        heap.assign(field);
        text = heap.c_str();
    }
    char* end = nullptr;
    const double value = strtod_l(text, &end, locale);
    if (end != text + field.size()) {
        return std::nullopt;
    }
    // Overflow reads as infinity and underflow as the nearest representable value, as printed text intends.
    return value;
}

std::optional<std::int64_t> parseInt64(std::string_view field) {
    std::size_t pos = 0;
    bool negative = false;
    if (pos < field.size() && (field[pos] == '+' || field[pos] == '-')) {
        negative = field[pos] == '-';
        ++pos;
    }
    if (pos == field.size()) {
        return std::nullopt;
    }
    // Up to 18 digits cannot overflow: the common case, without a bound check per digit.
    if (field.size() - pos <= 18) {
        std::int64_t value = 0;
        for (; pos < field.size(); ++pos) {
            const unsigned digit = static_cast<unsigned char>(field[pos]) - '0';
            if (digit > 9) {
                return std::nullopt;
            }
            value = value * 10 + static_cast<std::int64_t>(digit);
        }
        return negative ? -value : value;
    }
    // Accumulate as a negative number so that the minimum value fits.
    std::int64_t value = 0;
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    for (; pos < field.size(); ++pos) {
        const char c = field[pos];
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const int digit = c - '0';
        if (value < (kMin + digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 - digit;
    }
    if (!negative) {
        if (value == kMin) {
            return std::nullopt;
        }
        value = -value;
    }
    return value;
}

std::int64_t saturatingInt64(double value) {
    if (std::isnan(value)) {
        return 0;
    }
    constexpr double kUpper = 9223372036854775808.0; // 2^63
    if (value >= kUpper) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (value <= -kUpper) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(value);
}

} // namespace halvorin
