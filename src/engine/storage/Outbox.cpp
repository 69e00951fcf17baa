/*
 * Writes rows of the sync outbox and reads them back. upsert binds a Write's fields to one
 * insert-or-update statement, itemFromRow turns a selected row into an item, and payloadBytes
 * turns encoded text into the bytes a payload is bound as.
 */
#include "storage/Outbox.h"

namespace halvorin::outbox {

void upsert(sql::Connection& db, const Write& write) {
    // The seven values bind to the seven placeholders in column order. attempt_count is the
    // literal 0 on both the insert and the update path, and the update never touches id. A missing
    // nextAttemptAt binds createdAt.
    db.execute(R"(INSERT INTO sync_outbox (
    record_type, record_id, operation, payload, deduplication_key,
    created_at, attempt_count, next_attempt_at
) VALUES (?, ?, ?, ?, ?, ?, 0, ?)
ON CONFLICT(deduplication_key) DO UPDATE SET
    record_type = excluded.record_type,
    record_id = excluded.record_id,
    operation = excluded.operation,
    payload = excluded.payload,
    created_at = excluded.created_at,
    attempt_count = 0,
    next_attempt_at = excluded.next_attempt_at)",
               {write.recordType, write.recordID, write.operation, write.payload, write.deduplicationKey,
                write.createdAt, write.nextAttemptAt.value_or(write.createdAt)});
}

std::optional<SyncOutboxItem> itemFromRow(const sql::Row& row) {
    // Only a RowDecodingError becomes none; any other exception from reading the row passes on to
    // the caller.
    try {
        return SyncOutboxItem{
            .id = row.int64("id"),
            .recordType = row.text("record_type"),
            .recordID = row.text("record_id"),
            .operation = row.text("operation"),
            .payload = row.blob("payload"),
            .createdAt = row.date("created_at"),
            .attemptCount = row.int64("attempt_count"),
            .nextAttemptAt = row.date("next_attempt_at"),
        };
    } catch (const sql::RowDecodingError&) {
        return std::nullopt;
    }
}

std::vector<std::uint8_t> payloadBytes(std::string_view encoded) {
    return std::vector<std::uint8_t>(encoded.begin(), encoded.end());
}

} // namespace halvorin::outbox
