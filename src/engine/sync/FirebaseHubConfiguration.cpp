/*
 * Resolves the hub's Firebase settings from the process environment, falling back to the bundle's
 * information dictionary, and checks a backend address for https with a readable host. rawSetting
 * picks the source for each setting, and normalized trims the value and drops empty or unexpanded
 * ones. secureFirebaseURL screens the backend address before it joins the configuration. The
 * project id and API key alone decide whether any configuration is returned.
 */
#include "sync/FirebaseHubConfiguration.h"

#include "core/Text.h"

#include <cstdlib>
#include <string_view>

namespace halvorin {

namespace {

constexpr std::string_view kSecureScheme = "https://";

// The environment's value when its variable is set at all, else the bundle's.
std::optional<std::string> rawSetting(const SettingLookup& environment, const SettingLookup& bundle,
                                      const std::string& variable, const std::string& bundleKey) {
    // An environment value wins even when it is empty. normalized later turns that empty value
    // into none, so a blank variable hides the bundle's value for that setting.
    if (environment) {
        if (std::optional<std::string> value = environment(variable)) {
            return value;
        }
    }
    // A null bundle lookup reads as absent.
    return bundle ? bundle(bundleKey) : std::nullopt;
}

std::optional<std::string> normalized(const std::optional<std::string>& value) {
    if (!value) {
        return std::nullopt;
    }
    std::string trimmedValue = trimmed(*value, CharacterSet::whitespacesAndNewlines);
    // Example: "  $(FIREBASE_KEY) " trims to a string that still holds "$(", so it is dropped.
    if (trimmedValue.empty() || trimmedValue.find("$(") != std::string::npos) {
        return std::nullopt;
    }
    return trimmedValue;
}

bool isURLCharacter(char c) {
    // Only printable ASCII other than space and the listed characters passes. Any control
    // character, non-ASCII byte or space rejects the whole address.
    const auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte < 0x7F && c != '"' && c != '<' && c != '>' && c != '\\' && c != '^' && c != '`' &&
           c != '{' && c != '|' && c != '}';
}

// The host of an authority "[user[:password]@]host[:port]"; empty when the authority does not read.
std::string_view hostOf(std::string_view authority) {
    // The last '@' ends the userinfo, so a password that itself holds '@' is skipped as well.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    std::string_view host = authority;
    std::string_view port;
    // A bracketed literal keeps its brackets in the host, and anything after ']' must be a port.
    // Example: "[::1]:8443" gives host "[::1]" and port ":8443".
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) {
            return {};
        }
        host = authority.substr(0, close + 1);
        port = authority.substr(close + 1);
        if (!port.empty() && port.front() != ':') {
            return {};
        }
    } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
        // Otherwise the first colon splits host from port; "example.com:x" then fails the digit
        // check below.
        host = authority.substr(0, colon);
        port = authority.substr(colon);
    }
    // Skips the leading ':' and requires digits only, so an empty port as in "host:" passes.
    for (char c : port.substr(port.empty() ? 0 : 1)) {
        if (c < '0' || c > '9') {
            return {};
        }
    }
    return host;
}

} // namespace

SettingLookup processEnvironmentLookup() {
    return [](const std::string& name) -> std::optional<std::string> {
        const char* value = std::getenv(name.c_str());
        return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
    };
}

std::optional<std::string> secureFirebaseURL(const std::string& address) {
    if (address.compare(0, kSecureScheme.size(), kSecureScheme) != 0) {
        return std::nullopt;
    }
    for (char c : address) {
        if (!isURLCharacter(c)) {
            return std::nullopt;
        }
    }
    const std::string_view rest = std::string_view(address).substr(kSecureScheme.size());
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (hostOf(authority).empty()) {
        return std::nullopt;
    }
    return address;
}

std::optional<FirebaseHubConfiguration> currentFirebaseHubConfiguration(const SettingLookup& environment,
                                                                        const SettingLookup& bundle) {
    const auto projectID =
        normalized(rawSetting(environment, bundle, "HALVORIN_FIREBASE_PROJECT_ID", "HalvorinFirebaseProjectID"));
    const auto apiKey =
        normalized(rawSetting(environment, bundle, "HALVORIN_FIREBASE_API_KEY", "HalvorinFirebaseAPIKey"));
    if (!projectID || !apiKey) {
        return std::nullopt;
    }
    const auto backend = normalized(rawSetting(environment, bundle, "HALVORIN_BACKEND_URL", "HalvorinBackendURL"));
    // A backend that fails the https check becomes none, while the configuration itself is still
    // returned.
    return FirebaseHubConfiguration{*projectID, *apiKey, backend ? secureFirebaseURL(*backend) : std::nullopt};
}

std::optional<FirebaseHubConfiguration> currentFirebaseHubConfiguration(const SettingLookup& bundle) {
    return currentFirebaseHubConfiguration(processEnvironmentLookup(), bundle);
}

} // namespace halvorin
