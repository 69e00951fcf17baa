#pragma once

#include "core/AlertModels.h"
#include "core/Model.h"
#include "monitoring/MonitoringState.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace halvorin {

// What the desktop face uses of the monitoring coordinator: its published state, its configuration and its
// commands. The coordinator is built with an Executor; every change of its published state is followed by one call
// of the change handler, posted through that executor. Commands return at once and never throw: their outcomes show
// only in the published state (messages, reloaded lists, runtimes), except pairing, whose result goes to its
// completion, also through the executor. Callers use it from one thread, the thread of that executor.
class MonitoringCoordinating {
public:
    virtual ~MonitoringCoordinating() = default;

    // The latest published state; never null.
    virtual std::shared_ptr<const MonitoringState> state() const = 0;
    // Replaces the change handler; an empty function removes it.
    virtual void setChangeHandler(std::function<void()> handler) = 0;

    // The first call loads the persisted state and starts the per-server workers, the environment monitor and the
    // sync loop; later calls only adopt the list, the interval (clamped to 1 to 60 s) and the switch.
    virtual void start(const std::vector<ServerConfiguration>& servers, double pollInterval,
                       bool notificationsEnabled) = 0;
    // Adopts the whole list (unique ids): one runtime per server; once started, reconciles the workers. The list is
    // also saved to the database.
    virtual void updateServers(const std::vector<ServerConfiguration>& servers) = 0;

    // Seconds between polls of a visible dashboard; the caller clamps it to 1 to 60.
    virtual double pollInterval() const = 0;
    virtual void setPollInterval(double seconds) = 0;
    // Stores the switch, opens or closes the notification sink and, when on, asks for permission to notify.
    virtual void updateNotificationsEnabled(bool enabled) = 0;
    // Stores the sleep flag, updates the sleep-activity controller with it and the coordinator's active-work test,
    // and publishes whether the controller now holds its activity.
    virtual void setPreventSleepWhileActive(bool enabled) = 0;
    virtual bool preventSleepWhileActive() const = 0;
    // Whether the dashboard is on screen. Not published; workers read it when they next compute their delay.
    virtual bool dashboardVisible() const = 0;
    virtual void setDashboardVisible(bool visible) = 0;

    // Polls every enabled server once now; a server whose poll is in flight is skipped.
    virtual void refreshAll() = 0;
    // Pairs this computer with the mobile account of `code`; the completion gets whether it worked.
    virtual void pairMobile(const std::string& code, std::function<void(bool paired)> completion) = 0;
    virtual void unpairMobile() = 0;
    virtual void sendTestCloudAlert() = 0;
    // Clears the cloud diagnostic message, then runs one pass of the sync outbox.
    virtual void syncCloudNow() = 0;
    virtual void saveExperimentAlertRule(const ExperimentAlertRule& rule) = 0;
    virtual void deleteExperimentAlertRule(const std::string& id) = 0;
    // Deletes the cloud copy and all local monitoring data, keeping the server settings.
    virtual void deleteAllStoredData() = 0;
};

} // namespace halvorin
