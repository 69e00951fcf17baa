#pragma once

#include "alerts/NotificationCenter.h"
#include "core/SSHSnapshotCollector.h"
#include "monitoring/MonitoringCoordinator.h"
#include "platform/Clock.h"
#include "platform/HostEventSource.h"
#include "storage/TelemetryDatabase.h"
#include "support/TemporaryFolder.h"
#include "sync/SyncTransport.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace halvorin::testsupport {

constexpr double kStartTime = 1'760'000'000; // 2025-10-09

// A door that threads wait at until the test opens it.
class Gate {
public:
    void open();
    // Waits until the gate is open or `stop` is requested; returns whether it opened.
    bool pass(std::stop_token stop = {});
    // How many threads have reached the gate so far.
    int arrivals() const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable_any m_changed;
    bool m_open = false;
    int m_arrivals = 0;
};

// One GPU at the given utilisation and temperature, optionally with one compute process.
HostSnapshot makeSnapshot(const UUID& serverID, Date capturedAt, double utilization, double temperature,
                          bool withProcess = false);
ServerConfiguration makeServer(const std::string& name, bool enabled = true);

// A telemetry and experiment source whose answers the test scripts per server. Without a script a server answers
// with a cool, idle snapshot at the clock's time, and has no agent.
class ScriptedSource final : public TelemetrySource, public ExperimentEventSource {
public:
    using Collect = std::function<HostSnapshot(const ServerConfiguration&, std::stop_token)>;
    using Fetch = std::function<ExperimentEventBatch(const ServerConfiguration&, const std::optional<std::string>&)>;

    explicit ScriptedSource(const Clock& clock);

    void script(const UUID& serverID, Collect collect);
    void scriptEvents(const UUID& serverID, Fetch fetch);
    HostSnapshot collect(const ServerConfiguration& server, std::stop_token stop = {}) override;
    ExperimentEventBatch collectExperimentEvents(const ServerConfiguration& server,
                                                 const std::optional<std::string>& since,
                                                 std::stop_token stop = {}) override;

    int polls(const UUID& serverID) const;
    int fetches(const UUID& serverID) const;
    // The most polls of one server that ran at the same time.
    int mostConcurrentPolls(const UUID& serverID) const;

private:
    const Clock& m_clock;
    mutable std::mutex m_mutex;
    std::map<UUID, Collect> m_collect;
    std::map<UUID, Fetch> m_fetch;
    std::map<UUID, int> m_polls;
    std::map<UUID, int> m_running;
    std::map<UUID, int> m_mostRunning;
    std::map<UUID, int> m_fetches;
};

// Keeps every notification it is asked to show, and hands it on to `downstream` when there is one.
class RecordingNotificationCenter final : public NotificationCenter {
public:
    explicit RecordingNotificationCenter(std::shared_ptr<NotificationCenter> downstream = nullptr);
    bool requestAuthorization() override;
    bool add(const NotificationRequest& request) override;
    std::vector<NotificationRequest> requests() const;
    // Titles of the shown notifications that end in `suffix`.
    int countEndingWith(const std::string& suffix) const;
    int authorizationRequests() const;

private:
    const std::shared_ptr<NotificationCenter> m_downstream;
    mutable std::mutex m_mutex;
    std::vector<NotificationRequest> m_requests;
    int m_authorizationRequests = 0;
};

// A cloud that keeps what it is sent; each operation can be made to fail with a given text.
class FakeSyncTransport final : public SyncTransport {
public:
    void prepare() override;
    void apply(const SyncOutboxItem& item) override;
    std::vector<ExperimentAlertRule> fetchAlertRules() override;
    void deleteAllData() override;
    SyncPairingState pairingState() override;
    void pair(const std::string& code, const std::string& collectorID, const std::string& collectorName) override;
    void unpair() override;

    void failPrepare(std::optional<std::string> text);
    void failPair(std::optional<std::string> text);
    void failUnpair(std::optional<std::string> text);
    void failDeleteAll(std::optional<std::string> text);
    std::vector<SyncOutboxItem> applied() const;
    std::set<std::string> appliedRecordTypes() const;
    std::optional<std::string> pairedCollectorName() const;
    int deletions() const;

private:
    static void failIf(const std::optional<std::string>& text);

    mutable std::mutex m_mutex;
    std::optional<std::string> m_prepareFailure;
    std::optional<std::string> m_pairFailure;
    std::optional<std::string> m_unpairFailure;
    std::optional<std::string> m_deleteFailure;
    std::vector<SyncOutboxItem> m_applied;
    std::optional<std::string> m_pairedCollectorName;
    int m_deletions = 0;
};

