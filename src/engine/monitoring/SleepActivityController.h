#pragma once

#include "platform/IdleSleepInhibitor.h"
#include "platform/PowerSource.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace halvorin {

// Holds the machine out of idle sleep while the user's setting is on, monitored servers have work in progress and
// the machine runs on mains power, as of the last update. The display may still sleep and the user may still put
// the machine to sleep. A change of power source alone is not observed; it counts from the next update.
//
// Threads: any thread may call update(); updates run one at a time (an update that asks the system for a hold
// waits for its answer). isPreventingSleep() never waits.
class SleepActivityController {
public:
    static constexpr const char* kReason = "Halvorin가 활성 GPU 실험을 모니터링하고 있습니다.";
    static constexpr const char* kWho = "Halvorin";

    // logind on the host's system bus, the power supplies in /sys/class/power_supply.
    SleepActivityController();
    SleepActivityController(std::unique_ptr<IdleSleepInhibitor> inhibitor, std::unique_ptr<PowerSourceInfo> power);
    ~SleepActivityController();
    SleepActivityController(const SleepActivityController&) = delete;
    SleepActivityController& operator=(const SleepActivityController&) = delete;

    // Takes one hold when all three conditions are met and none is held; releases the held one otherwise. Power
    // information that cannot be read counts as not on mains power. When the system gives no hold (no logind),
    // nothing is held and the next update asks again. Never fails.
    void update(bool isEnabled, bool hasActiveExperiment);

    // Whether a hold is taken now.
    bool isPreventingSleep() const { return m_isPreventingSleep.load(); }

private:
    std::mutex m_mutex;
    std::unique_ptr<IdleSleepInhibitor> m_inhibitor;
    std::unique_ptr<PowerSourceInfo> m_power;
    std::unique_ptr<IdleSleepHold> m_activity;
    std::atomic<bool> m_isPreventingSleep = false;
};

} // namespace halvorin
