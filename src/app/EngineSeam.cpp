/*
 * Builds the concrete engine services behind the interfaces the store depends on.
 * makeMonitoringCoordinator fills a MonitoringCoordinatorParts with the caller's source,
 * persistence, collector ID and executor, adds newly made notification, archive, environment,
 * sleep and sync services, and hands parts and options to a new MonitoringCoordinator.
 */
#include "EngineSeam.h"

#include "BundleInfo.h"
#include "alerts/FreedesktopNotificationCenter.h"
#include "monitoring/HistoryArchiveStore.h"
#include "monitoring/HubEnvironmentMonitor.h"
#include "monitoring/MonitoringCoordinator.h"
#include "monitoring/SleepActivityController.h"
#include "monitoring/SystemLoginItemManager.h"
#include "platform/HttpClient.h"
#include "sync/FirebaseHubConfiguration.h"
#include "sync/FirebaseKeychainCredentialStore.h"
#include "sync/FirebaseRESTSyncTransport.h"

namespace halvorin {
namespace {

// The store's executor outlives the coordinator it owns; the coordinator wants shared ownership of its executor.
class BorrowedExecutor final : public Executor {
public:
    explicit BorrowedExecutor(Executor& executor)
        : m_executor(executor) {}
    void post(std::function<void()> work) override { m_executor.post(std::move(work)); }

private:
    Executor& m_executor;
};

// Each call builds its own credential store and HTTP client, so transports from separate calls
// share neither.
std::shared_ptr<SyncTransport> makeFirebaseTransport(const SettingLookup& bundle) {
    return std::make_shared<FirebaseRESTSyncTransport>(currentFirebaseHubConfiguration(bundle),
                                                       std::make_shared<FirebaseKeychainCredentialStore>(),
                                                       std::make_shared<HttpClient>());
}

} // namespace

std::unique_ptr<MonitoringCoordinating> makeMonitoringCoordinator(const MonitoringCoordinatorInputs& inputs) {
    // The bundle lookup is read once so the transport's configuration and the sync options see the
    // same settings.
    const SettingLookup bundle = BundleInfo::main().lookup();
    MonitoringCoordinatorParts parts;
    parts.source = inputs.source;
    parts.persistence = inputs.persistence;
    parts.notificationCenter = std::make_shared<FreedesktopNotificationCenter>();
    // The archive, environment and sleep services are owned by the coordinator alone; the
    // notification centre and transport are shared pointers.
    parts.historyArchiveStore = std::make_unique<HistoryArchiveStore>();
    parts.environmentMonitor = std::make_unique<HubEnvironmentMonitor>();
    parts.sleepActivityController = std::make_unique<SleepActivityController>();
    parts.syncTransport = makeFirebaseTransport(bundle);
    parts.collectorID = inputs.collectorID;
    // The wrapper lets the coordinator hold a shared_ptr without owning or deleting the caller's
    // executor, which it only references.
    parts.executor = std::make_shared<BorrowedExecutor>(inputs.executor);
    MonitoringCoordinatorOptions options;
    options.sync.bundle = bundle;
    return std::make_unique<MonitoringCoordinator>(std::move(parts), std::move(options));
}

std::shared_ptr<LoginItemManaging> makeLoginItemManager() {
    return std::make_shared<SystemLoginItemManager>();
}

} // namespace halvorin
