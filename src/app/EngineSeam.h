#pragma once

#include "DashboardStore.h"
#include "monitoring/LoginItemManaging.h"
#include "monitoring/MonitoringCoordinating.h"

#include <memory>

namespace halvorin {

// The engine services that the composition builds. The monitoring coordinator does not exist yet: until it does, a
// dormant stand-in takes its place here, and nothing else in the composition changes when the real one arrives.
//
// The coordinator's factory also gets the collaborators that only the coordinator uses: the history archive store,
// the environment monitor, the sleep-activity controller, and the sync engine built from
// BundleInfo::main().lookup().
std::unique_ptr<MonitoringCoordinating> makeMonitoringCoordinator(const MonitoringCoordinatorInputs& inputs);
std::shared_ptr<LoginItemManaging> makeLoginItemManager();

// Stands in for the monitoring coordinator: publishes its empty starting state, keeps what it is told and polls
// nothing. Pairing reports failure.
class DormantMonitoringCoordinator final : public MonitoringCoordinating {
public:
    explicit DormantMonitoringCoordinator(Executor& executor);

    std::shared_ptr<const MonitoringState> state() const override { return m_state; }
    void setChangeHandler(std::function<void()> handler) override { m_handler = std::move(handler); }
    void start(const std::vector<ServerConfiguration>& servers, double pollInterval,
               bool notificationsEnabled) override;
    void updateServers(const std::vector<ServerConfiguration>& servers) override { m_servers = servers; }
    double pollInterval() const override { return m_pollInterval; }
    void setPollInterval(double seconds) override { m_pollInterval = seconds; }
    void updateNotificationsEnabled(bool enabled) override { m_notificationsEnabled = enabled; }
    void setPreventSleepWhileActive(bool enabled) override { m_preventSleepWhileActive = enabled; }
    bool preventSleepWhileActive() const override { return m_preventSleepWhileActive; }
    bool dashboardVisible() const override { return m_dashboardVisible; }
    void setDashboardVisible(bool visible) override { m_dashboardVisible = visible; }
    void refreshAll() override {}
    void pairMobile(const std::string& code, std::function<void(bool)> completion) override;
    void unpairMobile() override {}
    void sendTestCloudAlert() override {}
    void syncCloudNow() override {}
    void saveExperimentAlertRule(const ExperimentAlertRule&) override {}
    void deleteExperimentAlertRule(const std::string&) override {}
    void deleteAllStoredData() override {}

    bool isStarted() const { return m_isStarted; }
    const std::vector<ServerConfiguration>& servers() const { return m_servers; }

private:
    Executor& m_executor;
    std::shared_ptr<const MonitoringState> m_state = std::make_shared<const MonitoringState>();
    std::function<void()> m_handler;
    std::vector<ServerConfiguration> m_servers;
    double m_pollInterval = 3.0;
    bool m_notificationsEnabled = false;
    bool m_preventSleepWhileActive = false;
    bool m_dashboardVisible = false;
    bool m_isStarted = false;
};

} // namespace halvorin
