/*
 * Builds the store and implements its settings setters. The constructor reuses or creates the
 * collector ID, builds the coordinator from the shared collector and database, loads the servers
 * and settings, and pushes them into the coordinator. It then starts the login item read and the
 * first device preference. Each setter assigns its member, writes the settings domain when the
 * value is persisted, forwards to the coordinator when it has a counterpart, and emits changed().
 * Coordinator changes are coalesced into one changed() per event-loop pass.
 */
#include "DashboardStore.h"

#include "DashboardStoreBackground.h"
#include "StoredSettings.h"
#include "storage/TelemetryDatabase.h"

#include <algorithm>

namespace halvorin {
namespace {

// At or below 1 (or not a number) gives 1, above 60 gives 60.
double clampedPollInterval(double seconds) {
    // Written as a negated comparison because NaN > 1 is false, so NaN lands here rather than
    // passing through to the upper check.
    if (!(seconds > 1)) {
        return 1;
    }
    return seconds > 60 ? 60 : seconds;
}

} // namespace

DashboardStore::DashboardStore(std::shared_ptr<SettingsDomain> defaults,
                               std::shared_ptr<TelemetrySource> telemetrySource,
                               std::shared_ptr<SnapshotRepository> persistence,
                               const MonitoringCoordinatorFactory& makeCoordinator,
                               std::shared_ptr<LoginItemManaging> loginItemManager, Executor& executor,
                               const Clock& clock, Options options)
    : m_defaults(std::move(defaults))
    , m_collector(std::move(telemetrySource))
    , m_preferencePersistence(persistence ? std::move(persistence) : std::make_shared<TelemetryDatabase>())
    , m_loginItemManager(std::move(loginItemManager))
    , m_executor(executor)
    , m_clock(clock)
    , m_options(options) {
    // One thread keeps login item calls and preference writes in submission order; the other pool
    // allows up to 16 connection tests at once.
    m_serialWork.setMaxThreadCount(1);
    m_workers.setMaxThreadCount(16);
    // Single-shot and restarted by every syncDevicePreference, so it fires once,
    // devicePreferenceDelay after the last of a burst of changes.
    m_devicePreferenceTimer.setSingleShot(true);
    connect(&m_devicePreferenceTimer, &QTimer::timeout, this, &DashboardStore::queuePendingDevicePreference);

    // Reuses the stored ID or makes a random one and writes it back, so the same ID survives later
    // launches.
    m_collectorID = m_defaults->stringValue(SettingsKey::collectorID).value_or(UUID::random().uuidString());
    m_defaults->setString(SettingsKey::collectorID, m_collectorID);
    m_devicePreferenceID = "mac-" + m_collectorID;

    m_monitoring =
        makeCoordinator(MonitoringCoordinatorInputs{m_collector, m_preferencePersistence, m_collectorID, m_executor});

    m_servers = loadServerList(*m_defaults);
    migrateServerList(*m_defaults, m_servers);
    const LoadedSettings loaded = loadSettings(*m_defaults);
    m_pollInterval = loaded.pollInterval;
    m_notificationsEnabled = loaded.notificationsEnabled;
    m_preventSleepWhileActive = loaded.preventSleepWhileActive;
    m_launchAtLogin = loaded.launchAtLogin;
    m_layoutMode = loaded.layoutMode;
    m_appearance = loaded.appearance;
    m_isAlwaysOnTop = loaded.isAlwaysOnTop;
    m_automaticLayoutFromWindowSize = loaded.automaticLayoutFromWindowSize;
    m_historyRange = loaded.historyRange;
    m_processDisplayMode = loaded.processDisplayMode;
    m_miniPrimaryMetric = loaded.miniPrimaryMetric;
    m_miniSecondaryMetric = loaded.miniSecondaryMetric;
    m_gpuCardScale = loaded.gpuCardScale;
    m_windowFrames = loaded.windowFrames;
    // Selection defaults to the first server; it is neither read from nor written to the settings
    // domain.
    if (!m_servers.empty()) {
        m_selectedServerID = m_servers.front().id;
    }

    configureCoordinator();
    // Installed only after configureCoordinator, so the initial updates could not reach this
    // handler; the QPointer drops calls once the store is gone.
    m_monitoring->setChangeHandler([store = QPointer<DashboardStore>(this)] {
        if (store) {
            store->relayMonitoringChange();
        }
    });
    // Both start asynchronous work: until the login item status arrives, m_launchAtLogin holds the
    // stored value, and the first device preference is queued after the timer's delay.
    readLoginItemStatus();
    syncDevicePreference();
}

DashboardStore::~DashboardStore() {
    // Cleared first so the coordinator cannot call into a half-destroyed store; then running
    // connection tests are asked to stop and both pools are drained before any member is
    // destroyed.
    m_monitoring->setChangeHandler({});
    m_stopWork.request_stop();
    m_workers.waitForDone();
    m_serialWork.waitForDone();
}

void DashboardStore::configureCoordinator() {
    m_monitoring->updateServers(m_servers);
    m_monitoring->setPollInterval(clampedPollInterval(m_pollInterval));
    m_monitoring->updateNotificationsEnabled(m_notificationsEnabled);
    m_monitoring->setPreventSleepWhileActive(m_preventSleepWhileActive);
}

void DashboardStore::startMonitoring() {
    m_monitoring->start(m_servers, m_pollInterval, m_notificationsEnabled);
}

void DashboardStore::relayMonitoringChange() {
    // Coordinator changes come in bursts (one per server and poll); the views need one signal per burst.
    if (m_monitoringChangePending) {
        return;
    }
    m_monitoringChangePending = true;
    // A zero-delay single shot runs after the current event-loop pass; the flag is cleared before
    // announce so a change raised during announce schedules a new signal. E.g. three coordinator
    // changes in one pass produce one changed().
    QTimer::singleShot(0, this, [this] {
        m_monitoringChangePending = false;
        announce();
    });
}

void DashboardStore::serversDidChange() {
    announce();
    persistServerList(*m_defaults, m_servers);
    m_monitoring->updateServers(m_servers);
}

void DashboardStore::setServers(std::vector<ServerConfiguration> servers) {
    m_servers = std::move(servers);
    serversDidChange();
}

void DashboardStore::setSelectedServerID(std::optional<UUID> id) {
    m_selectedServerID = id;
    announce();
}

void DashboardStore::setLayoutMode(DashboardLayoutMode mode) {
    m_layoutMode = mode;
    m_defaults->setString(SettingsKey::layoutMode, rawValue(mode));
    announce();
}

void DashboardStore::setAppearance(AppAppearance appearance) {
    m_appearance = appearance;
    m_defaults->setString(SettingsKey::appearance, rawValue(appearance));
    announce();
    // Appearance is one of the cloud device preference's fields, so a change restarts its
    // debounce.
    syncDevicePreference();
}

void DashboardStore::setIsAlwaysOnTop(bool value) {
    m_isAlwaysOnTop = value;
    m_defaults->setBool(SettingsKey::isAlwaysOnTop, value);
    announce();
}

void DashboardStore::setAutomaticLayoutFromWindowSize(bool value) {
    m_automaticLayoutFromWindowSize = value;
    m_defaults->setBool(SettingsKey::automaticLayoutFromWindowSize, value);
    announce();
}

void DashboardStore::setHistoryRange(HistoryRange range) {
    m_historyRange = range;
    m_defaults->setString(SettingsKey::historyRange, rawValue(range));
    announce();
}

void DashboardStore::setProcessDisplayMode(ProcessDisplayMode mode) {
    m_processDisplayMode = mode;
    m_defaults->setString(SettingsKey::processDisplayMode, rawValue(mode));
    announce();
}

// Keeps the two mini metrics different by swapping. E.g. primary utilization, secondary memory:
// setting primary to memory makes secondary utilization, whose own check then finds no clash and
// stops; changed() is emitted twice.
void DashboardStore::setMiniPrimaryMetric(MiniMetricKind kind) {
    const MiniMetricKind old = m_miniPrimaryMetric;
    m_miniPrimaryMetric = kind;
    m_defaults->setString(SettingsKey::miniPrimaryMetric, rawValue(kind));
    announce();
    if (kind == m_miniSecondaryMetric) {
        setMiniSecondaryMetric(old);
    }
}

void DashboardStore::setMiniSecondaryMetric(MiniMetricKind kind) {
    const MiniMetricKind old = m_miniSecondaryMetric;
    m_miniSecondaryMetric = kind;
    m_defaults->setString(SettingsKey::miniSecondaryMetric, rawValue(kind));
    announce();
    if (kind == m_miniPrimaryMetric) {
        setMiniPrimaryMetric(old);
    }
}

void DashboardStore::setGPUCardScale(double scale) {
    m_gpuCardScale = scale;
    m_defaults->setDouble(SettingsKey::gpuCardScale, scale);
    announce();
}

void DashboardStore::setPollInterval(double seconds) {
    // Stored and persisted as given; only the coordinator's copy is clamped, so 0.2 stays 0.2 here
    // while the coordinator polls every 1 second.
    m_pollInterval = seconds;
    m_defaults->setDouble(SettingsKey::pollInterval, seconds);
    m_monitoring->setPollInterval(clampedPollInterval(seconds));
    announce();
}

void DashboardStore::setNotificationsEnabled(bool enabled) {
    m_notificationsEnabled = enabled;
    m_defaults->setBool(SettingsKey::notificationsEnabled, enabled);
    m_monitoring->updateNotificationsEnabled(enabled);
    announce();
    // Notifications are a device preference field too, so the cloud copy is queued again.
    syncDevicePreference();
}

void DashboardStore::setPreventSleepWhileActive(bool enabled) {
    m_preventSleepWhileActive = enabled;
    m_defaults->setBool(SettingsKey::preventSleepWhileActive, enabled);
    m_monitoring->setPreventSleepWhileActive(enabled);
    announce();
}

void DashboardStore::setWindowFrames(StoredWindowFrames frames) {
    if (frames == m_windowFrames) {
        return; // nothing to write or to announce
    }
    m_windowFrames = std::move(frames);
    persistWindowFrames(*m_defaults, m_windowFrames);
    announce();
}

} // namespace halvorin
