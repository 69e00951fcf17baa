#pragma once

#include "core/Date.h"
#include "core/UUID.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace halvorin {

// The one JSON value type of the program. Read and write it only through the functions below: they refuse
// non-finite numbers and runaway nesting, which nlohmann would otherwise write as null or recurse on without end.
using Json = nlohmann::json;

class JsonError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

constexpr std::size_t kMaxJsonDepth = 512;

// Parses one JSON text. Fails on syntax errors, invalid UTF-8, numbers that overflow to infinity and nesting
// deeper than kMaxJsonDepth. The error says where the text failed, never what it holds.
Json parseJson(std::string_view text);

// Serialises compactly. Fails on a non-finite number, on nesting deeper than kMaxJsonDepth and on strings that are
// not valid UTF-8.
std::string dumpJson(const Json& value);

// As dumpJson, but an empty text where dumpJson fails: the form of the JSON fields embedded in records that are
// built whatever their numbers hold.
std::string dumpJsonOrEmpty(const Json& value);

// Strict typed reads. "require" reads a key that must be present and not null; "optional" reads a key that may be
// missing or null. A value of the wrong type fails in both, with JsonError naming the key.
namespace json {

const Json& requireObject(const Json& value, std::string_view what = "value");
const Json& requireArray(const Json& value, std::string_view what = "value");
const Json& require(const Json& object, std::string_view key);
// Null when the key is missing or null.
const Json* optional(const Json& object, std::string_view key);

std::string asString(const Json& value, std::string_view what = "value");
// Integers, and doubles with an integral value in range; 1.5 fails.
std::int64_t asInt64(const Json& value, std::string_view what = "value");
double asDouble(const Json& value, std::string_view what = "value");
bool asBool(const Json& value, std::string_view what = "value");
UUID asUUID(const Json& value, std::string_view what = "value");
// Seconds since 2001-01-01 00:00:00 UTC.
Date asDate(const Json& value, std::string_view what = "value");

std::string requireString(const Json& object, std::string_view key);
std::int64_t requireInt64(const Json& object, std::string_view key);
double requireDouble(const Json& object, std::string_view key);
bool requireBool(const Json& object, std::string_view key);
UUID requireUUID(const Json& object, std::string_view key);
Date requireDate(const Json& object, std::string_view key);

std::optional<std::string> optionalString(const Json& object, std::string_view key);
std::optional<std::int64_t> optionalInt64(const Json& object, std::string_view key);
std::optional<double> optionalDouble(const Json& object, std::string_view key);
std::optional<bool> optionalBool(const Json& object, std::string_view key);
std::optional<UUID> optionalUUID(const Json& object, std::string_view key);
std::optional<Date> optionalDate(const Json& object, std::string_view key);

// Writing helpers: the date form and optional fields that are left out when absent.
Json fromDate(Date date);
template <typename T> void setOptional(Json& object, const char* key, const std::optional<T>& value) {
    if (value) {
        object[key] = *value;
    }
}

// A JSON array of each element's own JSON form (the `toJson` of its type), in order.
template <typename T> Json toJsonArray(const std::vector<T>& values) {
    Json out = Json::array();
    for (const T& value : values) {
        out.push_back(toJson(value));
    }
    return out;
}

// The elements of an array, each read with `decode`; one element that fails fails the whole list.
template <typename Decode> auto arrayFromJson(const Json& value, std::string_view what, Decode decode) {
    std::vector<std::decay_t<decltype(decode(value))>> out;
    for (const Json& element : requireArray(value, what)) {
        out.push_back(decode(element));
    }
    return out;
}

} // namespace json
} // namespace halvorin
