/*
 * Reads sysfs power-supply attributes to decide which source powers the machine. Each supply
 * folder's type decides which of its attributes matter. The flags gathered from all folders are
 * then ranked: mains first, then a system battery, then a UPS running on its battery.
 */
#include "platform/PowerSource.h"

#include <fstream>
#include <system_error>
#include <utility>

namespace halvorin {

namespace {

namespace fs = std::filesystem;

// The attribute's first line without trailing white space; empty when it cannot be read. Attributes are short.
std::string attribute(const fs::path& supply, const char* name) {
    // A missing or unreadable attribute yields an empty string, which matches none of the values
    // it is compared against.
    std::ifstream stream(supply / name);
    std::string line;
    if (!stream || !std::getline(stream, line)) {
        return {};
    }
    if (line.size() > 64) {
        line.resize(64);
    }
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
        line.pop_back();
    }
    return line;
}

} // namespace

SysfsPowerSource::SysfsPowerSource(std::filesystem::path root)
    : m_root(std::move(root)) {}

std::optional<std::string> SysfsPowerSource::providingPowerSourceType() const {
    bool mainsOnline = false;
    bool hasSystemBattery = false;
    bool upsOnBattery = false;
    std::error_code error;
    for (fs::directory_iterator entry(m_root, error); !error && entry != fs::directory_iterator();
         entry.increment(error)) {
        const fs::path& supply = entry->path();
        const std::string type = attribute(supply, "type");
        if (type == "Mains") {
            mainsOnline = mainsOnline || attribute(supply, "online") == "1";
        } else if (type == "Battery") {
            // Any battery whose scope is not "Device", including one with no scope at all, counts
            // as the machine's own. Example: a desktop whose only battery is a wireless mouse's,
            // with no UPS on battery, gets "AC Power".
            hasSystemBattery = hasSystemBattery || attribute(supply, "scope") != "Device";
        } else if (type == "UPS") {
            upsOnBattery =
                upsOnBattery || attribute(supply, "online") == "0" || attribute(supply, "status") == "Discharging";
        }
    }
    if (error) {
        return std::nullopt;
    }
    if (mainsOnline) {
        return kACPower;
    }
    if (hasSystemBattery) {
        return kBatteryPower;
    }
    return upsOnBattery ? kUPSPower : kACPower;
}

} // namespace halvorin
