#include "storage/TelemetryDatabase.h"

#include "core/CloudRecordFields.h"
#include "storage/AlertEventRows.h"
#include "storage/Outbox.h"

#include <algorithm>

namespace halvorin {

void TelemetryDatabase::enqueueSync(const std::string& recordType, const std::string& recordID,
                                    const std::string& operation, const std::vector<std::uint8_t>& payload,
                                    const std::string& deduplicationKey, Date createdAt) {
    queue().write([&](sql::Connection& db) {
        outbox::upsert(db, {.recordType = recordType,
                            .recordID = recordID,
                            .operation = operation,
                            .payload = payload,
                            .deduplicationKey = deduplicationKey,
                            .createdAt = createdAt,
                            .nextAttemptAt = std::nullopt});
    });
}

std::vector<SyncOutboxItem> TelemetryDatabase::pendingSyncItems(std::int64_t limit, Date now) {
    return queue().read([&](sql::Connection& db) {
        std::vector<SyncOutboxItem> items;
        db.forEachRow(R"(SELECT id, record_type, record_id, operation, payload,
       created_at, attempt_count, next_attempt_at
FROM sync_outbox
WHERE next_attempt_at <= ?
ORDER BY created_at, id
LIMIT ?)",
                      {now, std::max<std::int64_t>(limit, 1)}, [&](const sql::Row& row) {
                          if (auto item = outbox::itemFromRow(row)) {
                              items.push_back(std::move(*item));
                          }
                      });
        return items;
    });
}

namespace {

constexpr sql::SQL kQueuedKey = "SELECT EXISTS(SELECT 1 FROM sync_outbox WHERE deduplication_key = ?)";

// A five-minute window's save may leave the outbox while it is being sent, with no version in its place: a retention
// step drops a save that was never attempted once the window's last minute is gone, and the deletion of all data drops
// every row. Once the send was made the cloud may hold the window, as it may for any attempted save, and nothing else
// deletes it: so its mark queues the window's delete, due at `due`, in the same transaction that finds the row gone.
void queueDeleteOfDroppedWindow(sql::Connection& db, const SyncOutboxItem& item, Date now, Date due) {
    if (item.recordType != CloudMetricBucket::kRecordType || item.operation != outbox::kSave) {
        return;
    }
    // A window's record name is also its deduplication key.
    if (db.scalarInt64(kQueuedKey, {item.recordID}) == 1) {
        return;
    }
    outbox::upsert(db, {.recordType = CloudMetricBucket::kRecordType,
                        .recordID = item.recordID,
                        .operation = outbox::kDelete,
                        .payload = outbox::payloadBytes(emptyCloudRecordPayload()),
                        .deduplicationKey = item.recordID,
                        .createdAt = now,
                        .nextAttemptAt = due});
}

} // namespace

// Both marks act only on the version that was read: a row queued again meanwhile has another creation time,
// operation or payload and stays as it is. A window's save whose row is gone with nothing in its place gets its
// delete queued: at once after a completed send, after the retry delay after a failed one.
void TelemetryDatabase::markSyncItemCompleted(const SyncOutboxItem& item) {
    const Date now = Date::fromSecondsSince1970(m_clock.wallSeconds());
    queue().write([&](sql::Connection& db) {
        if (db.execute(R"(DELETE FROM sync_outbox
WHERE id = ? AND created_at = ? AND operation = ? AND payload = ?)",
                       {item.id, item.createdAt, item.operation, item.payload}) == 0) {
            queueDeleteOfDroppedWindow(db, item, now, now);
        }
    });
}

void TelemetryDatabase::markSyncItemFailed(const SyncOutboxItem& item, std::int64_t attemptCount, Date nextAttemptAt) {
    const Date now = Date::fromSecondsSince1970(m_clock.wallSeconds());
    queue().write([&](sql::Connection& db) {
        if (db.execute(R"(UPDATE sync_outbox
SET attempt_count = ?, next_attempt_at = ?
WHERE id = ? AND created_at = ? AND operation = ? AND payload = ?)",
                       {attemptCount, nextAttemptAt, item.id, item.createdAt, item.operation, item.payload}) == 0) {
            queueDeleteOfDroppedWindow(db, item, now, nextAttemptAt);
        }
    });
}

void TelemetryDatabase::recordAlertEvent(const CloudAlertEvent& event) {
    sql::DatabaseQueue& database = queue();
    const alertevents::PreparedEvent prepared = alertevents::prepare(event);
    database.write([&](sql::Connection& db) {
        alertevents::insert(db, event, prepared, std::nullopt);
        alertevents::queueSave(db, event, prepared);
    });
}

} // namespace halvorin
