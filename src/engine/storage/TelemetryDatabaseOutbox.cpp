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

// Both marks act only on the version that was read: a row queued again meanwhile has another creation time,
// operation or payload and stays as it is.
void TelemetryDatabase::markSyncItemCompleted(const SyncOutboxItem& item) {
    queue().write([&](sql::Connection& db) {
        db.execute(R"(DELETE FROM sync_outbox
WHERE id = ? AND created_at = ? AND operation = ? AND payload = ?)",
                   {item.id, item.createdAt, item.operation, item.payload});
    });
}

void TelemetryDatabase::markSyncItemFailed(const SyncOutboxItem& item, std::int64_t attemptCount, Date nextAttemptAt) {
    queue().write([&](sql::Connection& db) {
        db.execute(R"(UPDATE sync_outbox
SET attempt_count = ?, next_attempt_at = ?
WHERE id = ? AND created_at = ? AND operation = ? AND payload = ?)",
                   {attemptCount, nextAttemptAt, item.id, item.createdAt, item.operation, item.payload});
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
