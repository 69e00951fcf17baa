#pragma once

#include "core/Json.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace halvorin {

// Why a value of the agent's export could not be read. Derives from JsonError, so that one handler covers every
// way an exported line fails to decode.
class ExperimentDecodingError : public JsonError {
public:
    enum class Kind {
        unsupportedValue, // a JSON value that none of the cases of ExperimentValue holds
        invalidTimestamp, // a timestamp in neither internet date-time form
        tooDeep,          // objects and arrays nested deeper than kMaxJsonDepth
    };

    explicit ExperimentDecodingError(Kind kind);

    Kind kind() const { return m_kind; }
    std::string errorDescription() const { return what(); }

private:
    Kind m_kind;
};

// One JSON value of an event's metrics or configuration. Immutable once built; copies share their nested
// containers, which nothing can change. A value never nests deeper than kMaxJsonDepth levels of objects and
// arrays, so that every recursive walk over it (equality, hashing, writing, destruction) stays bounded.
class ExperimentValue {
public:
    // A trailing underscore marks the names that are C++ keywords.
    enum class Kind { string, double_, int_, bool_, object, array, null };

    using Object = std::map<std::string, ExperimentValue, std::less<>>;
    using Array = std::vector<ExperimentValue>;

    ExperimentValue() = default; // null

    static ExperimentValue string(std::string value);
    static ExperimentValue double_(double value);
    static ExperimentValue int_(std::int64_t value);
    static ExperimentValue bool_(bool value);
    // Both fail with ExperimentDecodingError::Kind::tooDeep when the result would nest too deep.
    static ExperimentValue object(Object value);
    static ExperimentValue array(Array value);
    static ExperimentValue null() { return ExperimentValue(); }

    Kind kind() const;
    // The payload of `double_`, or of `int_` converted; nothing for the other cases.
    std::optional<double> doubleValue() const;
    // Each gives its own case's payload only; null or nothing otherwise.
    const std::string* stringValue() const;
    std::optional<std::int64_t> intValue() const;
    std::optional<bool> boolValue() const;
    const Object* objectValue() const;
    const Array* arrayValue() const;
    bool isNull() const { return kind() == Kind::null; }

    // Calls `visitor` with the payload: const std::string&, double, std::int64_t, bool, const Object&,
    // const Array&, or std::nullptr_t for null.
    template <typename Visitor> decltype(auto) visit(Visitor&& visitor) const {
        return std::visit(
            [&visitor](const auto& payload) -> decltype(auto) {
                using Payload = std::decay_t<decltype(payload)>;
                if constexpr (std::is_same_v<Payload, std::monostate>) {
                    return visitor(nullptr);
                } else if constexpr (std::is_same_v<Payload, std::shared_ptr<const Object>> ||
                                     std::is_same_v<Payload, std::shared_ptr<const Array>>) {
                    return visitor(*payload);
                } else {
                    return visitor(payload);
                }
            },
            m_storage);
    }

    // Levels of objects and arrays: 0 for a scalar, 1 for a container of scalars.
    std::size_t depth() const { return m_depth; }

    // Structural: the same case and equal payloads. Doubles compare numerically; an int never equals a double.
    friend bool operator==(const ExperimentValue& a, const ExperimentValue& b);

private:
    using Storage = std::variant<std::monostate, std::string, double, std::int64_t, bool, std::shared_ptr<const Object>,
                                 std::shared_ptr<const Array>>;

    explicit ExperimentValue(Storage storage, std::size_t depth = 0);

    Storage m_storage;
    std::size_t m_depth = 0;
};

// JSON null, booleans, strings, objects and arrays read as their cases; a number written as an integer that fits
// 64 signed bits reads as `int_`, every other number (with a fraction or an exponent, or beyond that range) as
// `double_`, so 3 is an int and 3.0 a double, as the agent wrote them. Fails with ExperimentDecodingError.
ExperimentValue experimentValueFromJson(const Json& json);
// A JSON object whose members are read as above; fails with JsonError when `json` is not an object.
ExperimentValue::Object experimentObjectFromJson(const Json& json);

// The natural JSON form. A double that is not finite is carried as is, so dumpJson refuses it.
Json toJson(const ExperimentValue& value);
Json toJson(const ExperimentValue::Object& object);

} // namespace halvorin

template <> struct std::hash<halvorin::ExperimentValue> {
    std::size_t operator()(const halvorin::ExperimentValue& value) const noexcept;
};
