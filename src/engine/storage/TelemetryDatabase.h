#pragma once

#include "core/CloudMetricRecords.h"
#include "core/Date.h"
#include "core/UUID.h"
#include "platform/AppPaths.h"
#include "platform/Clock.h"
#include "storage/DatabaseQueue.h"
#include "storage/StorageInterfaces.h"
#include "storage/StorageRecords.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace halvorin {

namespace detail {
struct TelemetryDatabaseAccess;
} // namespace detail

// How much one step of a retention pass may delete. Each step is its own transaction, so a poll saved during a pass
// waits for one step, not for the whole pass; the pass removes the same rows either way.
struct RetentionSteps {
    std::int64_t polls = 50; // host rows, each with its GPU and process rows
    std::int64_t rows = 250; // one-minute buckets, alert events, or expiring five-minute cloud windows
};

// The hub's one store of monitoring data: one SQLite file, one connection behind one mutex, one transaction per
// operation. Construction never fails: an error while preparing, opening or migrating the file is kept and thrown
// again, unchanged, by every operation, which then touches nothing. The operations of one concern live in their own
// source file (TelemetryDatabase<Concern>.cpp).
class TelemetryDatabase final : public SnapshotRepository,
                                public DataDeletionPersistence,
                                public ExperimentPersistence,
                                public ExperimentRunStatePersistence,
                                public AlertRulePersistence,
                                public AlertRuleMigrationPersistence {
public:
    static constexpr const char* kFileName = "halvorin.sqlite";

    // No location means the default one. The folders created for it get mode 0700 and a new file mode 0600. Every
    // folder and symbolic link on the way to the file's folder, and every link those links pass through, must be the
    // user's or root's; the folder reached and the file must be the user's, the file no symbolic link (the opening
    // fails with DatabaseLocationError otherwise), and both lose their group and other permission bits. The file is
    // opened under the folder's real path as that one check resolved it. A relative location is made absolute
    // against the working folder. `clock` gives "now" where an operation has none from its caller; it must outlive
    // the database. `retentionSteps` bounds each step of a retention pass.
    explicit TelemetryDatabase(std::optional<std::filesystem::path> fileLocation = std::nullopt,
                               const Clock& clock = SystemClock::shared(), RetentionSteps retentionSteps = {});
    ~TelemetryDatabase() override;
    TelemetryDatabase(const TelemetryDatabase&) = delete;
    TelemetryDatabase& operator=(const TelemetryDatabase&) = delete;

    // <the application folder>/halvorin.sqlite.
    static std::filesystem::path defaultLocation(const AppPaths& paths);

    // Servers and snapshots.
    void saveServers(const std::vector<ServerConfiguration>& servers) override;
    // Two GPUs of one poll with the same uuid, or two processes with the same GPU uuid and pid, would break the
    // rows' keys and lose the whole poll: only the first of each is stored. When the poll's capture time is at least
    // fifteen minutes after the last retention pass, the pass runs at that time (see prune) within this call, unless
    // another call's pass is running: then this call returns without waiting for it. A pass that fails is thrown
    // after the poll is stored, and the first poll captured at least a minute after the one that started it tries
    // it again.
    void saveSnapshot(const HostSnapshot& snapshot, const ServerConfiguration& server) override;

    // Start-up restore and the one-time legacy import. Stored rows whose columns do not read as their declared
    // types (a file changed by hand) are left out of the restored runtimes: a host row that does not read means no
    // snapshot. The import is marked with the clock's current time.
    std::unordered_map<UUID, ServerRuntime> loadRuntimes(const std::vector<ServerConfiguration>& servers,
                                                         Date now) override;
    bool importLegacyHistoryIfNeeded(const HistoryArchive& archive) override;

    // Alert rules, their evaluation state and fired rule alerts.
    std::vector<ExperimentAlertRule> loadAlertRules() override;
    std::vector<ExperimentAlertRule> loadAlertRulesIncludingDeleted() override;
    std::shared_ptr<const AlertRuleSet> alertRuleSet() override;
    void saveAlertRule(const ExperimentAlertRule& rule) override;
    void deleteAlertRule(const std::string& id, Date at) override;
    void mergeCloudAlertRules(const std::vector<ExperimentAlertRule>& rules) override;
    std::optional<PersistedRuleEvaluationState> loadRuleEvaluationState(const std::string& key) override;
    std::unordered_map<std::string, PersistedRuleEvaluationState>
    loadRuleEvaluationStates(const std::vector<std::string>& keys) override;
    void saveRuleEvaluationState(const PersistedRuleEvaluationState& state) override;
    bool commitRuleAlert(const CloudAlertEvent& event, const PersistedRuleEvaluationState& state) override;
    // How many rule rows the loads of all rules have decoded since the database opened, kept set refreshes
    // included: what a caller that must not cost rule rows can check.
    std::uint64_t ruleRowsDecoded() const { return m_ruleRowsDecoded.load(); }
    // Seeding time: the clock's current time. An idle time whose seconds overflow 64 bits is saturated.
    void seedInfrastructureAlertRules(const std::vector<ServerConfiguration>& servers) override;

    // Alert state and collection cursors.
    std::optional<PersistedAlertState> loadAlertState(const std::string& key) override;
    void saveAlertState(const PersistedAlertState& state) override;
    void removeAlertState(const std::string& key) override;
    std::optional<std::string> loadCursor(const UUID& serverID, const std::string& stream) override;
    std::unordered_map<UUID, std::string> loadCursors(const std::vector<UUID>& serverIDs,
                                                      const std::string& stream) override;
    // Stores the cursor with the clock's current time; nothing in the program calls it yet.
    void saveCursor(const std::string& cursor, const UUID& serverID, const std::string& stream) override;

    // The sync outbox and the alert event log.
    void enqueueSync(const std::string& recordType, const std::string& recordID, const std::string& operation,
                     const std::vector<std::uint8_t>& payload, const std::string& deduplicationKey,
                     Date createdAt) override;
    // Rows whose columns do not read as their declared types (a file changed by hand) are left out.
    std::vector<SyncOutboxItem> pendingSyncItems(std::int64_t limit, Date now) override;
    void markSyncItemCompleted(const SyncOutboxItem& item) override;
    void markSyncItemFailed(const SyncOutboxItem& item, std::int64_t attemptCount, Date nextAttemptAt) override;
    void recordAlertEvent(const CloudAlertEvent& event) override;

    // Retention and deletion.
    void deleteAllMonitoringData() override;

    // Experiment runs. A queued "Run" record is created at the run's update time and due no later than the clock's
    // current time, so a server whose clock runs ahead of this computer's does not hold it back.
    std::vector<ExperimentRunSummary> ingestExperimentBatch(const ExperimentEventBatch& batch,
                                                            const ServerConfiguration& server) override;
    // Answered from the runs of the last load when it asked for the same limit and no run was written since.
    std::vector<ExperimentRunSummary> loadExperimentRuns(std::int64_t limit) override;
    void markRunStalled(const std::string& runID, Date at) override;

private:
    // Called inside every unit of work that may change a stored run, before its commit: the loaded runs kept from
    // before no longer answer.
    void noteRunWrite() { m_runWrites.fetch_add(1); }

    friend struct detail::TelemetryDatabaseAccess;

    // The platform's distant past (0001-01-01 00:00:00 UTC): no retention pass has run yet.
    static constexpr Date kDistantPast{-62135596800.0};
    static constexpr double kRawRetentionSeconds = 86400;      // host, GPU and process rows
    static constexpr double kHistoryRetentionSeconds = 604800; // one-minute buckets and alert events

    // The retention pass at `now` (the capture time of the snapshot that starts it), in steps bounded by
    // `m_retentionSteps`, each its own write transaction, other units of work running between them: drops alert
    // events older than seven days; drops one-minute buckets older than seven days, and queues for each five-minute
    // cloud bucket that loses a minute a cloud delete, unless its save never left the outbox: such a save is dropped
    // once none of its minutes remain, and no delete is queued for it (one being sent then gets it from its mark); a
    // bucket whose minutes went between two steps (with their server, or with all data) is left alone; then drops host
    // rows older than one day with their GPU and process rows. A bucket's minutes go in the same transaction that
    // settles its cloud record. A step that fails changes nothing and ends the pass, keeping the steps before it; a
    // pass run again after one cut anywhere leaves what a pass never cut leaves. Two passes must not overlap: one would
    // settle again the buckets that the other has settled (saveSnapshot runs one at a time). `afterStep`, when given,
    // runs after each transaction of the pass.
    void prune(Date now, const std::function<void()>& afterStep = {});

    // The open queue, or the kept opening error thrown again.
    sql::DatabaseQueue& queue();

    // Decodes the stored rules again after a change and keeps them; a failure drops the kept set, so the next
    // reader decodes them. Never throws.
    void refreshAlertRuleSet() noexcept;
    std::shared_ptr<const AlertRuleSet> readAlertRuleSet();
    // Refreshes the kept rules when it leaves its scope, however the change it guards ended.
    class AlertRuleSetRefresh;

    const Clock& m_clock;
    const RetentionSteps m_retentionSteps;
    std::exception_ptr m_openError;
    std::unique_ptr<sql::DatabaseQueue> m_queue;

    // Capture times of the snapshots that started the last successful and the last failed retention pass, and
    // whether a saved poll has claimed the pass that runs now: one pass at a time. The error of the last pass while no
    // pass has succeeded since: every save reports it, so that it stays shown while the retry waits.
    std::mutex m_pruneMutex;
    Date m_lastPrunedAt = kDistantPast;
    Date m_lastFailedPruneAt = kDistantPast;
    bool m_pruneRunning = false;
    std::exception_ptr m_pruneFailure;
    // Runs after each step of a pass that a saved poll starts; empty but in tests.
    std::function<void()> m_afterRetentionStep;

    // The decoded rules. Each read takes a number inside its unit of work, so numbers follow the order of the
    // units; a read publishes only over an older one, and a failed refresh fences off every read begun before it.
    std::mutex m_ruleSetMutex;
    std::shared_ptr<const AlertRuleSet> m_ruleSet;
    std::uint64_t m_ruleSetPublished = 0;
    std::atomic<std::uint64_t> m_ruleSetReads = 0;
    std::atomic<std::uint64_t> m_ruleRowsDecoded = 0;

    // The runs of the last load, with its limit and the count of run writes it saw inside its unit of work.
    struct LoadedRuns {
        std::uint64_t runWrites = 0;
        std::int64_t limit = 0;
        std::vector<ExperimentRunSummary> runs;
    };
    std::mutex m_loadedRunsMutex;
    std::optional<LoadedRuns> m_loadedRuns;
    std::atomic<std::uint64_t> m_runWrites = 0;
    // Whether a load is reading now, and how many have read in all; callers that find one reading wait for its
    // answer instead of queueing a read of their own behind it.
    bool m_loadingRuns = false;
    std::condition_variable m_runsLoaded;
    std::atomic<std::uint64_t> m_runLoads = 0;
};

} // namespace halvorin
