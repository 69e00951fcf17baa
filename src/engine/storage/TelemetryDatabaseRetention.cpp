#include "storage/TelemetryDatabase.h"

#include "core/CloudRecordFields.h"
#include "storage/Outbox.h"
#include "storage/TelemetryDatabaseDetail.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace halvorin {

namespace {

// A five-minute cloud bucket that holds at least one expiring one-minute bucket.
struct ExpiringBucket {
    std::string storedServerID; // as stored, to match its minute rows
    std::string gpuUUID;
    std::int64_t start = 0; // seconds since 1970, a multiple of 300
    std::string recordName;
};

std::vector<ExpiringBucket> expiringBuckets(sql::Connection& db, double cutoff) {
    std::vector<ExpiringBucket> buckets;
    db.forEachRow(
        // The unary "+" keeps the planner from scanning the whole primary key for the sake of DISTINCT: the
        // expiring rows are found through the sample-time index, a small range in steady use.
        R"(SELECT DISTINCT
    +server_id AS server_id,
    +gpu_uuid AS gpu_uuid,
    CAST(bucket_at / 300 AS INTEGER) * 300 AS cloud_bucket_at
FROM gpu_metric_buckets
WHERE sample_at < ?)",
        {cutoff}, [&](const sql::Row& row) {
            try {
                ExpiringBucket bucket{row.text("server_id"), row.text("gpu_uuid"), row.int64("cloud_bucket_at"), {}};
                const std::optional<UUID> serverID = UUID::fromString(bucket.storedServerID);
                if (!serverID) {
                    return;
                }
                CloudMetricBucket record;
                record.serverID = *serverID;
                record.gpuUUID = bucket.gpuUUID;
                record.bucketAt = Date::fromSecondsSince1970(static_cast<double>(bucket.start));
                bucket.recordName = record.recordName();
                buckets.push_back(std::move(bucket));
            } catch (const sql::RowDecodingError&) {
                // A row changed by hand that does not read has no cloud record to delete.
            }
        });
    return buckets;
}

// Whether the window still holds a minute: one lookup in the primary key's index, with no row read. The range lets
// the index serve it; the cast picks the same five minutes as the query above.
bool holdsMinutes(sql::Connection& db, const ExpiringBucket& bucket) {
    return db.scalarInt64(
               R"(SELECT EXISTS(SELECT 1 FROM gpu_metric_buckets
WHERE server_id = ? AND gpu_uuid = ? AND bucket_at >= ? AND bucket_at < ?
    AND CAST(bucket_at / 300 AS INTEGER) * 300 = ?))",
               {bucket.storedServerID, bucket.gpuUUID, bucket.start - 300, bucket.start + 300, bucket.start}) == 1;
}

// Up to a limit of the window's expired minutes, through the primary key's range as above; the "+" keeps the
// planner off the sample-time index, whose range would cover every expired minute.
constexpr sql::SQL kDeleteWindowMinutes = R"(DELETE FROM gpu_metric_buckets WHERE rowid IN
    (SELECT rowid FROM gpu_metric_buckets
    WHERE server_id = ? AND gpu_uuid = ? AND bucket_at >= ? AND bucket_at < ?
        AND CAST(bucket_at / 300 AS INTEGER) * 300 = ? AND +sample_at < ? LIMIT ?))";
constexpr sql::SQL kUnsentSave = "SELECT EXISTS(SELECT 1 FROM sync_outbox WHERE deduplication_key = ? AND operation = "
                                 "'save' AND attempt_count = 0)";

// Removes up to `limit` expired minutes of the window and settles its cloud record in the same transaction, and
// returns how many minutes went. What decides the settlement (the expired minutes, and a save that never left the
// outbox) thus changes only together with it: a pass cut between two steps, and run again, finds each window either
// untouched or settled, never half done. A window whose expired minutes span steps is settled in each of them.
std::int64_t retireCloudBucket(sql::Connection& db, const ExpiringBucket& bucket, double cutoff, Date now,
                               std::int64_t limit, const std::vector<std::uint8_t>& emptyPayload) {
    const std::int64_t removed =
        db.execute(kDeleteWindowMinutes, {bucket.storedServerID, bucket.gpuUUID, bucket.start - 300, bucket.start + 300,
                                          bucket.start, cutoff, limit});
    if (removed == 0) {
        // Its expired minutes are gone: the step before took the last of them and settled the window (a window whose
        // minutes fill a step is looked at again by the next), or they went after the pass read them, with their
        // server, whose removal queued the record's delete, or with all data, which leaves the cloud alone. Nothing of
        // the window is left to settle. (No other pass runs meanwhile, so nothing else removes only the expiring
        // minutes of a window.)
        return 0;
    }
    // A save that never left the outbox (no attempt yet) means the cloud has never seen the bucket: nothing to
    // delete there. The save goes with the bucket's last minute; until then it may still be sent, and a later pass
    // then queues the delete. A save dropped here while the sync is sending it is settled by the send's mark, which
    // finds its row gone and queues the delete.
    if (db.scalarInt64(kUnsentSave, {bucket.recordName}) == 1) {
        if (!holdsMinutes(db, bucket)) {
            db.execute("DELETE FROM sync_outbox WHERE deduplication_key = ?", {bucket.recordName});
        }
        return removed;
    }
    outbox::upsert(db, {.recordType = CloudMetricBucket::kRecordType,
                        .recordID = bucket.recordName,
                        .operation = outbox::kDelete,
                        .payload = emptyPayload,
                        .deduplicationKey = bucket.recordName,
                        .createdAt = now,
                        .nextAttemptAt = std::nullopt});
    return removed;
}

