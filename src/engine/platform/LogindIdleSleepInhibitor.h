#pragma once

#include "platform/IdleSleepInhibitor.h"

#include <chrono>
#include <optional>

namespace halvorin {

// Idle-sleep holds from systemd-logind: Inhibit("idle", who, why, "block") on the system bus, held as the file
// descriptor that logind returns and released by closing it. No bus or no logind means no hold. Connecting and the
// call each give up after `callTimeout`, so a bus that does not answer only costs that long.
class LogindIdleSleepInhibitor final : public IdleSleepInhibitor {
public:
    explicit LogindIdleSleepInhibitor(std::optional<std::string> systemBusAddress,
                                      std::chrono::milliseconds callTimeout = std::chrono::seconds(5));

    std::unique_ptr<IdleSleepHold> holdOffIdleSleep(const std::string& who, const std::string& why) override;

private:
    std::optional<std::string> m_address;
    std::chrono::milliseconds m_timeout;
};

} // namespace halvorin
