#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace halvorin {

// The program's information dictionary (resources/Info.json.in, filled in by CMake and compiled in). A key answers
// only when its value is a JSON string; a build that leaves a value unset has no such key.
class BundleInfo {
public:
    using Lookup = std::function<std::optional<std::string>(const std::string& key)>;

    static constexpr const char* kShortVersionKey = "CFBundleShortVersionString";
    static constexpr const char* kBuildKey = "CFBundleVersion";
    static constexpr const char* kIdentifierKey = "CFBundleIdentifier";
    static constexpr const char* kUpdateFeedURLKey = "HalvorinUpdateFeedURL";
    static constexpr const char* kUpdatePublicKeyKey = "HalvorinUpdatePublicKey";
    static constexpr const char* kFirebaseProjectIDKey = "HalvorinFirebaseProjectID";
    static constexpr const char* kFirebaseAPIKeyKey = "HalvorinFirebaseAPIKey";
    static constexpr const char* kBackendURLKey = "HalvorinBackendURL";

    // The dictionary compiled into this program.
    static const BundleInfo& main();
    // A dictionary from JSON text; text that is not a JSON object gives an empty one.
    static BundleInfo fromJsonText(std::string_view text);

    std::optional<std::string> string(const std::string& key) const;
    // The same lookup as a function, for the engine's services that read the dictionary; it holds a copy.
    Lookup lookup() const;

private:
    std::map<std::string, std::string> m_strings;
};

} // namespace halvorin
