#pragma once

#include "sync/FirebaseCredentials.h"

#include <functional>
#include <optional>
#include <string>

namespace halvorin {

// Reads one named setting; none when the setting is absent.
using SettingLookup = std::function<std::optional<std::string>(const std::string&)>;

// The process environment: a variable that is set reads as its value, also when that value is empty.
SettingLookup processEnvironmentLookup();

// The Firebase settings as they stand now: each from its environment variable when that variable is set at all
// (even blank), else from the bundle's information dictionary. Values are trimmed; an empty value or one that
// still holds an unexpanded "$(" build variable counts as missing. No configuration without a project id and an
// API key; a backend address that is not https with a host is left out without making the whole absent.
std::optional<FirebaseHubConfiguration> currentFirebaseHubConfiguration(const SettingLookup& environment,
                                                                        const SettingLookup& bundle);
std::optional<FirebaseHubConfiguration> currentFirebaseHubConfiguration(const SettingLookup& bundle);

// The address unchanged, path included, when it parses as an https URL with a host; none otherwise.
std::optional<std::string> secureFirebaseURL(const std::string& address);

} // namespace halvorin
