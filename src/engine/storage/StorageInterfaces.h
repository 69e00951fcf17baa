#pragma once

#include "core/AlertModels.h"
#include "core/CloudMetricRecords.h"
#include "core/Date.h"
#include "core/ExperimentEvent.h"
#include "core/ExperimentRunSummary.h"
#include "core/HistoryArchive.h"
#include "core/Model.h"
#include "core/ServerRuntime.h"
#include "core/UUID.h"
#include "storage/AlertRuleSet.h"
#include "storage/StorageRecords.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace halvorin {

// The storage interfaces through which services reach the database. Every operation is one unit of work: one read,
// or one write transaction that commits entirely or not at all. Every operation may throw: the error that stopped
// the database from opening (the same error each time), SQLiteError, or a JSON encoding error.

class SnapshotRepository {
public:
    virtual ~SnapshotRepository() = default;

    // Mirrors the complete list of configured servers, enabled and disabled, and queues their profile records. A
    // stored server missing from the list loses its snapshots, buckets, runs and cursors, its alert rules become
    // tombstones, and the cloud deletes of its records are queued. A disabled server's latest snapshot is deleted
    // from the cloud.
    virtual void saveServers(const std::vector<ServerConfiguration>& servers) = 0;
    // Stores one successful poll with its one-minute buckets, queues its five-minute cloud buckets and its latest
    // snapshot, and about every fifteen minutes of capture time starts the retention pass after the commit. A
    // failed retention pass is thrown although the poll stays stored, and so is every save after it until a pass
    // succeeds, also those that leave the retry to a later poll.
    virtual void saveSnapshot(const HostSnapshot& snapshot, const ServerConfiguration& server) = 0;
    // Every configured server's state as of `now`, read in one transaction: phase idle, no message, its newest
    // snapshot captured within the last day (a later one too), its raw samples of the last five minutes and its
    // one-minute buckets of the last day (each up to `now`), per GPU in ascending time. One entry per distinct id;
    // a server without data gets an empty runtime.
    virtual std::unordered_map<UUID, ServerRuntime> loadRuntimes(const std::vector<ServerConfiguration>& servers,
                                                                 Date now) = 0;
    // Copies the archive's points into the one-minute buckets, the server keys taken verbatim as server ids, and
    // marks the file as imported, unless it is marked already. Returns whether this call imported (also for an
    // empty archive).
    virtual bool importLegacyHistoryIfNeeded(const HistoryArchive& archive) = 0;

    // The cool-down and idle state of an alert key; none when the key has no row.
    virtual std::optional<PersistedAlertState> loadAlertState(const std::string& key) = 0;
    // Replaces both times of the key (an absent time clears its column); the rule-state columns are kept.
    virtual void saveAlertState(const PersistedAlertState& state) = 0;
    // Removes the key's whole row; a missing row is no error.
    virtual void removeAlertState(const std::string& key) = 0;

    virtual std::optional<std::string> loadCursor(const UUID& serverID, const std::string& stream) = 0;
    // The stored cursors of the given servers in one stream; a server without one has no entry. A store that can
    // read them all at once does so in one unit of work.
    virtual std::unordered_map<UUID, std::string> loadCursors(const std::vector<UUID>& serverIDs,
                                                              const std::string& stream) {
        std::unordered_map<UUID, std::string> cursors;
        for (const UUID& id : serverIDs) {
            if (std::optional<std::string> cursor = loadCursor(id, stream)) {
                cursors.insert_or_assign(id, std::move(*cursor));
            }
        }
        return cursors;
    }
    virtual void saveCursor(const std::string& cursor, const UUID& serverID, const std::string& stream) = 0;

    // Queues a cloud write, due at once. A pending row with the same deduplication key is replaced in place: it
    // keeps its id and takes the new content, creation time and due time with its attempt count back at 0.
    virtual void enqueueSync(const std::string& recordType, const std::string& recordID, const std::string& operation,
                             const std::vector<std::uint8_t>& payload, const std::string& deduplicationKey,
                             Date createdAt) = 0;
    // At most max(limit, 1) rows due at `now`, oldest creation time first, then by id.
    virtual std::vector<SyncOutboxItem> pendingSyncItems(std::int64_t limit, Date now) = 0;
    // Deletes the item's row unless it was queued again since it was read (another creation time, operation or
    // payload); then nothing changes. A five-minute window's save whose row went meanwhile with nothing queued in its
    // place (retention drops unsent saves) queues the window's delete, due at once.
    virtual void markSyncItemCompleted(const SyncOutboxItem& item) = 0;
    // Stores the caller's attempt count and next attempt time on the item's row, under the same guard. A window's save
    // whose row went as above queues the window's delete, due at the next attempt time.
    virtual void markSyncItemFailed(const SyncOutboxItem& item, std::int64_t attemptCount, Date nextAttemptAt) = 0;
    // Logs the event (a first logging of its id wins) and queues its "AlertEvent" record.
    virtual void recordAlertEvent(const CloudAlertEvent& event) = 0;
};

