/*
 * Wraps nlohmann::json parsing and dumping with guards and supplies the strict typed readers used
 * by the decoders. parseJson first measures nesting in one pass over the raw text, then parses and
 * replaces the library's exceptions with JsonError messages that carry no input text. dumpJson
 * walks the value tree for non-finite numbers and depth before a strict dump. The require and
 * optional key readers sit on optional, which checks the object and treats null as absent, and on
 * the as converters, which take the key as the name in their errors.
 */
#include "core/Json.h"

#include <cmath>
#include <limits>

namespace halvorin {

namespace {

// Nesting depth of a JSON text, found without building anything, so that a hostile text cannot exhaust the stack.
std::size_t maximumDepth(std::string_view text) {
    // Only brackets outside strings count; a backslash escapes the next character, so an escaped
    // quote does not end the string.
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
            // Stops at the first level past the limit, so a deep text is refused without scanning
            // the rest.
            if (deepest > kMaxJsonDepth) {
                return deepest;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

void checkWritable(const Json& value, std::size_t depth) {
    // Only float values are checked, since the integer kinds are always finite.
    if (value.is_number_float() && !std::isfinite(value.get<double>())) {
        throw JsonError("JSON cannot hold a number that is not finite");
    }
    if (!value.is_structured()) {
        return;
    }
    // The root sits at depth 0 and counts as level 1, so a structured value is allowed down to
    // depth 511, the same 512 levels maximumDepth counts as open brackets.
    if (depth + 1 > kMaxJsonDepth) {
        throw JsonError("JSON nesting is deeper than 512 levels");
    }
    for (const auto& element : value) {
        checkWritable(element, depth + 1);
    }
}

[[noreturn]] void wrongType(std::string_view what, const char* expected) {
    throw JsonError(std::string(what) + ": expected " + expected);
}

} // namespace

Json parseJson(std::string_view text) {
    if (maximumDepth(text) > kMaxJsonDepth) {
        throw JsonError("JSON nesting is deeper than 512 levels");
    }
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::parse_error& error) {
        // The parser's own message quotes the text around the fault, which may be a token or a password.
        throw JsonError("syntax error at byte " + std::to_string(error.byte));
    } catch (const Json::out_of_range&) {
        // Replaced like the other errors, so no text from the input reaches the message.
        throw JsonError("a number is out of range");
    } catch (const Json::exception&) {
        throw JsonError("syntax error");
    }
}

std::string dumpJson(const Json& value) {
    checkWritable(value, 0);
    try {
        // Indent -1 writes no whitespace, ensure_ascii false writes non-ASCII characters as they
        // are, and the strict handler throws on invalid UTF-8 rather than replacing it.
        return value.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::exception&) {
        // Not the library's message: it quotes the offending byte of the string.
        throw JsonError("JSON cannot hold a string that is not valid UTF-8");
    }
}

std::string dumpJsonOrEmpty(const Json& value) {
    try {
        return dumpJson(value);
    } catch (const JsonError&) {
        return {};
    }
}

namespace json {

const Json& requireObject(const Json& value, std::string_view what) {
    if (!value.is_object()) {
        wrongType(what, "an object");
    }
    return value;
}

const Json& requireArray(const Json& value, std::string_view what) {
    if (!value.is_array()) {
        wrongType(what, "an array");
    }
    return value;
}

const Json* optional(const Json& object, std::string_view key) {
    // Fails when `object` is not an object, naming it only as "value".
    requireObject(object);
    const auto it = object.find(key);
    // An explicit null reads as absent, so require refuses it and the optional readers give
    // nothing.
    if (it == object.end() || it->is_null()) {
        return nullptr;
    }
    return &*it;
}

const Json& require(const Json& object, std::string_view key) {
    const Json* value = optional(object, key);
    if (!value) {
        throw JsonError("missing key \"" + std::string(key) + "\"");
    }
    return *value;
}

std::string asString(const Json& value, std::string_view what) {
    if (!value.is_string()) {
        wrongType(what, "a string");
    }
    return value.get<std::string>();
}

std::int64_t asInt64(const Json& value, std::string_view what) {
    // Unsigned values above the int64 maximum are refused rather than wrapped.
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            wrongType(what, "a 64-bit integer");
        }
        return static_cast<std::int64_t>(v);
    }
    if (value.is_number_integer()) {
        return value.get<std::int64_t>();
    }
    if (value.is_number_float()) {
        const double v = value.get<double>();
        // kLimit is 2^63: a value at or above −2^63 and below 2^63 fits int64. trunc(v) == v is
        // false for NaN and for 1.5, and 1e19 is out of range.
        constexpr double kLimit = 9223372036854775808.0;
        if (std::trunc(v) == v && v >= -kLimit && v < kLimit) {
            return static_cast<std::int64_t>(v);
        }
    }
    wrongType(what, "an integer");
}

double asDouble(const Json& value, std::string_view what) {
    if (!value.is_number()) {
        wrongType(what, "a number");
    }
    return value.get<double>();
}

bool asBool(const Json& value, std::string_view what) {
    if (!value.is_boolean()) {
        wrongType(what, "a boolean");
    }
    return value.get<bool>();
}

UUID asUUID(const Json& value, std::string_view what) {
    // A string that is not a UUID fails with "a UUID", and a value that is not a string fails with
    // "a string".
    const auto uuid = UUID::fromString(asString(value, what));
    if (!uuid) {
        wrongType(what, "a UUID");
    }
    return *uuid;
}

Date asDate(const Json& value, std::string_view what) {
    return Date::fromReferenceSeconds(asDouble(value, what));
}

std::string requireString(const Json& object, std::string_view key) {
    return asString(require(object, key), key);
}
std::int64_t requireInt64(const Json& object, std::string_view key) {
    return asInt64(require(object, key), key);
}
double requireDouble(const Json& object, std::string_view key) {
    return asDouble(require(object, key), key);
}
bool requireBool(const Json& object, std::string_view key) {
    return asBool(require(object, key), key);
}
UUID requireUUID(const Json& object, std::string_view key) {
    return asUUID(require(object, key), key);
}
Date requireDate(const Json& object, std::string_view key) {
    return asDate(require(object, key), key);
}

namespace {
template <typename T, typename Read>
std::optional<T> readOptional(const Json& object, std::string_view key, Read read) {
    const Json* value = optional(object, key);
    if (!value) {
        return std::nullopt;
    }
    // The key is also passed as the name in the reader's error, so a wrong type reports which key
    // held it.
    return read(*value, key);
}
} // namespace

std::optional<std::string> optionalString(const Json& object, std::string_view key) {
    return readOptional<std::string>(object, key, asString);
}
std::optional<std::int64_t> optionalInt64(const Json& object, std::string_view key) {
    return readOptional<std::int64_t>(object, key, asInt64);
}
std::optional<double> optionalDouble(const Json& object, std::string_view key) {
    return readOptional<double>(object, key, asDouble);
}
std::optional<bool> optionalBool(const Json& object, std::string_view key) {
    return readOptional<bool>(object, key, asBool);
}
std::optional<UUID> optionalUUID(const Json& object, std::string_view key) {
    return readOptional<UUID>(object, key, asUUID);
}
std::optional<Date> optionalDate(const Json& object, std::string_view key) {
    return readOptional<Date>(object, key, asDate);
}

Json fromDate(Date date) {
    return date.referenceSeconds();
}

} // namespace json
} // namespace halvorin
