/*
 * Holds the cloud form of a record: field lookups by name that give none when a field is absent,
 * and the conversion of an outbox field map into record fields. replaceFields rebuilds the fields
 * wholesale, so no earlier field outlives a rewrite.
 */
#include "sync/CloudKitRecord.h"

namespace halvorin {

std::vector<std::string> CloudKitRecord::allKeys() const {
    std::vector<std::string> keys;
    keys.reserve(fields.size());
    for (const auto& [key, value] : fields) {
        keys.push_back(key);
    }
    return keys;
}

const CloudKitValue* CloudKitRecord::value(const std::string& key) const {
    const auto found = fields.find(key);
    // The pointer points into the map, so it stays valid only while the record's fields are
    // unchanged.
    return found == fields.end() ? nullptr : &found->second;
}

std::optional<Date> CloudKitRecord::dateValue(const std::string& key) const {
    const CloudKitValue* found = value(key);
    if (found == nullptr) {
        return std::nullopt;
    }
    if (const Date* date = std::get_if<Date>(found)) {
        return *date;
    }
    return std::nullopt;
}

CloudKitValue cloudKitValue(const CloudFieldValue& value) {
    switch (value.kind()) {
    case CloudFieldKind::string:
        return *value.stringValue();
    case CloudFieldKind::integer:
        return *value.integerValue();
    case CloudFieldKind::floatingPoint:
        return *value.floatingPointValue();
    case CloudFieldKind::boolean:
        return *value.booleanValue();
    case CloudFieldKind::date:
        return *value.dateValue();
    // Data is read as bytes after the switch, and so is any value outside the listed kinds.
    case CloudFieldKind::data:
        break;
    }
    return *value.dataValue();
}

void replaceFields(CloudKitRecord& record, const CloudRecordFields& fields) {
    record.fields.clear();
    for (const auto& [name, value] : fields.values) {
        record.fields.emplace(name, cloudKitValue(value));
    }
}

} // namespace halvorin
