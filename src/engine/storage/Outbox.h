#pragma once

#include "core/Date.h"
#include "storage/DatabaseAccess.h"
#include "storage/StorageRecords.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvorin::outbox {

inline constexpr std::string_view kSave = "save";
inline constexpr std::string_view kDelete = "delete";

// One cloud write, queued by a database writer inside its own write transaction.
struct Write {
    std::string_view recordType;
    std::string_view recordID;
    std::string_view operation;
    std::span<const std::uint8_t> payload;
    std::string_view deduplicationKey;
    Date createdAt;
    std::optional<Date> nextAttemptAt; // none: due at createdAt
};

// The outbox upsert: at most one row per deduplication key. A queued key keeps its row id and takes the new record
// type, record id, operation, payload, creation and due times, with its attempt count back at 0.
void upsert(sql::Connection& db, const Write& write);

// An item from a row of "SELECT id, record_type, record_id, operation, payload, created_at, attempt_count,
// next_attempt_at"; none when a column does not read as its declared type.
std::optional<SyncOutboxItem> itemFromRow(const sql::Row& row);

// The bytes of an encoded payload, for binding as a BLOB.
std::vector<std::uint8_t> payloadBytes(std::string_view encoded);

} // namespace halvorin::outbox
