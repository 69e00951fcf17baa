#pragma once

#include "ConnectionTest.h"
#include "DisplayPreferences.h"
#include "SettingsDomain.h"
#include "core/AlertModels.h"
#include "core/CloudMetricRecords.h"
#include "core/Date.h"
#include "core/Model.h"
#include "core/SSHSnapshotCollector.h"
#include "core/ServerRuntime.h"
#include "core/UUID.h"
#include "monitoring/LoginItemManaging.h"
#include "monitoring/MonitoringCoordinating.h"
#include "platform/Clock.h"
#include "platform/Executor.h"
#include "storage/StorageInterfaces.h"

#include <QObject>
#include <QThreadPool>
#include <QTimer>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

namespace halvorin {

// What the store hands the factory of its monitoring coordinator.
struct MonitoringCoordinatorInputs {
    std::shared_ptr<TelemetrySource> source;
    std::shared_ptr<SnapshotRepository> persistence; // the database, shared with the store
    std::string collectorID;
    Executor& executor; // where the coordinator delivers its change notifications
};
using MonitoringCoordinatorFactory =
    std::function<std::unique_ptr<MonitoringCoordinating>(const MonitoringCoordinatorInputs& inputs)>;

struct DashboardStoreOptions {
    // How long the device preference waits for further changes before it is queued for the cloud.
    std::chrono::milliseconds devicePreferenceDelay{50};
};

// The one object through which the face reaches everything: the user's settings and server list, persisted the
// moment they change; the monitoring coordinator, owned, configured from those settings and relayed; and the few
// operations that the views call. Lives on the GUI thread. changed() follows every change of the store's own values
// and, coalesced, every change that the coordinator publishes.
//
// Every setter runs its setting's change rule, also when the value does not change. Work that blocks (the
// login item, a connection test, the device preference's database write) runs on the store's own worker threads;
// its outcome comes back through the executor and lands only while the store exists.
class DashboardStore final : public QObject {
    Q_OBJECT

public:
    using Options = DashboardStoreOptions;

    // `persistence` none opens the database at its default location. `executor` runs work on this object's thread
    // and outlives the store; so does `clock`.
    DashboardStore(std::shared_ptr<SettingsDomain> defaults, std::shared_ptr<TelemetrySource> telemetrySource,
                   std::shared_ptr<SnapshotRepository> persistence, const MonitoringCoordinatorFactory& makeCoordinator,
                   std::shared_ptr<LoginItemManaging> loginItemManager, Executor& executor,
                   const Clock& clock = SystemClock::shared(), Options options = {});
    ~DashboardStore() override;

    // Starts the coordinator's polling with the list, the unclamped interval and the notification switch.
    void startMonitoring();

    MonitoringCoordinating& monitoring() { return *m_monitoring; }
    const MonitoringCoordinating& monitoring() const { return *m_monitoring; }
    const std::string& collectorID() const { return m_collectorID; }
    const std::string& devicePreferenceID() const { return m_devicePreferenceID; }

    // Settings.
    const std::vector<ServerConfiguration>& servers() const { return m_servers; }
    void setServers(std::vector<ServerConfiguration> servers);
    const std::optional<UUID>& selectedServerID() const { return m_selectedServerID; }
    void setSelectedServerID(std::optional<UUID> id);
    DashboardLayoutMode layoutMode() const { return m_layoutMode; }
    void setLayoutMode(DashboardLayoutMode mode);
    AppAppearance appearance() const { return m_appearance; }
    void setAppearance(AppAppearance appearance);
    bool isAlwaysOnTop() const { return m_isAlwaysOnTop; }
    void setIsAlwaysOnTop(bool value);
    bool automaticLayoutFromWindowSize() const { return m_automaticLayoutFromWindowSize; }
    void setAutomaticLayoutFromWindowSize(bool value);
    HistoryRange historyRange() const { return m_historyRange; }
    void setHistoryRange(HistoryRange range);
    ProcessDisplayMode processDisplayMode() const { return m_processDisplayMode; }
    void setProcessDisplayMode(ProcessDisplayMode mode);
    MiniMetricKind miniPrimaryMetric() const { return m_miniPrimaryMetric; }
    void setMiniPrimaryMetric(MiniMetricKind kind);
    MiniMetricKind miniSecondaryMetric() const { return m_miniSecondaryMetric; }
    void setMiniSecondaryMetric(MiniMetricKind kind);
    // A factor; loading clamps it to 0.65 to 1.2, assigning does not.
    double gpuCardScale() const { return m_gpuCardScale; }
    void setGPUCardScale(double scale);
    // Seconds, stored as given; the coordinator gets it clamped to 1 to 60.
    double pollInterval() const { return m_pollInterval; }
    void setPollInterval(double seconds);
    bool notificationsEnabled() const { return m_notificationsEnabled; }
    void setNotificationsEnabled(bool enabled);
    bool preventSleepWhileActive() const { return m_preventSleepWhileActive; }
    void setPreventSleepWhileActive(bool enabled);
    // What the system last said of the login item (the stored value until the launch-time status is known).
    bool launchAtLogin() const { return m_launchAtLogin; }
    const std::optional<std::string>& loginItemErrorMessage() const { return m_loginItemErrorMessage; }
    const std::unordered_map<UUID, ConnectionTestState>& connectionTests() const { return m_connectionTests; }
    const StoredWindowFrames& windowFrames() const { return m_windowFrames; }
    // Writes and announces frames that differ from the ones held; the same ones change nothing.
    void setWindowFrames(StoredWindowFrames frames);

