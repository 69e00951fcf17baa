/*
 * Stores per-key alert state and per-server, per-stream collection cursors. Each call runs as one
 * unit on the database queue, reads through its read path and writes through its write path. Saves
 * are upserts on the table's conflict key, so saving the same key again replaces the row rather
 * than adding another. A stored row that fails to decode reads back as absent.
 */
#include "storage/TelemetryDatabase.h"

#include <string>
#include <unordered_map>

namespace halvorin {

// Returns no state both when no row matches and when the matching row does not decode.
std::optional<PersistedAlertState> TelemetryDatabase::loadAlertState(const std::string& key) {
    return queue().read([&](sql::Connection& db) {
        std::optional<PersistedAlertState> state;
        db.forEachRow("SELECT key, last_sent_at, idle_since FROM alert_state WHERE key = ?", {key},
                      [&](const sql::Row& row) {
                          try {
                              state = PersistedAlertState{row.text("key"), row.optionalDate("last_sent_at"),
                                                          row.optionalDate("idle_since")};
                          } catch (const sql::RowDecodingError&) {
                              // A row changed by hand that does not read counts as no state.
                          }
                      });
        return state;
    });
}

void TelemetryDatabase::saveAlertState(const PersistedAlertState& state) {
    queue().write([&](sql::Connection& db) {
        // ON CONFLICT(key) keeps one row per key: a second save overwrites both dates of the
        // first.
        db.execute(R"(INSERT INTO alert_state (key, last_sent_at, idle_since)
VALUES (?, ?, ?)
ON CONFLICT(key) DO UPDATE SET
    last_sent_at = excluded.last_sent_at,
    idle_since = excluded.idle_since)",
                   {state.key, state.lastSentAt, state.idleSince});
    });
}

void TelemetryDatabase::removeAlertState(const std::string& key) {
    // Removing a key that has no row changes nothing.
    queue().write([&](sql::Connection& db) { db.execute("DELETE FROM alert_state WHERE key = ?", {key}); });
}

std::optional<std::string> TelemetryDatabase::loadCursor(const UUID& serverID, const std::string& stream) {
    return queue().read([&](sql::Connection& db) {
        std::optional<std::string> cursor;
        db.forEachRow("SELECT cursor_value FROM collection_cursors WHERE server_id = ? AND stream = ?",
                      {serverID, stream}, [&](const sql::Row& row) {
                          try {
                              cursor = row.text("cursor_value");
                          } catch (const sql::RowDecodingError&) {
                              // As above: an unreadable cursor is no cursor, so collection starts afresh.
                          }
                      });
        return cursor;
    });
}

// Reads every cursor of the stream in one query and keeps only the wanted servers. With ids [A, B]
// and stored rows for A and C, the result is {A: cursor}. B is absent, so callers treat it as
// having no cursor.
std::unordered_map<UUID, std::string> TelemetryDatabase::loadCursors(const std::vector<UUID>& serverIDs,
                                                                     const std::string& stream) {
    // Matched by the id's text as it is bound, as loadCursor matches it.
    std::unordered_map<std::string, UUID> wanted;
    for (const UUID& id : serverIDs) {
        // Duplicate ids in the input collapse into one entry.
        wanted.insert_or_assign(id.uuidString(), id);
    }
    return queue().read([&](sql::Connection& db) {
        std::unordered_map<UUID, std::string> cursors;
        db.forEachRow("SELECT server_id, cursor_value FROM collection_cursors WHERE stream = ?", {stream},
                      [&](const sql::Row& row) {
                          try {
                              // An unreadable server id throws here, which skips the row before
                              // any lookup.
                              const auto found = wanted.find(row.text("server_id"));
                              if (found != wanted.end()) {
                                  cursors.insert_or_assign(found->second, row.text("cursor_value"));
                              }
                          } catch (const sql::RowDecodingError&) {
                              // As above: an unreadable cursor is no cursor.
                          }
                      });
        return cursors;
    });
}

void TelemetryDatabase::saveCursor(const std::string& cursor, const UUID& serverID, const std::string& stream) {
    // The time is taken at the call, before the write is queued, so updated_at records when the
    // save was asked for, not when the queue ran it.
    const Date now = Date::fromSecondsSince1970(m_clock.wallSeconds());
    queue().write([&](sql::Connection& db) {
        // One cursor row per server and stream; each save replaces the value and moves updated_at
        // forward.
        db.execute(R"(INSERT INTO collection_cursors (server_id, stream, cursor_value, updated_at)
VALUES (?, ?, ?, ?)
ON CONFLICT(server_id, stream) DO UPDATE SET
    cursor_value = excluded.cursor_value,
    updated_at = excluded.updated_at)",
                   {serverID, stream, cursor, now});
    });
}

} // namespace halvorin