// The real database with faults the test switches on: an operation fails with a fixed text, or waits at a gate.
class FaultyDatabase final : public SnapshotRepository,
                             public DataDeletionPersistence,
                             public ExperimentPersistence,
                             public ExperimentRunStatePersistence,
                             public AlertRulePersistence,
                             public AlertRuleMigrationPersistence {
public:
    static constexpr const char* kFailureText = "disk I/O error";
    enum class Operation {
        saveSnapshot,
        loadRuntimes,
        importLegacy,
        recordAlertEvent,
        saveRule,
        deleteRule,
        deleteAll
    };

    FaultyDatabase(const std::filesystem::path& file, const Clock& clock);

    void fail(Operation operation, bool failing = true);
    // The next calls of the operation wait at the gate until it opens.
    void hold(Operation operation, std::shared_ptr<Gate> gate);
    TelemetryDatabase& real() { return m_database; }

    void saveServers(const std::vector<ServerConfiguration>& servers) override;
    void saveSnapshot(const HostSnapshot& snapshot, const ServerConfiguration& server) override;
    std::unordered_map<UUID, ServerRuntime> loadRuntimes(const std::vector<ServerConfiguration>& servers,
                                                         Date now) override;
    bool importLegacyHistoryIfNeeded(const HistoryArchive& archive) override;
    std::optional<PersistedAlertState> loadAlertState(const std::string& key) override;
    void saveAlertState(const PersistedAlertState& state) override;
    void removeAlertState(const std::string& key) override;
    std::optional<std::string> loadCursor(const UUID& serverID, const std::string& stream) override;
    std::unordered_map<UUID, std::string> loadCursors(const std::vector<UUID>& serverIDs,
                                                      const std::string& stream) override;
    void saveCursor(const std::string& cursor, const UUID& serverID, const std::string& stream) override;
    void enqueueSync(const std::string& recordType, const std::string& recordID, const std::string& operation,
                     const std::vector<std::uint8_t>& payload, const std::string& deduplicationKey,
                     Date createdAt) override;
    std::vector<SyncOutboxItem> pendingSyncItems(std::int64_t limit, Date now) override;
    void markSyncItemCompleted(const SyncOutboxItem& item) override;
    void markSyncItemFailed(const SyncOutboxItem& item, std::int64_t attemptCount, Date nextAttemptAt) override;
    void recordAlertEvent(const CloudAlertEvent& event) override;
    void deleteAllMonitoringData() override;
    std::vector<ExperimentRunSummary> ingestExperimentBatch(const ExperimentEventBatch& batch,
                                                            const ServerConfiguration& server) override;
    std::vector<ExperimentRunSummary> loadExperimentRuns(std::int64_t limit) override;
    void markRunStalled(const std::string& runID, Date at) override;
    std::vector<ExperimentAlertRule> loadAlertRules() override;
    std::vector<ExperimentAlertRule> loadAlertRulesIncludingDeleted() override;
    std::shared_ptr<const AlertRuleSet> alertRuleSet() override;
    // Rule rows decoded by the database, whichever call read them.
    std::uint64_t ruleRowsDecoded() const { return m_database.ruleRowsDecoded(); }
    void saveAlertRule(const ExperimentAlertRule& rule) override;
    void deleteAlertRule(const std::string& id, Date at) override;
    void mergeCloudAlertRules(const std::vector<ExperimentAlertRule>& rules) override;
    std::optional<PersistedRuleEvaluationState> loadRuleEvaluationState(const std::string& key) override;
    std::unordered_map<std::string, PersistedRuleEvaluationState>
    loadRuleEvaluationStates(const std::vector<std::string>& keys) override;
    void saveRuleEvaluationState(const PersistedRuleEvaluationState& state) override;
    bool commitRuleAlert(const CloudAlertEvent& event, const PersistedRuleEvaluationState& state) override;
    void seedInfrastructureAlertRules(const std::vector<ServerConfiguration>& servers) override;
    // Seedings of the servers' rules that have ended.
    int seedings() const { return m_seedings.load(); }
    // Merges of cloud rules that have ended.
    int cloudMerges() const { return m_cloudMerges.load(); }
    // Reads of one server's collection cursor.
    int cursorReads() const { return m_cursorReads.load(); }
    // Reads of one key, writes and commits of experiment rule states ("experiment-rule:" keys) that reached the
    // database.
    int experimentRuleStateCalls() const { return m_experimentRuleStateCalls.load(); }
    // Reads, writes and commits of the key's rule state that reached the database.
    int ruleStateCalls(const std::string& key) const;

private:
    void enter(Operation operation);
    void countRuleState(const std::string& key);

    TelemetryDatabase m_database;
    std::mutex m_mutex;
    std::set<Operation> m_failing;
    std::map<Operation, std::shared_ptr<Gate>> m_gates;
    std::atomic<int> m_experimentRuleStateCalls = 0;
    mutable std::mutex m_countMutex;
    std::map<std::string, int> m_ruleStateCalls; // by key
    std::atomic<int> m_seedings = 0;
    std::atomic<int> m_cloudMerges = 0;
    std::atomic<int> m_cursorReads = 0;
};

