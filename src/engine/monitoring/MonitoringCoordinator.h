#pragma once

#include "alerts/AlertNotifying.h"
#include "alerts/ExperimentAlertEngine.h"
#include "alerts/NotificationCenter.h"
#include "alerts/NotificationEventSink.h"
#include "core/SSHSnapshotCollector.h"
#include "monitoring/HistoryArchiveStore.h"
#include "monitoring/HubEnvironmentMonitor.h"
#include "monitoring/MonitoringActivityPolicy.h"
#include "monitoring/MonitoringCoordinating.h"
#include "monitoring/SerialQueue.h"
#include "monitoring/SleepActivityController.h"
#include "platform/Clock.h"
#include "platform/Executor.h"
#include "platform/MallocArenas.h"
#include "storage/StorageInterfaces.h"
#include "sync/CloudSyncCoordinator.h"
#include "sync/SyncTransport.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace halvorin {

// What the coordinator is built from. The composition passes the SSH collector as source, the one database as
// persistence, the desktop notification center, and the sync back end's transport; tests pass fakes.
struct MonitoringCoordinatorParts {
    std::shared_ptr<TelemetrySource> source;
    std::shared_ptr<SnapshotRepository> persistence;
    // None: an AlertNotifier over the persistence and the coordinator's notification sinks.
    std::shared_ptr<AlertNotifying> notifier;
    std::shared_ptr<NotificationCenter> notificationCenter;
    std::unique_ptr<HistoryArchiveStore> historyArchiveStore;
    std::unique_ptr<HubEnvironmentMonitor> environmentMonitor;
    std::unique_ptr<SleepActivityController> sleepActivityController;
    // The back end that the coordinator's sync engine drains the outbox into.
    std::shared_ptr<SyncTransport> syncTransport;
    std::string collectorID;
    // Where change notifications run: the user-interface thread.
    std::shared_ptr<Executor> executor;
};

struct MonitoringCoordinatorOptions {
    // Must outlive the coordinator.
    const Clock* clock = &SystemClock::shared();
    // The sync loop's pauses and bundle lookup; its change callback is the coordinator's own.
    CloudSyncOptions sync;
    // A worker's wait between polls: returns false when `stop` ended it early. None: one timed wait until the
    // deadline on the clock's monotonic time, which a stop or a refresh of all servers cuts short.
    std::function<bool(double seconds, std::stop_token stop)> workerSleep;
    // This computer's name as sent when pairing; none or empty gives "Mac Halvorin". None: the host name.
    std::function<std::optional<std::string>()> hostName;
};

// The running core of the hub: keeps the server list and one polling worker thread per enabled server, carries
// each poll to the database, the runtimes, the alert checks, experiment collection and the experiment rules, runs
// the sync engine, and answers the settings screens' commands. Thread-safe. One mutex guards the state; it is never
// held across a poll, a database call, a call into another service, or the change handler. Work that callers do
// not wait for runs on serial queues, one per kind: alert checks, saving the server list, the notification switch,
// refreshes (user's and after a wake), and commands together with the start-up load.
class MonitoringCoordinator final : public MonitoringCoordinating {
public:
    static constexpr const char* kExperimentStream = "experiment-journal";
    static constexpr double kExperimentCollectionInterval = 10;
    static constexpr std::int64_t kExperimentRunLimit = 100;
    static constexpr const char* kDefaultCollectorName = "Mac Halvorin";

    // Starts nothing. Every part must be given except `notifier`.
    explicit MonitoringCoordinator(MonitoringCoordinatorParts parts, MonitoringCoordinatorOptions options = {});
    // Stops every poll, worker, queue and the sync loop, and waits for them.
    ~MonitoringCoordinator() override;
    MonitoringCoordinator(const MonitoringCoordinator&) = delete;
    MonitoringCoordinator& operator=(const MonitoringCoordinator&) = delete;

    std::shared_ptr<const MonitoringState> state() const override;
    void setChangeHandler(std::function<void()> handler) override;

    void start(const std::vector<ServerConfiguration>& servers, double pollInterval,
               bool notificationsEnabled) override;
    void updateServers(const std::vector<ServerConfiguration>& servers) override;
    double pollInterval() const override;
    void setPollInterval(double seconds) override;
    void updateNotificationsEnabled(bool enabled) override;
    void setPreventSleepWhileActive(bool enabled) override;
    bool preventSleepWhileActive() const override;
    bool dashboardVisible() const override;
    void setDashboardVisible(bool visible) override;

    void refreshAll() override;
    void pairMobile(const std::string& code, std::function<void(bool paired)> completion) override;
    void unpairMobile() override;
    void sendTestCloudAlert() override;
    void syncCloudNow() override;
    void saveExperimentAlertRule(const ExperimentAlertRule& rule) override;
    void deleteExperimentAlertRule(const std::string& id) override;
    void deleteAllStoredData() override;