class ExperimentPersistence {
public:
    virtual ~ExperimentPersistence() = default;

    // Applies the batch's new events to their runs (an event whose id, or whose run and sequence, is already stored
    // is skipped), stores the batch's cursor with the current time when it has one, and queues a "Run" record for
    // every run whose status or whole percent of progress changed, or that is new. Returns every run a new event
    // touched, the most recently updated first.
    virtual std::vector<ExperimentRunSummary> ingestExperimentBatch(const ExperimentEventBatch& batch,
                                                                    const ServerConfiguration& server) = 0;
    // At most max(limit, 1) runs, the most recently updated first; unreadable rows are left out but take places.
    virtual std::vector<ExperimentRunSummary> loadExperimentRuns(std::int64_t limit) = 0;
};

class ExperimentRunStatePersistence {
public:
    virtual ~ExperimentRunStatePersistence() = default;

    // A running run becomes stalled, its update time raised to `at`, and its "Run" record is queued; a run in any
    // other status, or an unknown id, is left alone.
    virtual void markRunStalled(const std::string& runID, Date at) = 0;
};

class AlertRulePersistence {
public:
    virtual ~AlertRulePersistence() = default;

    // The rules that are not tombstones, newest first. Rows whose JSON does not decode are left out.
    virtual std::vector<ExperimentAlertRule> loadAlertRules() = 0;
    // Every stored rule, tombstones included, newest first.
    virtual std::vector<ExperimentAlertRule> loadAlertRulesIncludingDeleted() = 0;
    // Every stored rule as decoded after the last change of any rule, made through any operation of this store;
    // what evaluations read, so that a poll costs no rule rows. A store that keeps no decoded copy reads the rows.
    virtual std::shared_ptr<const AlertRuleSet> alertRuleSet() {
        return std::make_shared<const AlertRuleSet>(loadAlertRulesIncludingDeleted());
    }
    // Stores the rule as given (the caller sets updatedAt) and queues its "AlertRule" record.
    virtual void saveAlertRule(const ExperimentAlertRule& rule) = 0;
    // Turns the stored rule into a disabled tombstone dated `at` and queues it; an unknown id changes nothing.
    virtual void deleteAlertRule(const std::string& id, Date at) = 0;
    // Takes each cloud rule that is missing here or strictly newer (equal times keep the local rule) and queues
    // nothing. A pending save of an older local version of a taken rule is dropped, so it cannot overwrite the
    // newer cloud copy later.
    virtual void mergeCloudAlertRules(const std::vector<ExperimentAlertRule>& rules) = 0;
    virtual std::optional<PersistedRuleEvaluationState> loadRuleEvaluationState(const std::string& key) = 0;
    // The stored states of the given keys; a key without one has no entry. A store that can read them all at once
    // does so in one unit of work.
    virtual std::unordered_map<std::string, PersistedRuleEvaluationState>
    loadRuleEvaluationStates(const std::vector<std::string>& keys) {
        std::unordered_map<std::string, PersistedRuleEvaluationState> states;
        for (const std::string& key : keys) {
            if (std::optional<PersistedRuleEvaluationState> state = loadRuleEvaluationState(key)) {
                states.insert_or_assign(key, std::move(*state));
            }
        }
        return states;
    }
    // Inserts or updates the key's rule-state columns; an existing idle start is kept.
    virtual void saveRuleEvaluationState(const PersistedRuleEvaluationState& state) = 0;
    // Logs the fired alert and stores its rule state together. Returns whether the event id was new; only then is
    // its "AlertEvent" record queued. A repeated event id still stores the state.
    virtual bool commitRuleAlert(const CloudAlertEvent& event, const PersistedRuleEvaluationState& state) = 0;
};

class AlertRuleMigrationPersistence {
public:
    virtual ~AlertRuleMigrationPersistence() = default;

    // Adds each server's five infrastructure rules, built from its own alert settings, for every kind of which
    // the server has no stored rule of its own (enabled, disabled or deleted), and queues them.
    virtual void seedInfrastructureAlertRules(const std::vector<ServerConfiguration>& servers) = 0;
};

class DataDeletionPersistence {
public:
    virtual ~DataDeletionPersistence() = default;

    // Empties every monitoring table in one transaction; the server list and the metadata stay.
    virtual void deleteAllMonitoringData() = 0;
};

} // namespace halvorin