// Host events on the test's command.
class FakeHostEventSource final : public HostEventSource {
public:
    void start(Handler handler) override;
    // Hands the event over when started; returns whether it was.
    bool emit(HostEvent event);

private:
    std::mutex m_mutex;
    Handler m_handler;
};

// The waits of the workers: each records its length and lasts until the test lets one wait end or the worker is
// stopped.
class WorkerSleeps {
public:
    bool sleep(double seconds, std::stop_token stop);
    // Ends one wait, now or the next one to begin.
    void release(int count = 1);
    std::vector<double> delays() const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable_any m_changed;
    std::vector<double> m_delays;
    int m_permits = 0;
};

// A coordinator over the scripted source, a faulty real database in a temporary folder, a recording notification
// center, a fake cloud, fake host events and an always-granted sleep hold on mains power.
struct CoordinatorHarness {
    struct Setup {
        // None: the scripted source.
        std::function<std::shared_ptr<TelemetrySource>(const Clock&)> makeSource;
        std::optional<std::filesystem::path> legacyFile;
        std::function<std::optional<std::string>()> hostName;
        // Where the recorded notifications go on to; none: nowhere.
        std::shared_ptr<NotificationCenter> notificationDownstream;
        // The back end the sync engine drains into; none: the scripted fake transport.
        std::shared_ptr<SyncTransport> syncTransport;
        // The infrastructure alerts; none: the coordinator's own notifier.
        std::shared_ptr<AlertNotifying> notifier;
        // The coordinator's clock; none: the harness's manual clock.
        const Clock* coordinatorClock = nullptr;
        // Whether the workers wait on `sleeps`; otherwise they wait as in use, on the coordinator's clock.
        bool scriptedSleeps = true;
    };

    CoordinatorHarness();
    explicit CoordinatorHarness(Setup setup);
    ~CoordinatorHarness();

    // Ends the coordinator and composes a new one over a new connection to the same database file, as a new launch
    // of the hub would; the source, notification center, cloud and worker sleeps stay. The new one is not started.
    void restart();

    std::shared_ptr<const MonitoringState> state() const { return coordinator->state(); }
    std::shared_ptr<const ServerRuntime> runtime(const UUID& id) const;
    // Waits until the published state satisfies `condition`.
    bool waitFor(const std::function<bool(const MonitoringState&)>& condition) const;
    int changeCount() const { return changes.load(); }

    TemporaryFolder folder;
    ManualClock clock{kStartTime, 0};
    std::shared_ptr<ScriptedSource> source;
    std::shared_ptr<FaultyDatabase> database;
    std::shared_ptr<RecordingNotificationCenter> center;
    std::shared_ptr<FakeSyncTransport> transport;
    FakeHostEventSource* hostEvents = nullptr;
    std::shared_ptr<WorkerSleeps> sleeps;
    std::shared_ptr<std::atomic<bool>> holdsSleep;
    std::atomic<int> changes = 0;
    std::unique_ptr<MonitoringCoordinator> coordinator;

private:
    void compose();

    Setup m_setup;
};

// Ends a harness's coordinator, and with it every poll, when it goes out of scope. A test whose harness outlives the
// locals that its scripts use declares one after them, so that a poll still running after the last check cannot
// reach them once they are gone.
class CoordinatorEnd {
public:
    explicit CoordinatorEnd(CoordinatorHarness& harness)
        : m_harness(harness) {}
    ~CoordinatorEnd() { m_harness.coordinator.reset(); }
    CoordinatorEnd(const CoordinatorEnd&) = delete;
    CoordinatorEnd& operator=(const CoordinatorEnd&) = delete;

private:
    CoordinatorHarness& m_harness;
};

} // namespace halvorin::testsupport
