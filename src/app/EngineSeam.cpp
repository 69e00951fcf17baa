#include "EngineSeam.h"

#include "monitoring/SystemLoginItemManager.h"

namespace halvorin {

std::unique_ptr<MonitoringCoordinating> makeMonitoringCoordinator(const MonitoringCoordinatorInputs& inputs) {
    return std::make_unique<DormantMonitoringCoordinator>(inputs.executor);
}

std::shared_ptr<LoginItemManaging> makeLoginItemManager() {
    return std::make_shared<SystemLoginItemManager>();
}

DormantMonitoringCoordinator::DormantMonitoringCoordinator(Executor& executor)
    : m_executor(executor) {}

void DormantMonitoringCoordinator::start(const std::vector<ServerConfiguration>& servers, double pollInterval,
                                         bool notificationsEnabled) {
    m_servers = servers;
    m_pollInterval = pollInterval;
    m_notificationsEnabled = notificationsEnabled;
    m_isStarted = true;
}

void DormantMonitoringCoordinator::pairMobile(const std::string&, std::function<void(bool)> completion) {
    if (completion) {
        m_executor.post([completion = std::move(completion)] { completion(false); });
    }
}

} // namespace halvorin
