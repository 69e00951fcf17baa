#include "EngineSeam.h"

namespace halvorin {
namespace {

// Stands in for the system's login item: never registered, and registering changes nothing, so the store tells
// the user that the login item still needs approval.
class UnavailableLoginItemManager final : public LoginItemManaging {
public:
    LoginItemStatus status() override { return LoginItemStatus::notRegistered; }
    void setEnabled(bool) override {}
};

} // namespace

std::unique_ptr<MonitoringCoordinating> makeMonitoringCoordinator(const MonitoringCoordinatorInputs& inputs) {
    return std::make_unique<DormantMonitoringCoordinator>(inputs.executor);
}

std::shared_ptr<LoginItemManaging> makeLoginItemManager() {
    return std::make_shared<UnavailableLoginItemManager>();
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
