/*
 * Parses the compiled-in JSON text once, on the first call to main, into a map of its top-level
 * string values; the map is read by key or through a lookup function that holds a copy.
 */
#include "BundleInfo.h"

#include "core/Json.h"

namespace halvorin {

extern const unsigned char kBundleInfoJson[];

const BundleInfo& BundleInfo::main() {
    static const BundleInfo info = fromJsonText(reinterpret_cast<const char*>(kBundleInfoJson));
    return info;
}

BundleInfo BundleInfo::fromJsonText(std::string_view text) {
    BundleInfo info;
    try {
        const Json json = parseJson(text);
        if (!json.is_object()) {
            return info;
        }
        // Only string values are kept, so keys holding numbers, booleans, null, arrays or objects
        // answer nothing.
        for (const auto& [key, value] : json.items()) {
            if (value.is_string()) {
                info.m_strings.emplace(key, value.get<std::string>());
            }
        }
    } catch (const JsonError&) {
        // Unparseable text gives an empty dictionary, the same as JSON that is not an object.
        return BundleInfo();
    }
    return info;
}

std::optional<std::string> BundleInfo::string(const std::string& key) const {
    const auto found = m_strings.find(key);
    if (found == m_strings.end()) {
        return std::nullopt;
    }
    return found->second;
}

BundleInfo::Lookup BundleInfo::lookup() const {
    // The map is captured by value, so the function still answers after this BundleInfo is gone.
    return [strings = m_strings](const std::string& key) -> std::optional<std::string> {
        const auto found = strings.find(key);
        if (found == strings.end()) {
            return std::nullopt;
        }
        return found->second;
    };
}

} // namespace halvorin
