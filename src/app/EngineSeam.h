#pragma once

#include "DashboardStore.h"
#include "monitoring/LoginItemManaging.h"
#include "monitoring/MonitoringCoordinating.h"

#include <memory>

namespace halvorin {

// The engine services that the composition builds for the store: the monitoring coordinator with its evaluators,
// sinks, host services and the sync engine over the Firebase transport (configured from the environment or the
// bundle, credentials in the desktop keychain), and the login item.
std::unique_ptr<MonitoringCoordinating> makeMonitoringCoordinator(const MonitoringCoordinatorInputs& inputs);
std::shared_ptr<LoginItemManaging> makeLoginItemManager();

} // namespace halvorin
