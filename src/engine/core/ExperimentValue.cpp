/*
 * Implements ExperimentValue, an immutable JSON-like value, and its conversions from and to Json.
 * Objects and arrays are held behind shared pointers to const containers, so copies share them.
 * Each container records its depth when built, through containerDepth. That function reads the
 * children's stored depths instead of walking them and throws tooDeep past kMaxJsonDepth. Reading
 * from Json goes through fromJson and objectFromJson, which count levels down the recursion.
 * kind() maps the variant index back to Kind, and the hash reads its payloads through the
 * accessors chosen by kind().
 */
#include "core/ExperimentValue.h"

#include "core/Hash.h"

#include <algorithm>
#include <limits>

namespace halvorin {

namespace {

// Each text becomes what() of the error. The final return is reached only for a Kind value outside
// the enumerators.
const char* description(ExperimentDecodingError::Kind kind) {
    switch (kind) {
    case ExperimentDecodingError::Kind::unsupportedValue:
        return "Unsupported experiment value";
    case ExperimentDecodingError::Kind::invalidTimestamp:
        return "Invalid ISO-8601 timestamp";
    case ExperimentDecodingError::Kind::tooDeep:
        return "Experiment value nests deeper than 512 levels";
    }
    return "Unsupported experiment value";
}

template <typename Container> std::size_t containerDepth(const Container& elements) {
    std::size_t deepest = 0;
    for (const auto& element : elements) {
        // Map entries are pairs, so the depth comes from .second; vector elements are values
        // themselves.
        if constexpr (requires { element.second; }) {
            deepest = std::max(deepest, element.second.depth());
        } else {
            deepest = std::max(deepest, element.depth());
        }
    }
    // For example, a scalar child (depth 0) beside an object of depth 2 gives depth 3. The result
    // may equal kMaxJsonDepth but never exceed it.
    if (deepest + 1 > kMaxJsonDepth) {
        throw ExperimentDecodingError(ExperimentDecodingError::Kind::tooDeep);
    }
    return deepest + 1;
}

// `level` counts the containers from the outermost one read here; the recursion never passes kMaxJsonDepth, even
// for a JSON value that was built in memory rather than parsed.
ExperimentValue fromJson(const Json& json, std::size_t level);

ExperimentValue::Object objectFromJson(const Json& json, std::size_t level) {
    // `level` is already this object's own level. Its members are read at the same level because
    // fromJson adds one only when it opens a container.
    if (level > kMaxJsonDepth) {
        throw ExperimentDecodingError(ExperimentDecodingError::Kind::tooDeep);
    }
    ExperimentValue::Object object;
    for (const auto& [key, member] : json.items()) {
        object.insert_or_assign(key, fromJson(member, level));
    }
    return object;
}

ExperimentValue fromJson(const Json& json, std::size_t level) {
    switch (json.type()) {
    case Json::value_t::null:
        return ExperimentValue::null();
    case Json::value_t::boolean:
        return ExperimentValue::bool_(json.get<bool>());
    case Json::value_t::number_integer:
        return ExperimentValue::int_(json.get<std::int64_t>());
    case Json::value_t::number_unsigned: {
        const auto value = json.get<std::uint64_t>();
        // Unsigned numbers up to INT64_MAX read as int_. Larger ones, such as
        // 18446744073709551615, become a double, which rounds that value to 2^64.
        if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return ExperimentValue::int_(static_cast<std::int64_t>(value));
        }
        return ExperimentValue::double_(static_cast<double>(value));
    }
    case Json::value_t::number_float:
        return ExperimentValue::double_(json.get<double>());
    case Json::value_t::string:
        return ExperimentValue::string(json.get<std::string>());
    case Json::value_t::object:
        // Both container branches check the new level before recursing, so the recursion stops at
        // kMaxJsonDepth levels even for Json built in memory.
        return ExperimentValue::object(objectFromJson(json, level + 1));
    case Json::value_t::array: {
        if (level + 1 > kMaxJsonDepth) {
            throw ExperimentDecodingError(ExperimentDecodingError::Kind::tooDeep);
        }
        ExperimentValue::Array array;
        array.reserve(json.size());
        for (const auto& element : json) {
            array.push_back(fromJson(element, level + 1));
        }
        return ExperimentValue::array(std::move(array));
    }
    // Binary and discarded values have no case and end in unsupportedValue.
    case Json::value_t::binary:
    case Json::value_t::discarded:
        break;
    }
    throw ExperimentDecodingError(ExperimentDecodingError::Kind::unsupportedValue);
}

} // namespace

ExperimentDecodingError::ExperimentDecodingError(Kind kind)
    : JsonError(description(kind))
    , m_kind(kind) {}

ExperimentValue::ExperimentValue(Storage storage, std::size_t depth)
    : m_storage(std::move(storage))
    , m_depth(depth) {}

ExperimentValue ExperimentValue::string(std::string value) {
    // Scalars keep the default depth of 0.
    return ExperimentValue(Storage(std::in_place_type<std::string>, std::move(value)));
}

ExperimentValue ExperimentValue::double_(double value) {
    return ExperimentValue(Storage(std::in_place_type<double>, value));
}

ExperimentValue ExperimentValue::int_(std::int64_t value) {
    return ExperimentValue(Storage(std::in_place_type<std::int64_t>, value));
}