    // Derived values.
    std::string hubStatusLabel() const;
    std::optional<ServerConfiguration> selectedServer() const;
    bool hasActiveWork() const;
    std::optional<Date> latestSnapshotDate() const;

    // Registers or unregisters the login item, then reads its status again whatever happened.
    void setLaunchAtLogin(bool enabled);

    // Forwarded to the coordinator; outcomes show in its published state.
    void syncCloudNow();
    void unpairMobile();
    void sendTestIPhoneAlert();
    void saveExperimentAlertRule(const ExperimentAlertRule& rule);
    void deleteExperimentAlertRule(const std::string& id);
    void deleteAllStoredData();

    // Server list edits; each publishes, persists and hands the list to the coordinator.
    void addServer();
    // Positions that are not in the list are ignored.
    void removeServers(const std::set<std::size_t>& positions);
    void removeServer(const UUID& id);
    // Moves the dragged server to the target server's position.
    void moveServer(const UUID& dragged, const UUID& target);
    void resetServers();

    std::optional<StoredWindowFrame> windowFrame(DashboardLayoutMode mode) const;
    void makeLayoutSmaller();
    void makeLayoutLarger();

    // Collects once from the server with the telemetry source, off this thread, and words the outcome in its
    // connectionTests entry. An id that is not listed does nothing.
    void testConnection(const UUID& serverID);

signals:
    void changed();

private:
    void configureCoordinator();
    void readLoginItemStatus();
    void applyLoginItemOutcome(bool wanted, LoginItemStatus status, std::optional<std::string> error);
    void serversDidChange(); // persist, hand on, announce
    void syncDevicePreference();
    void queuePendingDevicePreference();
    void relayMonitoringChange();
    void announce() { emit changed(); }

    // Runs `work` on a worker thread and hands its result to `deliver` on this object's thread, if it still exists.
    template <typename Work, typename Deliver> void runInBackground(QThreadPool& pool, Work work, Deliver deliver);

    std::shared_ptr<SettingsDomain> m_defaults;
    std::shared_ptr<TelemetrySource> m_collector;
    std::shared_ptr<SnapshotRepository> m_preferencePersistence;
    std::shared_ptr<LoginItemManaging> m_loginItemManager;
    Executor& m_executor;
    const Clock& m_clock;
    Options m_options;
    std::string m_collectorID;
    std::string m_devicePreferenceID;
    std::unique_ptr<MonitoringCoordinating> m_monitoring;

    std::vector<ServerConfiguration> m_servers;
    std::optional<UUID> m_selectedServerID;
    DashboardLayoutMode m_layoutMode = DashboardLayoutMode::detailed;
    AppAppearance m_appearance = AppAppearance::system;
    bool m_isAlwaysOnTop = false;
    bool m_automaticLayoutFromWindowSize = true;
    HistoryRange m_historyRange = HistoryRange::recent;
    ProcessDisplayMode m_processDisplayMode = ProcessDisplayMode::grouped;
    MiniMetricKind m_miniPrimaryMetric = MiniMetricKind::utilization;
    MiniMetricKind m_miniSecondaryMetric = MiniMetricKind::memory;
    double m_gpuCardScale = 1.0;
    double m_pollInterval = 3.0;
    bool m_notificationsEnabled = false;
    bool m_preventSleepWhileActive = false;
    bool m_launchAtLogin = false;
    std::optional<std::string> m_loginItemErrorMessage;
    std::unordered_map<UUID, ConnectionTestState> m_connectionTests;
    StoredWindowFrames m_windowFrames;

    QTimer m_devicePreferenceTimer;
    std::optional<CloudDevicePreference> m_pendingDevicePreference;
    bool m_monitoringChangePending = false;
    // Asked to stop when the store goes: a running connection test ends its ssh child.
    std::stop_source m_stopWork;

    // Declared last so that they are destroyed first: their destructors wait for running work, which holds
    // references to the members above.
    // One thread, in order: the login item's calls and the device preference's writes, so that a later outcome
    // never lands before an earlier one.
    QThreadPool m_serialWork;
    QThreadPool m_workers; // connection tests, side by side
};

} // namespace halvorin
