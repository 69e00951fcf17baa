/*
 * Checks which power source SysfsPowerSource reports by building a fake power-supply tree in a
 * temporary folder. Each supply becomes a directory with a `type` file and one file per attribute,
 * each value ending in a newline as sysfs values do. The cases cover a laptop on mains and on
 * battery, a UPS, a machine with no supplies, a device-scoped battery, and a root folder that does
 * not exist.
 */
#include "platform/PowerSource.h"

#include "support/CaseName.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <vector>

namespace halvorin {
namespace {

namespace fs = std::filesystem;

struct Supply {
    const char* name;
    const char* type;
    std::vector<std::pair<const char*, const char*>> attributes;
};

struct PowerCase {
    const char* name;
    std::vector<Supply> supplies;
    std::optional<std::string> expected;
    // When set, the root is a folder that is never created, so such cases must list no supplies,
    // because creating a supply directory there would throw.
    bool folderMissing = false;
};

class ProvidingPowerSource : public ::testing::TestWithParam<PowerCase> {};

TEST_P(ProvidingPowerSource, followsTheSuppliesInSysfs) {
    testsupport::TemporaryFolder folder;
    const fs::path root = GetParam().folderMissing ? folder.path() / "absent" : folder.path();
    for (const Supply& supply : GetParam().supplies) {
        fs::create_directory(root / supply.name);
        testsupport::writeFile(root / supply.name / "type", std::string(supply.type) + "\n");
        for (const auto& [name, value] : supply.attributes) {
            testsupport::writeFile(root / supply.name / name, std::string(value) + "\n");
        }
    }
    EXPECT_EQ(SysfsPowerSource(root).providingPowerSourceType(), GetParam().expected);
}

const Supply kAdapterOnline{"AC", "Mains", {{"online", "1"}}};
const Supply kAdapterOffline{"AC", "Mains", {{"online", "0"}}};
// A machine battery, with `scope` System; the mouse battery below differs only by its `scope` of
// Device and its name.
const Supply kBattery{"BAT0", "Battery", {{"status", "Discharging"}, {"scope", "System"}}};
const Supply kMouseBattery{"hidpp_battery_0", "Battery", {{"status", "Discharging"}, {"scope", "Device"}}};

INSTANTIATE_TEST_SUITE_P(
    Cases, ProvidingPowerSource,
    ::testing::Values(
        PowerCase{"laptopOnMains", {kAdapterOnline, kBattery}, "AC Power"},
        PowerCase{"laptopOnBattery", {kAdapterOffline, kBattery}, "Battery Power"},
        PowerCase{"desktopOnUPSBattery", {{"ups", "UPS", {{"online", "0"}, {"status", "Discharging"}}}}, "UPS Power"},
        PowerCase{"desktopWithUPSOnMains", {{"ups", "UPS", {{"online", "1"}, {"status", "Full"}}}}, "AC Power"},
        PowerCase{"noSuppliesAtAllIsADesktop", {}, "AC Power"},
        PowerCase{"aMouseBatteryIsNoBatteryOfTheMachine", {kMouseBattery}, "AC Power"},
        PowerCase{"unreadableFolderIsUnknown", {}, std::nullopt, true}),
    testsupport::CaseName());

} // namespace
} // namespace halvorin
