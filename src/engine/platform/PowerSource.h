#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace halvorin {

// Which kind of source powers the machine now.
class PowerSourceInfo {
public:
    static constexpr const char* kACPower = "AC Power";
    static constexpr const char* kBatteryPower = "Battery Power";
    static constexpr const char* kUPSPower = "UPS Power";

    virtual ~PowerSourceInfo() = default;
    // One of the three names above; none when the system cannot tell.
    virtual std::optional<std::string> providingPowerSourceType() const = 0;
};

// The power supplies in /sys/class/power_supply (or another folder of the same layout). "AC Power" when a mains
// supply is online, or when the machine has no battery of its own at all (a desktop; batteries of devices such as
// a wireless mouse do not count); else "Battery Power" when it has one, else "UPS Power" when a UPS runs on its
// battery. None when the folder cannot be read.
class SysfsPowerSource final : public PowerSourceInfo {
public:
    explicit SysfsPowerSource(std::filesystem::path root = "/sys/class/power_supply");

    std::optional<std::string> providingPowerSourceType() const override;

private:
    std::filesystem::path m_root;
};

} // namespace halvorin