    // Whether any server has work in progress (what the sleep prevention goes by).
    bool hasActiveWork() const;
    // Seconds a server's worker waits after its last poll.
    double nextDelay(const UUID& serverID) const;

private:
    // Wakes one waiting worker so that it looks at the clock again. Each worker has its own, so that waking one
    // wakes no other.
    struct WorkerAlarm {
        std::mutex mutex;
        std::condition_variable_any wake;
        std::uint64_t rings = 0;
        // A refresh of all servers has taken this worker's server since the worker last found itself not due: a
        // worker that is due leaves that poll to the refresh.
        bool refreshed = false;
        // The worker is in place in the coordinator's table, and may poll.
        bool began = false;
        void ring(bool refreshes);
        void begin();
        // Waits until the worker may poll; false when `stop` came first.
        bool awaitBeginning(const std::stop_token& stop);
    };
    struct Worker {
        std::shared_ptr<std::atomic<bool>> finished;
        std::shared_ptr<WorkerAlarm> alarm;
        std::jthread thread;
    };
    // The poll of a server that holds its in-flight mark.
    struct InFlight {
        std::uint64_t pollID = 0;
        std::stop_source stop;
    };
    // What one poll carries from its start to its end.
    struct PollTicket {
        ServerConfiguration server;
        std::uint64_t pollID = 0;
        std::uint64_t epoch = 0;                 // the data generation the poll began in
        std::stop_source stop{std::nostopstate}; // a claimed poll's own; none until then
    };
    // The latest snapshot of a server that waits for its alert evaluation.
    struct PendingEvaluation {
        ServerConfiguration server;
        std::shared_ptr<const ServerRuntime> runtime; // published with the snapshot to check, which it shares
        std::uint64_t epoch = 0;
    };
    enum class PollStart { polled, skipped, behindStoppedPoll, leftToRefresh };
    // Calls from threads the coordinator does not own (sync engine, environment monitor, executor) reach it through
    // this, and find it gone once its destruction began.
    struct Lifeline;

    // Steps under the lock. draft() copies the published state once per change; finish() publishes the draft,
    // releases the lock and then announces the change.
    MonitoringState& draft();
    void finish(std::unique_lock<std::mutex>& lock);
    void announce();
    std::shared_ptr<const ServerRuntime> runtimeLocked(const UUID& id) const;
    // Every change of a runtime goes through these, which keep the servers with work in step.
    void putRuntimeLocked(const UUID& id, std::shared_ptr<const ServerRuntime> runtime);
    bool hasAnyActiveWorkLocked() const;
    // Retires the workers of servers no longer enabled; returns the enabled servers without a worker, whose workers
    // startWorkers then starts outside the lock.
    std::vector<UUID> reconcileWorkersLocked();
    void startWorkers(const std::vector<UUID>& ids);
    // A worker whose thread waits until its alarm says that it begins.
    Worker makeWorker(const UUID& id);
    void retireWorkerLocked(const UUID& id);
    void stopPollLocked(const UUID& id);
    void pruneRetiredLocked();

    // The worker and one poll.
    void runWorker(const UUID& id, WorkerAlarm& alarm, std::stop_token stop);
    bool sleepBetweenPolls(double seconds, WorkerAlarm& alarm, const std::stop_token& stop) const;
    // `alarm`: the worker's own poll, which a refresh of all servers may have taken over.
    PollStart refresh(const UUID& id, std::stop_token callerStop, WorkerAlarm* alarm = nullptr);
    PollStart claimPollLocked(const UUID& id, WorkerAlarm* alarm, PollTicket& ticket);
    void runPoll(const PollTicket& ticket, const std::stop_token& callerStop);
    bool isCurrentLocked(const PollTicket& ticket) const;
    void completeSuccess(const PollTicket& ticket, HostSnapshot snapshot);
    void completeFailure(const PollTicket& ticket, const std::string& errorText);
    bool saveSnapshot(const PollTicket& ticket, const HostSnapshot& snapshot);
    void queueEvaluationLocked(const ServerConfiguration& server, std::shared_ptr<const ServerRuntime> runtime,
                               std::uint64_t epoch);
    void endPoll(const PollTicket& ticket);
    // Runs `work` under the storage gate unless all data was deleted since `epoch`; returns whether it ran.
    template <typename Work> bool underStorageGate(std::uint64_t epoch, Work work);
    void refreshAllNow();
    void handleEnvironmentResume();

    // Experiment collection and rule evaluation inside a poll.
    void collectExperimentEvents(const PollTicket& ticket);
    void rememberCursorLocked(const UUID& id, std::uint64_t epoch, std::optional<std::string> cursor);
    void evaluateExperimentAlerts(const PollTicket& ticket);
    // Publishes the store's rules when they changed; returns the rules to evaluate with (none without a rule store).
    std::shared_ptr<const AlertRuleSet> reloadExperimentAlertRules();
    void updateSleep();