// The statements of the deletion steps. Each finds its rows through an index range that stops at the step's limit,
// with no ordering that would make SQLite collect and sort every expired row first (EXPLAIN QUERY PLAN in the tests
// holds them to that). Comparisons are strict: a row exactly at a cutoff stays.
constexpr sql::SQL kNextMinuteServer =
    R"(SELECT server_id, EXISTS(SELECT 1 FROM gpu_metric_buckets AS expired
    WHERE expired.server_id = next.server_id AND expired.sample_at < ?) AS expires
FROM gpu_metric_buckets AS next WHERE server_id > ? ORDER BY server_id LIMIT 1)";
constexpr sql::SQL kDeleteServerMinutes = "DELETE FROM gpu_metric_buckets WHERE rowid IN "
                                          "(SELECT rowid FROM gpu_metric_buckets WHERE server_id = ? AND sample_at < ? "
                                          "LIMIT ?)";
constexpr sql::SQL kDeleteMinutes = "DELETE FROM gpu_metric_buckets WHERE rowid IN "
                                    "(SELECT rowid FROM gpu_metric_buckets WHERE sample_at < ? LIMIT ?)";
constexpr sql::SQL kNextPollServer =
    R"(SELECT server_id, EXISTS(SELECT 1 FROM host_snapshots AS expired
    WHERE expired.server_id = next.server_id AND expired.captured_at < ?) AS expires
FROM host_snapshots AS next WHERE server_id > ? ORDER BY server_id LIMIT 1)";
constexpr sql::SQL kDeleteServerPollGPUs = "DELETE FROM gpu_snapshots WHERE (server_id, captured_at) IN "
                                           "(SELECT server_id, captured_at FROM host_snapshots "
                                           "WHERE server_id = ? AND captured_at < ? LIMIT ?)";
constexpr sql::SQL kDeleteServerPollProcesses = "DELETE FROM process_snapshots WHERE (server_id, captured_at) IN "
                                                "(SELECT server_id, captured_at FROM host_snapshots "
                                                "WHERE server_id = ? AND captured_at < ? LIMIT ?)";
constexpr sql::SQL kDeleteServerPolls = "DELETE FROM host_snapshots WHERE id IN "
                                        "(SELECT id FROM host_snapshots WHERE server_id = ? AND captured_at < ? "
                                        "LIMIT ?)";
constexpr sql::SQL kDeletePollGPUs = "DELETE FROM gpu_snapshots WHERE (server_id, captured_at) IN "
                                     "(SELECT server_id, captured_at FROM host_snapshots WHERE captured_at < ? "
                                     "LIMIT ?)";
constexpr sql::SQL kDeletePollProcesses = "DELETE FROM process_snapshots WHERE (server_id, captured_at) IN "
                                          "(SELECT server_id, captured_at FROM host_snapshots WHERE captured_at < ? "
                                          "LIMIT ?)";
constexpr sql::SQL kDeletePolls = "DELETE FROM host_snapshots WHERE id IN "
                                  "(SELECT id FROM host_snapshots WHERE captured_at < ? LIMIT ?)";

// The server ids, in key order, that hold a row older than `cutoff`: one seek of the server index per server that
// holds rows. Ids that are not text, and the empty one (only a hand edit stores them), are left to the time-ordered
// steps.
std::vector<std::string> serversWithRowsBefore(sql::Connection& db, sql::SQL nextServer, double cutoff) {
    std::vector<std::string> servers;
    for (std::optional<std::string> after = std::string(); after;) {
        const std::string current = std::move(*after);
        after.reset();
        db.forEachRow(nextServer, {cutoff, current}, [&](const sql::Row& row) {
            try {
                after = row.text("server_id");
            } catch (const sql::RowDecodingError&) {
                return;
            }
            if (row.boolean("expires")) {
                servers.push_back(*after);
            }
        });
    }
    return servers;
}

} // namespace

