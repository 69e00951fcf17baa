/*
 * Owns the published MonitoringState and every background activity that changes it: one thread per
 * enabled server, the environment monitor, the cloud sync coordinator and several serial command
 * queues. All changes happen under m_mutex through a copy-on-write draft, and finish() swaps the
 * draft in and then posts one change announcement through the executor. Callbacks that can outlive
 * the coordinator hold the shared Lifeline instead of `this`, and the destructor nulls its owner
 * first. Worker threads are created outside the lock by startWorkers, using the ids that
 * reconcileWorkersLocked returns.
 */
#include "monitoring/MonitoringCoordinator.h"

#include "alerts/AlertNotifier.h"
#include "alerts/SystemNotificationEventSink.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <unordered_set>
#include <utility>

namespace halvorin {

// Shared between the coordinator and its callbacks. Its mutex guards owner and changeHandler, so a
// callback that holds it either runs completely before the destructor clears owner or finds owner
// null.
struct MonitoringCoordinator::Lifeline {
    std::mutex mutex;
    MonitoringCoordinator* owner = nullptr;
    std::function<void()> changeHandler;
    // An announcement waits on the executor; later changes ride on it, since the handler reads the latest state.
    // Apart from the mutex, which the sync relay holds while it publishes.
    std::atomic<bool> announcing = false;
};

namespace {

// Yields null when the object lacks the interface, which leaves that optional feature unused.
template <typename Interface, typename Object> Interface* capability(const std::shared_ptr<Object>& object) {
    return dynamic_cast<Interface*>(object.get());
}

// Used in the constructor's initialiser list, so a missing part throws invalid_argument naming it
// before anything is started.
template <typename Pointer> Pointer required(Pointer pointer, const char* what) {
    if (!pointer) {
        throw std::invalid_argument(std::string("MonitoringCoordinator needs ") + what);
    }
    return pointer;
}

// The engine exists only when the persistence also stores alert rules. The aliasing shared_ptr
// points at the rule interface while sharing ownership with the persistence.
std::unique_ptr<ExperimentAlertEngine> makeExperimentAlertEngine(const std::shared_ptr<SnapshotRepository>& persistence,
                                                                 const std::shared_ptr<NotificationEventSink>& sink) {
    auto* rules = dynamic_cast<AlertRulePersistence*>(persistence.get());
    if (rules == nullptr) {
        return nullptr;
    }
    return std::make_unique<ExperimentAlertEngine>(std::shared_ptr<AlertRulePersistence>(persistence, rules), sink);
}

} // namespace

// The local sink starts disabled and is opened only through updateNotificationsEnabled. The
// default notifier is built over that same sink.
MonitoringCoordinator::MonitoringCoordinator(MonitoringCoordinatorParts parts, MonitoringCoordinatorOptions options)
    : m_mallocArenaCap()
    , m_clock(*required(options.clock, "a clock"))
    , m_executor(required(std::move(parts.executor), "an executor"))
    , m_source(required(std::move(parts.source), "a telemetry source"))
    , m_persistence(required(std::move(parts.persistence), "a persistence"))
    , m_experimentSource(capability<ExperimentEventSource>(m_source))
    , m_experimentPersistence(capability<ExperimentPersistence>(m_persistence))
    , m_alertRulePersistence(capability<AlertRulePersistence>(m_persistence))
    , m_ruleMigrationPersistence(capability<AlertRuleMigrationPersistence>(m_persistence))
    , m_dataDeletionPersistence(capability<DataDeletionPersistence>(m_persistence))
    , m_localNotificationSink(std::make_shared<ConditionalNotificationEventSink>(
          false,
          std::make_shared<SystemNotificationEventSink>(required(parts.notificationCenter, "a notification center"))))
    , m_experimentAlertEngine(makeExperimentAlertEngine(m_persistence, m_localNotificationSink))
    , m_notifier(parts.notifier ? std::move(parts.notifier)
                                : std::make_shared<AlertNotifier>(m_persistence, m_localNotificationSink, m_clock,
                                                                  parts.notificationCenter))
    , m_historyArchiveStore(required(std::move(parts.historyArchiveStore), "a history archive store"))
    , m_environmentMonitor(required(std::move(parts.environmentMonitor), "an environment monitor"))
    , m_sleepActivityController(required(std::move(parts.sleepActivityController), "a sleep controller"))
    , m_syncTransport(required(std::move(parts.syncTransport), "a sync transport"))
    , m_collectorID(std::move(parts.collectorID))
    , m_workerSleep(std::move(options.workerSleep))
    , m_hostName(std::move(options.hostName))
    , m_lifeline(std::make_shared<Lifeline>())
    , m_state(std::make_shared<const MonitoringState>()) {
    m_lifeline->owner = this;
    CloudSyncOptions syncOptions = std::move(options.sync);
    // The callback captures the lifeline, not `this`, so a sync change after destruction does
    // nothing. Holding the lifeline mutex during the relay makes the destructor wait for a relay
    // already running.
    syncOptions.changed = [lifeline = m_lifeline] {
        std::lock_guard lock(lifeline->mutex);
        if (lifeline->owner != nullptr) {
            lifeline->owner->relaySyncStatus();
        }
    };
    m_cloudSyncCoordinator =
        std::make_unique<CloudSyncCoordinator>(*m_persistence, *m_syncTransport, m_clock, std::move(syncOptions));
    // Replaces the empty state from the initialiser list, so the first published state already
    // carries the sync status.
    const CloudSyncStatus status = m_cloudSyncCoordinator->status();
    auto initial = std::make_shared<MonitoringState>();
    initial->cloudSyncState = status.state;
    initial->lastCloudSyncAt = status.lastSuccessfulSyncAt;
    initial->cloudPendingItemCount = status.pendingItemCount;
    m_state = std::move(initial);
}

MonitoringCoordinator::~MonitoringCoordinator() {
    // No relay or change announcement reaches the coordinator from here on.
    {
        std::lock_guard lock(m_lifeline->mutex);
        m_lifeline->owner = nullptr;
        m_lifeline->changeHandler = nullptr;
    }
    // Workers are collected under the lock but destroyed outside it, because destroying a jthread
    // joins it and a polling worker may need m_mutex to finish.
    std::vector<Worker> workers;
    {
        std::lock_guard lock(m_mutex);
        m_isClosing = true;
        for (auto& [id, poll] : m_inFlight) {
            poll.stop.request_stop();
        }
        for (auto& [id, worker] : m_workers) {
            worker.thread.request_stop();
            workers.push_back(std::move(worker));
        }
        m_workers.clear();
        std::ranges::move(m_retiredWorkers, std::back_inserter(workers));
        m_retiredWorkers.clear();
    }
    // Wakes any thread waiting on a poll's end so it can see the stop requests.
    m_pollEnded.notify_all();
    // Each jthread's destructor requests a stop and joins, so every worker has returned before the
    // queues close.
    workers.clear();
    // The command queue may be starting the monitor or the sync loop; both are ended after it.
    m_commandQueue.close();
    m_refreshQueue.close();
    m_serverListQueue.close();
    m_notificationQueue.close();
    m_alertQueue.close();
    m_environmentMonitor.reset();
    m_cloudSyncCoordinator.reset();
}

// Only the pointer is read under the lock. The state it points at is never changed once published,
// so callers read it without locking.
std::shared_ptr<const MonitoringState> MonitoringCoordinator::state() const {
    std::lock_guard lock(m_mutex);
    return m_state;
}

void MonitoringCoordinator::setChangeHandler(std::function<void()> handler) {
    std::lock_guard lock(m_lifeline->mutex);
    m_lifeline->changeHandler = std::move(handler);
}

// Caller holds m_mutex. The first change in a locked section copies the published state, and later
// changes in the same section edit that copy. m_state stays untouched until finish().
MonitoringState& MonitoringCoordinator::draft() {
    if (!m_draft) {
        m_draft = std::make_shared<MonitoringState>(*m_state);
    }
    return *m_draft;
}

// Publishes only when something drafted a change. The lock is released before announce() so
// posting to the executor never runs under m_mutex.
void MonitoringCoordinator::finish(std::unique_lock<std::mutex>& lock) {
    const bool changed = m_draft != nullptr;
    if (changed) {
        m_state = std::move(m_draft);
        m_draft.reset();
    }
    lock.unlock();
    if (changed) {
        announce();
    }
}

// Coalesces announcements. If three finish() calls happen before the executor runs, one handler
// call is made and it reads the latest state. The flag is cleared before the handler is fetched,
// so a change after that point posts again.
void MonitoringCoordinator::announce() {
    if (m_lifeline->announcing.exchange(true)) {
        return;
    }
    m_executor->post([lifeline = m_lifeline] {
        lifeline->announcing.store(false);
        std::function<void()> handler;
        {
            std::lock_guard lock(lifeline->mutex);
            handler = lifeline->changeHandler;
        }
        if (handler) {
            handler();
        }
    });
}

// Reads the draft first, so runtimes put earlier in the same locked section are seen.
std::shared_ptr<const ServerRuntime> MonitoringCoordinator::runtimeLocked(const UUID& id) const {
    const auto& runtimes = m_draft ? m_draft->runtimes : m_state->runtimes;
    const auto found = runtimes.find(id);
    return found == runtimes.end() ? nullptr : found->second;
}

// Keeps m_serversWithWork in step with the runtimes, so the active-work test needs no scan of
// every snapshot. A null runtime counts as no work.
void MonitoringCoordinator::putRuntimeLocked(const UUID& id, std::shared_ptr<const ServerRuntime> runtime) {
    if (runtime && MonitoringActivityPolicy::snapshotHasWork(*runtime)) {
        m_serversWithWork.insert(id);
    } else {
        m_serversWithWork.erase(id);
    }
    draft().runtimes.insert_or_assign(id, std::move(runtime));
}

bool MonitoringCoordinator::hasAnyActiveWorkLocked() const {
    // Runs are read from the published state, not from the draft.
    return !m_serversWithWork.empty() || MonitoringActivityPolicy::anyRunIsRunning(m_state->experimentRuns);
}

void MonitoringCoordinator::relaySyncStatus() {
    // The status is read before m_mutex is taken. A draft is made only when a field differs, so an
    // unchanged status publishes nothing.
    const CloudSyncStatus status = m_cloudSyncCoordinator->status();
    std::unique_lock lock(m_mutex);
    if (m_state->cloudSyncState != status.state || m_state->lastCloudSyncAt != status.lastSuccessfulSyncAt ||
        m_state->cloudPendingItemCount != status.pendingItemCount) {
        MonitoringState& next = draft();
        next.cloudSyncState = status.state;
        next.lastCloudSyncAt = status.lastSuccessfulSyncAt;
        next.cloudPendingItemCount = status.pendingItemCount;
    }
    finish(lock);
}

void MonitoringCoordinator::start(const std::vector<ServerConfiguration>& servers, double pollInterval,
                                  bool notificationsEnabled) {
    // Every call adopts the list, interval and switch. Only the first posts runStart, so start
    // returns without loading persistence on the caller's thread.
    updateServers(servers);
    setPollInterval(pollInterval);
    updateNotificationsEnabled(notificationsEnabled);
    {
        std::lock_guard lock(m_mutex);
        if (m_isStarted) {
            return;
        }
        m_isStarted = true;
    }
    m_commandQueue.post([this] { runStart(); });
}

void MonitoringCoordinator::runStart() {
    // Persisted state is loaded before reconciling, so the workers start against it.
    loadPersistenceIfNeeded();
    std::vector<UUID> starting;
    {
        std::unique_lock lock(m_mutex);
        starting = reconcileWorkersLocked();
        finish(lock);
    }
    startWorkers(starting);
    // Resume events arrive on the monitor's thread and are handed to the refresh queue. After the
    // coordinator is destroyed, the null owner drops them.
    m_environmentMonitor->start([lifeline = m_lifeline] {
        std::lock_guard lock(lifeline->mutex);
        if (lifeline->owner != nullptr) {
            MonitoringCoordinator* owner = lifeline->owner;
            owner->m_refreshQueue.post([owner] { owner->handleEnvironmentResume(); });
        }
    });
    m_cloudSyncCoordinator->start(m_collectorID);
}

void MonitoringCoordinator::updateServers(const std::vector<ServerConfiguration>& servers) {
    std::vector<UUID> starting;
    {
        std::unique_lock lock(m_mutex);
        // The map is rebuilt from the list, so a later duplicate id replaces an earlier one.
        m_servers.clear();
        for (const ServerConfiguration& server : servers) {
            m_servers.insert_or_assign(server.id, server);
        }
        const bool dropsRuntime =
            std::ranges::any_of(m_state->runtimes, [&](const auto& entry) { return !m_servers.contains(entry.first); });
        // The draft is made only when a runtime actually leaves, so an unchanged list publishes
        // nothing through this branch.
        if (dropsRuntime) {
            draft().runtimes.eraseIf([&](const auto& entry) { return !m_servers.contains(entry.first); });
            std::erase_if(m_serversWithWork, [&](const UUID& id) { return !m_servers.contains(id); });
        }
        std::erase_if(m_consecutiveFailures, [&](const auto& entry) { return !m_servers.contains(entry.first); });
        // Saving the list removes the stored data of a server that left, its cursor included.
        std::erase_if(m_knownCursors, [&](const auto& entry) { return !m_servers.contains(entry.first); });
        for (const ServerConfiguration& server : servers) {
            // Existing servers keep their runtime, and only new ones get an empty one.
            if (!runtimeLocked(server.id)) {
                putRuntimeLocked(server.id, std::make_shared<const ServerRuntime>());
            }
        }
        if (m_isStarted) {
            starting = reconcileWorkersLocked();
        }
        finish(lock);
    }
    startWorkers(starting);
    // The list is captured by value because the caller's vector may be gone when the queue runs.
    m_serverListQueue.post([this, servers] {
        try {
            m_persistence->saveServers(servers);
        } catch (...) {
            // The next change of the list saves it again.
        }
        if (m_ruleMigrationPersistence == nullptr) {
            return;
        }
        try {
            m_ruleMigrationPersistence->seedInfrastructureAlertRules(servers);
        } catch (...) {
            // Seeding is tried again with the next list; the rules are reloaded either way.
        }
        reloadExperimentAlertRules();
    });
}

// Retires workers of servers that are gone or disabled, stops every in-flight poll of those
// servers and returns the enabled ids still lacking a worker. An id can enter `leaving` twice, and
// stopping its poll again changes nothing.
std::vector<UUID> MonitoringCoordinator::reconcileWorkersLocked() {
    pruneRetiredLocked();
    std::unordered_set<UUID> enabled;
    for (const auto& [id, server] : m_servers) {
        if (server.isEnabled) {
            enabled.insert(id);
        }
    }
    std::vector<UUID> leaving;
    for (const auto& [id, worker] : m_workers) {
        if (!enabled.contains(id)) {
            leaving.push_back(id);
        }
    }
    for (const UUID& id : leaving) {
        retireWorkerLocked(id);
    }
    // Every poll of a server that left, whether its worker's or a refresh of all servers, is stopped.
    for (const auto& [id, poll] : m_inFlight) {
        if (!enabled.contains(id)) {
            leaving.push_back(id);
        }
    }
    for (const UUID& id : leaving) {
        stopPollLocked(id);
    }
    std::vector<UUID> starting;
    for (const UUID& id : enabled) {
        if (!m_workers.contains(id)) {
            starting.push_back(id);
        }
    }
    return starting;
}

// Creating a worker's thread takes a while when a whole fleet starts, with the first workers already polling: the
// threads are created outside the lock, so that the polls that end meanwhile can apply their results. A worker
// begins once it is in place; one whose server was disabled, removed or given a worker meanwhile never begins.
void MonitoringCoordinator::startWorkers(const std::vector<UUID>& ids) {
    // Checked twice: first to avoid creating a needless thread, then again after creation because
    // the list may have changed meanwhile.
    const auto needsWorkerLocked = [this](const UUID& id) {
        const auto found = m_servers.find(id);
        return !m_isClosing && found != m_servers.end() && found->second.isEnabled && !m_workers.contains(id);
    };
    for (const UUID& id : ids) {
        {
            const std::lock_guard lock(m_mutex);
            if (!needsWorkerLocked(id)) {
                continue;
            }
        }
        Worker worker = makeWorker(id);
        {
            const std::lock_guard lock(m_mutex);
            if (needsWorkerLocked(id)) {
                // The alarm is released under the lock, together with the insertion.
                worker.alarm->begin();
                m_workers.insert_or_assign(id, std::move(worker));
                continue;
            }
        }
        // Out of place: its thread ends at once, without having polled.
        worker.thread.request_stop();
    }
}

MonitoringCoordinator::Worker MonitoringCoordinator::makeWorker(const UUID& id) {
    Worker worker;
    worker.finished = std::make_shared<std::atomic<bool>>(false);
    worker.alarm = std::make_shared<WorkerAlarm>();
    // The thread captures the shared flag and alarm, so they stay valid after the Worker is moved.
    // `finished` is set on every exit, including when the worker never began.
    worker.thread = std::jthread([this, id, finished = worker.finished, alarm = worker.alarm](std::stop_token stop) {
        if (alarm->awaitBeginning(stop)) {
            runWorker(id, *alarm, stop);
        }
        finished->store(true);
    });
    return worker;
}

// The worker's own poll is stopped through its token; it clears its in-flight mark itself when it ends.
void MonitoringCoordinator::retireWorkerLocked(const UUID& id) {
    const auto found = m_workers.find(id);
    if (found == m_workers.end()) {
        return;
    }
    found->second.thread.request_stop();
    // A retired thread is not joined here, under the lock. pruneRetiredLocked joins it once it has
    // finished.
    m_retiredWorkers.push_back(std::move(found->second));
    m_workers.erase(found);
}

// The server stops showing a poll in flight at once. The stopped poll keeps its in-flight entry until it returns,
// so no new poll of the server starts before; that is also why its late clean-up can only clear its own mark.
void MonitoringCoordinator::stopPollLocked(const UUID& id) {
    if (const auto found = m_inFlight.find(id); found != m_inFlight.end()) {
        found->second.stop.request_stop();
    }
    if (m_state->refreshingServerIDs.contains(id) || (m_draft && m_draft->refreshingServerIDs.contains(id))) {
        draft().refreshingServerIDs.erase(id);
    }
}

void MonitoringCoordinator::pruneRetiredLocked() {
    std::erase_if(m_retiredWorkers, [](Worker& worker) {
        // Only threads that have already returned are joined, so join does not block while the
        // lock is held.
        if (!worker.finished->load()) {
            return false;
        }
        worker.thread.join();
        return true;
    });
}

double MonitoringCoordinator::pollInterval() const {
    std::lock_guard lock(m_mutex);
    return m_pollInterval;
}

void MonitoringCoordinator::setPollInterval(double seconds) {
    std::lock_guard lock(m_mutex);
    // Workers pick up the new value when they next compute their delay.
    m_pollInterval = MonitoringActivityPolicy::clampedPollInterval(seconds);
}

void MonitoringCoordinator::updateNotificationsEnabled(bool enabled) {
    {
        std::lock_guard lock(m_mutex);
        m_notificationsEnabled = enabled;
    }
    // The sink change and the permission request run on the notification queue, so the caller is
    // not blocked by them.
    m_notificationQueue.post([this, enabled] {
        m_localNotificationSink->setEnabled(enabled);
        if (enabled) {
            m_notifier->requestAuthorization();
        }
    });
}

void MonitoringCoordinator::setPreventSleepWhileActive(bool enabled) {
    {
        std::lock_guard lock(m_mutex);
        m_preventSleepWhileActive = enabled;
    }
    updateSleep();
}

bool MonitoringCoordinator::preventSleepWhileActive() const {
    std::lock_guard lock(m_mutex);
    return m_preventSleepWhileActive;
}

bool MonitoringCoordinator::dashboardVisible() const {
    std::lock_guard lock(m_mutex);
    return m_dashboardVisible;
}

void MonitoringCoordinator::setDashboardVisible(bool visible) {
    std::lock_guard lock(m_mutex);
    m_dashboardVisible = visible;
}

bool MonitoringCoordinator::hasActiveWork() const {
    std::lock_guard lock(m_mutex);
    return hasAnyActiveWorkLocked();
}

double MonitoringCoordinator::nextDelay(const UUID& serverID) const {
    std::lock_guard lock(m_mutex);
    const auto failures = m_consecutiveFailures.find(serverID);
    // Trace: a server with 2 failures gets 20 s whatever else holds. One without failures, with
    // the dashboard hidden and with work, gets at least 10 s.
    const bool active = MonitoringActivityPolicy::hasActiveWork(serverID, m_state->runtimes, m_state->experimentRuns);
    return MonitoringActivityPolicy::nextDelay(failures == m_consecutiveFailures.end() ? 0 : failures->second,
                                               m_pollInterval, m_dashboardVisible, active);
}

void MonitoringCoordinator::updateSleep() {
    // Serialises whole updates, so two calls cannot apply their controller updates in the opposite
    // order. The controller is called outside m_mutex.
    std::lock_guard sleepLock(m_sleepMutex);
    bool enabled = false;
    bool active = false;
    {
        std::lock_guard lock(m_mutex);
        enabled = m_preventSleepWhileActive;
        active = hasAnyActiveWorkLocked();
    }
    m_sleepActivityController->update(enabled, active);
    const bool holding = m_sleepActivityController->isPreventingSleep();
    std::unique_lock lock(m_mutex);
    // Publishes only when the controller's holding state differs from the published one.
    if (m_state->isPreventingSleep != holding) {
        draft().isPreventingSleep = holding;
    }
    finish(lock);
}

} // namespace halvorin
