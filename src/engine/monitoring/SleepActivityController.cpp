/*
 * Keeps at most one idle-sleep hold from the injected inhibitor, taken or dropped by update()
 * under m_mutex. The default constructor wires logind on the system bus and the sysfs power
 * source. m_isPreventingSleep mirrors whether m_activity is set, so readers need no lock.
 */
#include "monitoring/SleepActivityController.h"

#include "platform/DBusAddresses.h"
#include "platform/LogindIdleSleepInhibitor.h"

#include <utility>

namespace halvorin {

SleepActivityController::SleepActivityController()
    : SleepActivityController(
          std::make_unique<LogindIdleSleepInhibitor>(DBusAddresses::fromProcessEnvironment().system),
          std::make_unique<SysfsPowerSource>()) {}

SleepActivityController::SleepActivityController(std::unique_ptr<IdleSleepInhibitor> inhibitor,
                                                 std::unique_ptr<PowerSourceInfo> power)
    : m_inhibitor(std::move(inhibitor))
    , m_power(std::move(power)) {}

SleepActivityController::~SleepActivityController() = default;

void SleepActivityController::update(bool isEnabled, bool hasActiveExperiment) {
    std::lock_guard lock(m_mutex);
    if (isEnabled && hasActiveExperiment && m_power->providingPowerSourceType() == PowerSourceInfo::kACPower) {
        if (!m_activity) {
            // A null hold leaves m_activity empty, so the next update that meets all three
            // conditions asks again.
            m_activity = m_inhibitor->holdOffIdleSleep(kWho, kReason);
            m_isPreventingSleep = m_activity != nullptr;
        }
        return;
    }
    // Any failed condition drops the hold; resetting an already empty pointer does nothing.
    m_activity.reset();
    m_isPreventingSleep = false;
}

} // namespace halvorin