ExperimentValue ExperimentValue::bool_(bool value) {
    return ExperimentValue(Storage(std::in_place_type<bool>, value));
}

ExperimentValue ExperimentValue::object(Object value) {
    // The depth is taken before `value` is moved into the shared object.
    const std::size_t depth = containerDepth(value);
    return ExperimentValue(std::make_shared<const Object>(std::move(value)), depth);
}

ExperimentValue ExperimentValue::array(Array value) {
    const std::size_t depth = containerDepth(value);
    return ExperimentValue(std::make_shared<const Array>(std::move(value)), depth);
}

ExperimentValue::Kind ExperimentValue::kind() const {
    // The case numbers follow the order of Storage's alternatives, so the two must change
    // together. Index 0 is std::monostate, which lands in default as null.
    switch (m_storage.index()) {
    case 1:
        return Kind::string;
    case 2:
        return Kind::double_;
    case 3:
        return Kind::int_;
    case 4:
        return Kind::bool_;
    case 5:
        return Kind::object;
    case 6:
        return Kind::array;
    default:
        return Kind::null;
    }
}

std::optional<double> ExperimentValue::doubleValue() const {
    if (const auto* value = std::get_if<double>(&m_storage)) {
        return *value;
    }
    if (const auto* value = std::get_if<std::int64_t>(&m_storage)) {
        // An int_ whose magnitude exceeds 2^53 may lose precision in this conversion.
        return static_cast<double>(*value);
    }
    return std::nullopt;
}

const std::string* ExperimentValue::stringValue() const {
    return std::get_if<std::string>(&m_storage);
}

std::optional<std::int64_t> ExperimentValue::intValue() const {
    if (const auto* value = std::get_if<std::int64_t>(&m_storage)) {
        return *value;
    }
    return std::nullopt;
}

std::optional<bool> ExperimentValue::boolValue() const {
    if (const auto* value = std::get_if<bool>(&m_storage)) {
        return *value;
    }
    return std::nullopt;
}

const ExperimentValue::Object* ExperimentValue::objectValue() const {
    const auto* value = std::get_if<std::shared_ptr<const Object>>(&m_storage);
    return value ? value->get() : nullptr;
}

const ExperimentValue::Array* ExperimentValue::arrayValue() const {
    const auto* value = std::get_if<std::shared_ptr<const Array>>(&m_storage);
    return value ? value->get() : nullptr;
}

bool operator==(const ExperimentValue& a, const ExperimentValue& b) {
    // Different alternatives are unequal at once, so int_ 3 and double_ 3.0 differ.
    if (a.m_storage.index() != b.m_storage.index()) {
        return false;
    }
    return a.visit([&b](const auto& left) {
        return b.visit([&left](const auto& right) {
            // Same-typed payloads compare with ==. Objects and arrays compare their elements
            // through this operator, and a NaN double never equals itself.
            if constexpr (std::is_same_v<decltype(left), decltype(right)>) {
                return left == right;
            } else {
                return false;
            }
        });
    });
}

ExperimentValue experimentValueFromJson(const Json& json) {
    // The outermost value starts at level 0, so a top-level object or array is level 1.
    return fromJson(json, 0);
}

ExperimentValue::Object experimentObjectFromJson(const Json& json) {
    // Starts at level 1 because the object itself is the first container.
    return objectFromJson(json::requireObject(json), 1);
}

Json toJson(const ExperimentValue& value) {
    return value.visit([](const auto& payload) -> Json {
        using Payload = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<Payload, ExperimentValue::Object>) {
            return toJson(payload);
        } else if constexpr (std::is_same_v<Payload, ExperimentValue::Array>) {
            Json array = Json::array();
            for (const auto& element : payload) {
                array.push_back(toJson(element));
            }
            return array;
        } else {
            // Scalars convert directly, and the nullptr passed for null becomes JSON null.
            return payload;
        }
    });
}

Json toJson(const ExperimentValue::Object& object) {
    Json json = Json::object();
    for (const auto& [key, member] : object) {
        json[key] = toJson(member);
    }
    return json;
}

} // namespace halvorin

// Reads the payload through the accessors rather than visiting the variant, which could throw.
std::size_t std::hash<halvorin::ExperimentValue>::operator()(const halvorin::ExperimentValue& value) const noexcept {
    using Kind = halvorin::ExperimentValue::Kind;
    // Seeding with the kind keeps, for instance, int_ 1 and bool_ true apart even where their
    // payloads hash alike.
    std::size_t seed = static_cast<std::size_t>(value.kind());
    switch (value.kind()) {
    case Kind::string:
        halvorin::hashAppend(seed, *value.stringValue());
        break;
    case Kind::double_:
        // This branch runs only for double_, so doubleValue gives the stored double and no
        // conversion happens.
        halvorin::hashAppend(seed, *value.doubleValue());
        break;
    case Kind::int_:
        halvorin::hashAppend(seed, *value.intValue());
        break;
    case Kind::bool_:
        halvorin::hashAppend(seed, *value.boolValue());
        break;
    case Kind::object:
        halvorin::hashAppend(seed, *value.objectValue());
        break;
    case Kind::array:
        halvorin::hashAppend(seed, *value.arrayValue());
        break;
    case Kind::null:
        break;
    }
    return seed;
}
