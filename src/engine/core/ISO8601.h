#pragma once

#include "core/Date.h"

#include <optional>
#include <string>
#include <string_view>

namespace halvorin {

// Internet date-time text, the RFC 3339 profile of ISO 8601: "YYYY-MM-DDTHH:MM:SS", a fraction of a second when
// the form has one, then "Z" or an offset "+HH:MM" / "-HH:MM". The letters T and Z are upper case, every field has
// its fixed number of digits and must lie in its range (no leap second 60), and nothing may surround the text.
enum class FractionalSeconds {
    omitted,  // "2025-03-01T12:34:56Z"
    included, // "2025-03-01T12:34:56.789Z": reading takes one digit or more, writing gives three
};

// Reads exactly the given form: a text with a fraction does not read as `omitted`, one without does not read as
// `included`. Fraction digits beyond the double's precision are kept as far as it holds them.
std::optional<Date> parseInternetDateTime(std::string_view text, FractionalSeconds form);

// Agent timestamps: the form with fractional seconds, failing that the form without.
std::optional<Date> parseISO8601Timestamp(std::string_view text);

// UTC, marked "Z". The instant is rounded to the nearest millisecond, then written to the form's precision, so
// the omitted form drops the milliseconds. Dates outside the years 0001 to 9999 are clamped to them; NaN is
// written as 1970-01-01T00:00:00Z.
std::string formatInternetDateTime(Date date, FractionalSeconds form);

} // namespace halvorin
