#pragma once

#include "core/Base64.h"
#include "core/CloudRecordFields.h"
#include "core/Json.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>

namespace halvorin::testsupport {

inline std::string readRecordFixture(const std::string& name) {
    std::ifstream file(std::string(HALVORIN_FIXTURES_DIR) + "/records/" + name, std::ios::binary);
    EXPECT_TRUE(file.good()) << "missing fixture " << name;
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Equality that keeps JSON number kinds apart (an integer is not a double), ignores member order, and compares
// doubles exactly.
inline bool sameJson(const Json& a, const Json& b) {
    const bool aInteger = a.is_number_integer();
    const bool bInteger = b.is_number_integer();
    if (aInteger || bInteger) {
        return aInteger && bInteger && a == b;
    }
    if (a.type() != b.type()) {
        return false;
    }
    if (a.is_object()) {
        if (a.size() != b.size()) {
            return false;
        }
        for (const auto& [key, value] : a.items()) {
            if (!b.contains(key) || !sameJson(value, b.at(key))) {
                return false;
            }
        }
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) {
            return false;
        }
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!sameJson(a.at(i), b.at(i))) {
                return false;
            }
        }
        return true;
    }
    return a == b;
}

// Bytes that hold JSON (the embedded record JSON) compare as JSON; other bytes byte by byte.
inline bool sameData(const CloudFieldValue::Bytes& a, const CloudFieldValue::Bytes& b) {
    if (a == b) {
        return true;
    }
    try {
        return sameJson(parseJson(std::string(a.begin(), a.end())), parseJson(std::string(b.begin(), b.end())));
    } catch (const JsonError&) {
        return false;
    }
}

inline std::set<std::string> namesOf(const CloudRecordFields& fields) {
    std::set<std::string> names;
    for (const auto& entry : fields.values) {
        names.insert(entry.first);
    }
    return names;
}

// Field maps equal up to the member order inside embedded JSON data.
inline void expectSameFields(const CloudRecordFields& actual, const CloudRecordFields& expected) {
    ASSERT_EQ(namesOf(actual), namesOf(expected));
    for (const auto& [name, value] : expected.values) {
        const CloudFieldValue& other = actual.values.at(name);
        if (value.kind() == CloudFieldKind::data && other.kind() == CloudFieldKind::data) {
            EXPECT_TRUE(sameData(*other.dataValue(), *value.dataValue())) << "field " << name;
        } else {
            EXPECT_EQ(other, value) << "field " << name;
        }
    }
}

// Checks a payload against a golden fixture field by field: the same names, the same case key per field, payloads
// of the same JSON kind and value, base64 that decodes to the same bytes (or the same JSON). Then checks that the
// fixture decodes back to `fields`.
inline void expectGoldenPayload(const CloudRecordFields& fields, const std::string& fixtureName) {
    const std::string fixture = readRecordFixture(fixtureName);
    const Json golden = parseJson(fixture).at("values");
    const Json written = parseJson(encodeCloudRecordFields(fields));
    ASSERT_EQ(written.size(), 1u) << "the payload has only the key \"values\"";
    const Json& values = written.at("values");
    ASSERT_EQ(values.size(), golden.size());
    for (const auto& [name, field] : golden.items()) {
        SCOPED_TRACE("field " + name);
        ASSERT_TRUE(values.contains(name));
        const Json& actual = values.at(name);
        ASSERT_EQ(actual.size(), 1u);
        const std::string caseKey = field.begin().key();
        ASSERT_TRUE(actual.contains(caseKey)) << actual.dump();
        ASSERT_EQ(actual.at(caseKey).size(), 1u);
        const Json& payload = actual.at(caseKey).at("_0");
        const Json& expected = field.at(caseKey).at("_0");
        if (caseKey == "data") {
            const auto actualBytes = base64Decoded(payload.get<std::string>());
            const auto expectedBytes = base64Decoded(expected.get<std::string>());
            ASSERT_TRUE(actualBytes && expectedBytes);
            EXPECT_TRUE(sameData(*actualBytes, *expectedBytes));
        } else {
            EXPECT_TRUE(sameJson(payload, expected)) << payload.dump() << " vs " << expected.dump();
        }
    }
    expectSameFields(decodeCloudRecordFields(fixture), fields);
    EXPECT_EQ(decodeCloudRecordFields(encodeCloudRecordFields(fields)), fields);
}

} // namespace halvorin::testsupport