void TelemetryDatabase::prune(Date now, const std::function<void()>& afterStep) {
    sql::DatabaseQueue& database = queue();
    const double rawCutoff = now.secondsSince1970 - kRawRetentionSeconds;
    const double historyCutoff = now.secondsSince1970 - kHistoryRetentionSeconds;
    const std::vector<std::uint8_t> emptyPayload = outbox::payloadBytes(emptyCloudRecordPayload());
    const std::int64_t polls = std::max<std::int64_t>(1, m_retentionSteps.polls);
    const std::int64_t rows = std::max<std::int64_t>(1, m_retentionSteps.rows);
    // Runs one step in its own transaction; true while a full step suggests that more remains.
    const auto step = [&](const std::function<bool(sql::Connection&)>& work) {
        const bool more = database.write(work);
        if (afterStep) {
            afterStep();
        }
        return more;
    };
    // Runs a reading of the pass as a unit of its own.
    const auto look = [&](const auto& work) {
        auto result = database.read(work);
        if (afterStep) {
            afterStep();
        }
        return result;
    };

    // Comparisons are strict: a row exactly at a cutoff stays.
    while (step([&](sql::Connection& db) {
        return db.execute("DELETE FROM alert_events WHERE rowid IN "
                          "(SELECT rowid FROM alert_events WHERE created_at < ? LIMIT ?)",
                          {historyCutoff, rows}) == rows;
    })) {
    }

    // The expiring five-minute windows are read once, before any of their minutes goes. A step takes up to its limit
    // of minutes, window by window, and settles each window it takes minutes from in the same transaction; the rest
    // of a window waits for the next step.
    const std::vector<ExpiringBucket> buckets =
        look([&](sql::Connection& db) { return expiringBuckets(db, historyCutoff); });
    for (std::size_t next = 0; next < buckets.size();) {
        step([&](sql::Connection& db) {
            // Windows without a minute left cost a lookup each and remove nothing: they count too.
            for (std::int64_t left = rows, windows = 0; next < buckets.size() && left > 0 && windows < rows;
                 ++windows) {
                const std::int64_t removed =
                    retireCloudBucket(db, buckets[next], historyCutoff, now, left, emptyPayload);
                left -= removed;
                if (left > 0 || removed == 0) {
                    ++next;
                }
            }
            return false;
        });
    }
    // What the windows left behind (rows that name no cloud window: a server id changed by hand, or a row that does
    // not read) goes in the steps below. They go server by server, each taking a server's expired rows through its
    // server-time index (the index range stops at the step's limit, so a step costs its own rows, not all that remain)
    // and filling up from the next server: a step rewrites a run of neighbouring pages that later steps leave alone,
    // and fewer pages pass through the write-ahead log and its checkpoints than in time order.
    const std::vector<std::string> minuteServers =
        look([&](sql::Connection& db) { return serversWithRowsBefore(db, kNextMinuteServer, historyCutoff); });
    for (std::size_t server = 0; server < minuteServers.size();) {
        step([&](sql::Connection& db) {
            for (std::int64_t left = rows; server < minuteServers.size(); ++server) {
                left -= db.execute(kDeleteServerMinutes, {minuteServers[server], historyCutoff, left});
                if (left == 0) {
                    break;
                }
            }
            return false;
        });
    }
    // Only a server id changed by hand (not text, or empty text) escapes the steps above; such rows go in time order.
    while (step([&](sql::Connection& db) { return db.execute(kDeleteMinutes, {historyCutoff, rows}) == rows; })) {
    }
    // A step's GPU and process rows go before their host rows, one statement each: the cascade would run a
    // sub-program per host row. The three statements pick the same polls: server and capture time are unique.
    const std::vector<std::string> pollServers =
        look([&](sql::Connection& db) { return serversWithRowsBefore(db, kNextPollServer, rawCutoff); });
    for (std::size_t server = 0; server < pollServers.size();) {
        step([&](sql::Connection& db) {
            for (std::int64_t left = polls; server < pollServers.size(); ++server) {
                const sql::Arguments arguments{pollServers[server], rawCutoff, left};
                db.execute(kDeleteServerPollGPUs, arguments);
                db.execute(kDeleteServerPollProcesses, arguments);
                left -= db.execute(kDeleteServerPolls, arguments);
                if (left == 0) {
                    break;
                }
            }
            return false;
        });
    }
    while (step([&](sql::Connection& db) {
        db.execute(kDeletePollGPUs, {rawCutoff, polls});
        db.execute(kDeletePollProcesses, {rawCutoff, polls});
        return db.execute(kDeletePolls, {rawCutoff, polls}) == polls;
    })) {
    }
}

std::vector<const char*> detail::TelemetryDatabaseAccess::retentionStepStatements() {
    std::vector<const char*> statements;
    for (const sql::SQL statement : {kDeleteWindowMinutes, kNextMinuteServer, kDeleteServerMinutes, kDeleteMinutes,
                                     kNextPollServer, kDeleteServerPollGPUs, kDeleteServerPollProcesses,
                                     kDeleteServerPolls, kDeletePollGPUs, kDeletePollProcesses, kDeletePolls}) {
        statements.push_back(statement.text());
    }
    return statements;
}

void TelemetryDatabase::deleteAllMonitoringData() {
    queue().write([this](sql::Connection& db) {
        noteRunWrite();
        db.execute("DELETE FROM host_snapshots");
        db.execute("DELETE FROM gpu_metric_buckets");
        db.execute("DELETE FROM run_metrics");
        db.execute("DELETE FROM run_events");
        db.execute("DELETE FROM runs");
        db.execute("DELETE FROM alert_events");
        db.execute("DELETE FROM alert_rules");
        db.execute("DELETE FROM alert_state");
        db.execute("DELETE FROM collection_cursors");
        db.execute("DELETE FROM sync_outbox");
    });
    refreshAlertRuleSet();
}

} // namespace halvorin
