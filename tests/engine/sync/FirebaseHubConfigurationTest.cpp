/*
 * Tests how currentFirebaseHubConfiguration builds a project ID, an API key and an optional
 * backend URL from two setting lookups. The environment is read first and the bundle second. It
 * also tests how secureFirebaseURL screens backend addresses. lookupIn wraps a map as a
 * SettingLookup and can record every key asked for, which lets one test prove the backend setting
 * is never read when the project or the key is missing. The parameterised cases cover precedence,
 * trimming, blank and empty variables, unexpanded $(...) build variables and non-https backends.
 * The last test goes through the real process environment.
 */
#include "sync/FirebaseHubConfiguration.h"

#include "support/CaseName.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>

namespace halvorin {
namespace {

using testsupport::CaseName;
using Settings = std::map<std::string, std::string>;

// The map is moved into the returned lambda, so the lookup outlives its argument. asked is
// captured as a raw pointer, so the set it points to must outlive every call of the lookup.
SettingLookup lookupIn(Settings settings, std::set<std::string>* asked = nullptr) {
    return [settings = std::move(settings), asked](const std::string& key) -> std::optional<std::string> {
        if (asked != nullptr) {
            asked->insert(key);
        }
        const auto found = settings.find(key);
        return found == settings.end() ? std::nullopt : std::optional<std::string>(found->second);
    };
}

// Bundle keys are spelled differently from the environment variables (HalvorinFirebaseProjectID
// against HALVORIN_FIREBASE_PROJECT_ID), so each source is queried under its own names.
const Settings kBundle{{"HalvorinFirebaseProjectID", "bundle-project"},
                       {"HalvorinFirebaseAPIKey", "bundle-key"},
                       {"HalvorinBackendURL", "https://hub.example.com"}};

struct ConfigurationCase {
    const char* name;
    Settings environment;
    Settings bundle;
    // nullopt means no configuration at all. That is the expected result whenever the project ID
    // or the key is missing, blank, or holds a $(...) build variable.
    std::optional<FirebaseHubConfiguration> expected;
};

class Configuration : public ::testing::TestWithParam<ConfigurationCase> {};

TEST_P(Configuration, readsTheEnvironmentBeforeTheBundle) {
    EXPECT_EQ(currentFirebaseHubConfiguration(lookupIn(GetParam().environment), lookupIn(GetParam().bundle)),
              GetParam().expected);
}

FirebaseHubConfiguration configuration(std::string project, std::string key, std::optional<std::string> backend) {
    return {std::move(project), std::move(key), std::move(backend)};
}

// A present but blank environment variable does not fall through to the bundle. A whitespace-only
// or empty project ID or key yields nullopt even though kBundle holds both. Backend problems
// differ: an http or blank backend address only leaves backendURL empty and keeps the project and
// the key.
INSTANTIATE_TEST_SUITE_P(
    Sources, Configuration,
    ::testing::Values(
        ConfigurationCase{
            "bundleAlone", {}, kBundle, configuration("bundle-project", "bundle-key", "https://hub.example.com")},
        ConfigurationCase{"environmentWins",
                          {{"HALVORIN_FIREBASE_PROJECT_ID", "env-project"},
                           {"HALVORIN_FIREBASE_API_KEY", "env-key"},
                           {"HALVORIN_BACKEND_URL", "https://env.example.com/api/v2"}},
                          kBundle,
                          configuration("env-project", "env-key", "https://env.example.com/api/v2")},
        ConfigurationCase{
            "blankVariableHidesTheBundle", {{"HALVORIN_FIREBASE_PROJECT_ID", " \t"}}, kBundle, std::nullopt},
        ConfigurationCase{"emptyVariableHidesTheBundle", {{"HALVORIN_FIREBASE_API_KEY", ""}}, kBundle, std::nullopt},
        ConfigurationCase{
            "unexpandedBuildVariableIsMissing",
            {},
            {{"HalvorinFirebaseProjectID", "$(HALVORIN_FIREBASE_PROJECT_ID)"}, {"HalvorinFirebaseAPIKey", "k"}},
            std::nullopt},
        ConfigurationCase{"buildVariableInsideAValueIsMissing",
                          {{"HALVORIN_FIREBASE_API_KEY", "key$(SUFFIX)"}},
                          kBundle,
                          std::nullopt},
        ConfigurationCase{"valuesAreTrimmed",
                          {{"HALVORIN_FIREBASE_PROJECT_ID", "  p\n"},
                           {"HALVORIN_FIREBASE_API_KEY", "\r\nk "},
                           {"HALVORIN_BACKEND_URL", " https://h.example.com/x \n"}},
                          {},
                          configuration("p", "k", "https://h.example.com/x")},
        ConfigurationCase{"missingKeyMeansNoConfiguration", {}, {{"HalvorinFirebaseProjectID", "p"}}, std::nullopt},
        ConfigurationCase{"plainHttpBackendIsLeftOut",
                          {{"HALVORIN_BACKEND_URL", "http://hub.example.com"}},
                          kBundle,
                          configuration("bundle-project", "bundle-key", std::nullopt)},
        ConfigurationCase{"blankBackendVariableHidesTheBundlesAddress",
                          {{"HALVORIN_BACKEND_URL", " "}},
                          kBundle,
                          configuration("bundle-project", "bundle-key", std::nullopt)},
        ConfigurationCase{"noBackendAnywhere",
                          {{"HALVORIN_FIREBASE_PROJECT_ID", "p"}, {"HALVORIN_FIREBASE_API_KEY", "k"}},
                          {},
                          configuration("p", "k", std::nullopt)}),
    CaseName{});

struct AddressCase {
    const char* name;
    const char* address;
    bool accepted;
};

class BackendAddress : public ::testing::TestWithParam<AddressCase> {};

TEST_P(BackendAddress, isKeptUnchangedOnlyWhenHttpsWithAHost) {
    const std::optional<std::string> url = secureFirebaseURL(GetParam().address);
    EXPECT_EQ(url, GetParam().accepted ? std::optional<std::string>(GetParam().address) : std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Addresses, BackendAddress,
                         ::testing::Values(AddressCase{"hostOnly", "https://hub.example.com", true},
                                           AddressCase{"pathKept", "https://hub.example.com/api/v1/", true},
                                           AddressCase{"portAndQuery", "https://127.0.0.1:8443/x?y=1#z", true},
                                           AddressCase{"userInfo", "https://me@hub.example.com", true},
                                           AddressCase{"ipv6Literal", "https://[::1]:9443/", true},
                                           AddressCase{"plainHttp", "http://hub.example.com", false},
                                           AddressCase{"otherScheme", "ftp://hub.example.com", false},
                                           AddressCase{"schemeOnly", "https://", false},
                                           AddressCase{"noHostBeforePath", "https:///api", false},
                                           AddressCase{"noAuthority", "https:hub.example.com", false},
                                           AddressCase{"portOnly", "https://:443/", false},
                                           AddressCase{"portNotANumber", "https://hub.example.com:https/", false},
                                           AddressCase{"spaceInside", "https://hub example.com", false},
                                           AddressCase{"notAURL", "hub.example.com", false}),
                         CaseName{});

// Both lookups record into one set, so the checks cover both the environment name and the bundle
// name of the backend setting.
TEST(ConfigurationSources, theBackendIsNotReadWithoutAProjectAndAKey) {
    std::set<std::string> asked;
    EXPECT_EQ(currentFirebaseHubConfiguration(lookupIn({}, &asked), lookupIn({}, &asked)), std::nullopt);
    EXPECT_FALSE(asked.contains("HALVORIN_BACKEND_URL"));
    EXPECT_FALSE(asked.contains("HalvorinBackendURL"));
}

// setenv and unsetenv change the whole process environment. Every value is captured before the
// variables are unset again, so a failing expectation cannot leave them set for later tests.
TEST(ConfigurationSources, theProcessEnvironmentCountsASetButEmptyVariable) {
    ::setenv("HALVORIN_FIREBASE_PROJECT_ID", "", 1);
    ::setenv("HALVORIN_FIREBASE_API_KEY", "k", 1);
    ::unsetenv("HALVORIN_BACKEND_URL");
    // The expected result is nullopt although kBundle holds a full configuration, because a
    // project ID set to the empty string in the process counts as present.
    const auto fromProcess = currentFirebaseHubConfiguration(lookupIn(kBundle));
    // processEnvironmentLookup tells a variable set to the empty string, which comes back as "",
    // from an unset one, which comes back as nullopt.
    const auto emptyValue = processEnvironmentLookup()("HALVORIN_FIREBASE_PROJECT_ID");
    const auto unsetValue = processEnvironmentLookup()("HALVORIN_BACKEND_URL");
    ::unsetenv("HALVORIN_FIREBASE_PROJECT_ID");
    ::unsetenv("HALVORIN_FIREBASE_API_KEY");

    EXPECT_EQ(fromProcess, std::nullopt);
    EXPECT_EQ(emptyValue, "");
    EXPECT_EQ(unsetValue, std::nullopt);
}

} // namespace
} // namespace halvorin
