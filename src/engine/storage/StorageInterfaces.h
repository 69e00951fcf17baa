#pragma once

#include "core/CloudMetricRecords.h"
#include "core/Date.h"
#include "core/UUID.h"
#include "storage/StorageRecords.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halvorin {

// The storage interfaces through which services reach the database. Every operation is one unit of work: one read,
// or one write transaction that commits entirely or not at all. Every operation may throw: the error that stopped
// the database from opening (the same error each time), SQLiteError, or a JSON encoding error.

class SnapshotRepository {
public:
    virtual ~SnapshotRepository() = default;

    // The cool-down and idle state of an alert key; none when the key has no row.
    virtual std::optional<PersistedAlertState> loadAlertState(const std::string& key) = 0;
    // Replaces both times of the key (an absent time clears its column); the rule-state columns are kept.
    virtual void saveAlertState(const PersistedAlertState& state) = 0;
    // Removes the key's whole row; a missing row is no error.
    virtual void removeAlertState(const std::string& key) = 0;

    virtual std::optional<std::string> loadCursor(const UUID& serverID, const std::string& stream) = 0;
    virtual void saveCursor(const std::string& cursor, const UUID& serverID, const std::string& stream) = 0;

    // Queues a cloud write, due at once. A pending row with the same deduplication key is replaced in place: it
    // keeps its id and takes the new content, creation time and due time with its attempt count back at 0.
    virtual void enqueueSync(const std::string& recordType, const std::string& recordID, const std::string& operation,
                             const std::vector<std::uint8_t>& payload, const std::string& deduplicationKey,
                             Date createdAt) = 0;
    // At most max(limit, 1) rows due at `now`, oldest creation time first, then by id.
    virtual std::vector<SyncOutboxItem> pendingSyncItems(std::int64_t limit, Date now) = 0;
    // Deletes the item's row unless it was queued again since it was read (another creation time, operation or
    // payload); then nothing changes.
    virtual void markSyncItemCompleted(const SyncOutboxItem& item) = 0;
    // Stores the caller's attempt count and next attempt time on the item's row, under the same guard.
    virtual void markSyncItemFailed(const SyncOutboxItem& item, std::int64_t attemptCount, Date nextAttemptAt) = 0;
    // Logs the event (a first logging of its id wins) and queues its "AlertEvent" record.
    virtual void recordAlertEvent(const CloudAlertEvent& event) = 0;
};

class DataDeletionPersistence {
public:
    virtual ~DataDeletionPersistence() = default;

    // Empties every monitoring table in one transaction; the server list and the metadata stay.
    virtual void deleteAllMonitoringData() = 0;
};

} // namespace halvorin
