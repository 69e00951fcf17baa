#include "storage/TelemetryDatabase.h"

#include "core/CloudRecordFields.h"
#include "storage/Outbox.h"

#include <algorithm>
#include <functional>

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

// A save that never left the outbox (no attempt yet) means the cloud has never seen the bucket.
bool hasUnsentSave(sql::Connection& db, const std::string& recordName) {
    return db.scalarInt64("SELECT EXISTS(SELECT 1 FROM sync_outbox WHERE deduplication_key = ? AND operation = "
                          "'save' AND attempt_count = 0)",
                          {recordName}) == 1;
}

bool keepsMinutesAfterPass(sql::Connection& db, const ExpiringBucket& bucket, double cutoff) {
    // The range lets the primary key serve the lookup; the cast picks the same five minutes as the query above.
    return db.scalarInt64(R"(SELECT EXISTS(SELECT 1 FROM gpu_metric_buckets
WHERE server_id = ? AND gpu_uuid = ? AND bucket_at >= ? AND bucket_at < ?
    AND CAST(bucket_at / 300 AS INTEGER) * 300 = ? AND sample_at >= ?))",
                          {bucket.storedServerID, bucket.gpuUUID, bucket.start - 300, bucket.start + 300, bucket.start,
                           cutoff}) == 1;
}

void retireCloudBucket(sql::Connection& db, const ExpiringBucket& bucket, double cutoff, Date now,
                       const std::vector<std::uint8_t>& emptyPayload) {
    if (hasUnsentSave(db, bucket.recordName)) {
        // Nothing to delete in the cloud. The save goes with the bucket's last minute; until then it may still be
        // sent, and a later pass then queues the delete.
        if (!keepsMinutesAfterPass(db, bucket, cutoff)) {
            db.execute("DELETE FROM sync_outbox WHERE deduplication_key = ?", {bucket.recordName});
        }
        return;
    }
    outbox::upsert(db, {.recordType = CloudMetricBucket::kRecordType,
                        .recordID = bucket.recordName,
                        .operation = outbox::kDelete,
                        .payload = emptyPayload,
                        .deduplicationKey = bucket.recordName,
                        .createdAt = now,
                        .nextAttemptAt = std::nullopt});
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

    // Comparisons are strict: a row exactly at a cutoff stays.
    while (step([&](sql::Connection& db) {
        return db.execute("DELETE FROM alert_events WHERE rowid IN "
                          "(SELECT rowid FROM alert_events WHERE created_at < ? LIMIT ?)",
                          {historyCutoff, rows}) == rows;
    })) {
    }

    // Every expiring five-minute window is settled once, from the minutes as they are before any of them goes, so a
    // window whose minutes span two steps is not taken for one the cloud never saw.
    const std::vector<ExpiringBucket> buckets =
        database.read([&](sql::Connection& db) { return expiringBuckets(db, historyCutoff); });
    if (afterStep) {
        afterStep();
    }
    for (std::size_t first = 0; first < buckets.size(); first += static_cast<std::size_t>(rows)) {
        const std::size_t last = std::min(buckets.size(), first + static_cast<std::size_t>(rows));
        step([&](sql::Connection& db) {
            for (std::size_t i = first; i < last; ++i) {
                retireCloudBucket(db, buckets[i], historyCutoff, now, emptyPayload);
            }
            return false;
        });
    }
    // Steps take rows in the order of the keys they are stored under (server first), so that each step rewrites a
    // run of neighbouring pages that later steps leave alone, and fewer pages pass through the write-ahead log and
    // its checkpoints than in time order; the expiring rows are found through the time indexes ("+" keeps the
    // planner from walking a whole key index for the order instead).
    while (step([&](sql::Connection& db) {
        return db.execute("DELETE FROM gpu_metric_buckets WHERE rowid IN "
                          "(SELECT rowid FROM gpu_metric_buckets WHERE sample_at < ? "
                          "ORDER BY +server_id, +gpu_uuid, +bucket_at LIMIT ?)",
                          {historyCutoff, rows}) == rows;
    })) {
    }
    // A step's GPU and process rows go before their host rows, one statement each: the cascade would run a
    // sub-program per host row. The three statements pick the same polls: server and capture time are unique.
    while (step([&](sql::Connection& db) {
        db.execute("DELETE FROM gpu_snapshots WHERE (server_id, captured_at) IN "
                   "(SELECT server_id, captured_at FROM host_snapshots WHERE captured_at < ? "
                   "ORDER BY +server_id, +captured_at LIMIT ?)",
                   {rawCutoff, polls});
        db.execute("DELETE FROM process_snapshots WHERE (server_id, captured_at) IN "
                   "(SELECT server_id, captured_at FROM host_snapshots WHERE captured_at < ? "
                   "ORDER BY +server_id, +captured_at LIMIT ?)",
                   {rawCutoff, polls});
        return db.execute("DELETE FROM host_snapshots WHERE id IN "
                          "(SELECT id FROM host_snapshots WHERE captured_at < ? "
                          "ORDER BY +server_id, +captured_at LIMIT ?)",
                          {rawCutoff, polls}) == polls;
    })) {
    }
}

void TelemetryDatabase::deleteAllMonitoringData() {
    queue().write([](sql::Connection& db) {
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