    // Start-up and commands.
    void runStart();
    void loadPersistenceIfNeeded();
    void restoreRuntimes(std::uint64_t epoch);
    void loadKnownCursors(std::uint64_t epoch);
    void loadExperimentRuleStates(const std::shared_ptr<const AlertRuleSet>& rules);
    void failLoad(const std::exception& error);
    void setCloudDiagnostic(std::optional<std::string> message);
    void setStorageError(std::optional<std::string> message);
    bool pair(const std::string& code);
    void sendTestAlert();
    void deleteAllData();
    std::optional<std::string> deleteLocalData();
    void relaySyncStatus();
    std::string collectorName() const;
    Date now() const { return Date{m_clock.wallSeconds()}; }

    // First: the engine starts here, so malloc's arenas are capped before any of the coordinator's threads starts.
    [[no_unique_address]] const MallocArenaCap m_mallocArenaCap;
    const Clock& m_clock;
    const std::shared_ptr<Executor> m_executor;
    const std::shared_ptr<TelemetrySource> m_source;
    const std::shared_ptr<SnapshotRepository> m_persistence;
    ExperimentEventSource* const m_experimentSource;
    ExperimentPersistence* const m_experimentPersistence;
    AlertRulePersistence* const m_alertRulePersistence;
    AlertRuleMigrationPersistence* const m_ruleMigrationPersistence;
    DataDeletionPersistence* const m_dataDeletionPersistence;
    const std::shared_ptr<ConditionalNotificationEventSink> m_localNotificationSink;
    const std::unique_ptr<ExperimentAlertEngine> m_experimentAlertEngine;
    const std::shared_ptr<AlertNotifying> m_notifier;
    const std::unique_ptr<HistoryArchiveStore> m_historyArchiveStore;
    std::unique_ptr<HubEnvironmentMonitor> m_environmentMonitor;
    const std::unique_ptr<SleepActivityController> m_sleepActivityController;
    const std::shared_ptr<SyncTransport> m_syncTransport;
    const std::string m_collectorID;
    const std::function<bool(double, std::stop_token)> m_workerSleep;
    const std::function<std::optional<std::string>()> m_hostName;
    const std::shared_ptr<Lifeline> m_lifeline;
    std::unique_ptr<CloudSyncCoordinator> m_cloudSyncCoordinator;

    mutable std::mutex m_mutex;
    std::shared_ptr<const MonitoringState> m_state;
    std::shared_ptr<MonitoringState> m_draft;
    std::unordered_map<UUID, ServerConfiguration> m_servers;
    std::unordered_map<UUID, Worker> m_workers;
    std::vector<Worker> m_retiredWorkers;
    std::unordered_map<UUID, InFlight> m_inFlight;
    std::condition_variable_any m_pollEnded;
    std::unordered_map<UUID, std::int64_t> m_consecutiveFailures;
    std::unordered_map<UUID, Date> m_lastExperimentCollectionAt;
    // The collection cursor each server has stored, as last read or written in the data generation noted with it.
    // A poll reads it here instead of taking a turn of the database before every fetch.
    struct KnownCursor {
        std::uint64_t epoch = 0;
        std::optional<std::string> cursor;
    };
    std::unordered_map<UUID, KnownCursor> m_knownCursors;
    std::unordered_map<UUID, PendingEvaluation> m_pendingEvaluations;
    // The servers whose runtime's snapshot shows work, so the sleep check need not look at every runtime.
    std::unordered_set<UUID> m_serversWithWork;
    // The rule set the published rules came from.
    std::shared_ptr<const AlertRuleSet> m_publishedRules;
    double m_pollInterval = 3.0;
    bool m_notificationsEnabled = false;
    bool m_dashboardVisible = false;
    bool m_preventSleepWhileActive = false;
    bool m_isStarted = false;
    bool m_didLoadPersistence = false;
    bool m_isClosing = false;
    std::uint64_t m_nextPollID = 0;
    // Raised by the deletion of all data; results of polls begun in an older generation are dropped.
    std::uint64_t m_dataEpoch = 0;
    // Reloads of rules and runs publish only when no later reload has published already.
    std::uint64_t m_rulesReloads = 0;
    std::uint64_t m_rulesPublished = 0;
    std::uint64_t m_runsReloads = 0;
    std::uint64_t m_runsPublished = 0;

    // Writes of a poll hold it shared; the deletion of all data holds it alone while it raises the generation and
    // empties the database, so nothing of an older poll is stored after the deletion.
    std::shared_mutex m_storageGate;
    // Keeps sleep updates in order, so the last one decides from the latest state.
    std::mutex m_sleepMutex;

    SerialQueue m_alertQueue;
    SerialQueue m_serverListQueue;
    SerialQueue m_notificationQueue;
    SerialQueue m_refreshQueue;
    SerialQueue m_commandQueue;
};

} // namespace halvorin
