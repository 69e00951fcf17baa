#pragma once

#include "core/CloudRecordFields.h"
#include "core/Date.h"

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace halvorin {

// A record's name inside one record zone of the private database.
struct CloudKitRecordID {
    std::string recordName;
    std::string zoneName;

    friend auto operator<=>(const CloudKitRecordID&, const CloudKitRecordID&) = default;
};

// One field value as the cloud database stores it: text, a number made from a 64-bit integer, a double or a
// boolean, a date, or bytes.
using CloudKitValue = std::variant<std::string, std::int64_t, double, bool, Date, std::vector<std::uint8_t>>;

// One record: its type, its id and its fields by name. A missing key means the field holds no value.
struct CloudKitRecord {
    std::string recordType;
    CloudKitRecordID recordID;
    std::map<std::string, CloudKitValue> fields;

    std::vector<std::string> allKeys() const;
    const CloudKitValue* value(const std::string& key) const;
    // The value under the key when it is a date, else none.
    std::optional<Date> dateValue(const std::string& key) const;

    friend bool operator==(const CloudKitRecord&, const CloudKitRecord&) = default;
};

// A field value of the outbox as the cloud database stores it; the three number cases stay apart.
CloudKitValue cloudKitValue(const CloudFieldValue& value);

// Removes every field the record holds, then sets each field of the map.
void replaceFields(CloudKitRecord& record, const CloudRecordFields& fields);

} // namespace halvorin
