#include "storage/TelemetryDatabase.h"

#include "core/CloudRecordFields.h"
#include "core/CloudSnapshotSummary.h"
#include "core/Json.h"
#include "storage/AlertRuleRows.h"
#include "storage/Outbox.h"
#include "storage/SnapshotRows.h"
#include "storage/StorageError.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <sqlite3.h>
#include <unordered_set>
#include <utility>

namespace halvorin {

namespace {

using Payload = std::vector<std::uint8_t>;

void queueWrite(sql::Connection& db, std::string_view recordType, const std::string& recordName,
                std::string_view operation, const Payload& payload, Date createdAt,
                std::optional<Date> nextAttemptAt = std::nullopt) {
    outbox::upsert(db, {.recordType = recordType,
                        .recordID = recordName,
                        .operation = operation,
                        .payload = payload,
                        .deduplicationKey = recordName,
                        .createdAt = createdAt,
                        .nextAttemptAt = nextAttemptAt});
}

// The cloud profile of a server: the fields the phone shows, never its SSH address or alert settings.
Payload serverProfilePayload(const ServerConfiguration& server, Date updatedAt) {
    const CloudRecordFields fields{{
        {"schemaVersion", CloudFieldValue::integer(1)},
        {"serverID", CloudFieldValue::string(server.id.uuidString())},
        {"displayName", CloudFieldValue::string(server.displayName)},
        {"accentHex", CloudFieldValue::string(server.accentHex)},
        {"isEnabled", CloudFieldValue::boolean(server.isEnabled)},
        {"updatedAt", CloudFieldValue::date(updatedAt)},
    }};
    return outbox::payloadBytes(encodeCloudRecordFields(fields));
}

std::vector<std::string> storedServerIDs(sql::Connection& db) {
    std::vector<std::string> ids;
    db.forEachRow("SELECT id FROM servers", {}, [&](const sql::Row& row) {
        try {
            ids.push_back(row.text("id"));
        } catch (const sql::RowDecodingError&) {
            // An id that is not text is no UUID either: its row stays.
        }
    });
    return ids;
}

void queueBucketDeletes(sql::Connection& db, const UUID& serverID, const Payload& emptyPayload, Date deletedAt) {
    std::vector<std::string> recordNames;
    db.forEachRow(R"(SELECT DISTINCT
    gpu_uuid,
    CAST(bucket_at / 300 AS INTEGER) * 300 AS cloud_bucket_at
FROM gpu_metric_buckets
WHERE server_id = ?)",
                  {serverID}, [&](const sql::Row& row) {
                      try {
                          CloudMetricBucket bucket;
                          bucket.serverID = serverID;
                          bucket.gpuUUID = row.text("gpu_uuid");
                          bucket.bucketAt =
                              Date::fromSecondsSince1970(static_cast<double>(row.int64("cloud_bucket_at")));
                          recordNames.push_back(bucket.recordName());
                      } catch (const sql::RowDecodingError&) {
                          // A row changed by hand that does not read names no cloud record.
                      }
                  });
    for (const std::string& name : recordNames) {
        queueWrite(db, CloudMetricBucket::kRecordType, name, outbox::kDelete, emptyPayload, deletedAt);
    }
}

std::vector<std::string> runIDs(sql::Connection& db, const UUID& serverID) {
    std::vector<std::string> ids;
    db.forEachRow("SELECT id FROM runs WHERE server_id = ?", {serverID}, [&](const sql::Row& row) {
        try {
            ids.push_back(row.text("id"));
        } catch (const sql::RowDecodingError&) {
            // A run id changed by hand into another type names no cloud record; the run's rows still go.
        }
    });
    return ids;
}

// The server's rules, and the rules of its runs, become tombstones dated `deletedAt`.
void tombstoneRules(sql::Connection& db, const UUID& serverID, const std::vector<std::string>& runs, Date deletedAt) {
    const std::unordered_set<std::string> runSet(runs.begin(), runs.end());
    std::vector<ExperimentAlertRule> owned;
    db.forEachRow("SELECT configuration_json FROM alert_rules", {}, [&](const sql::Row& row) {
        std::optional<ExperimentAlertRule> rule = alertrules::ruleFromColumn(row, "configuration_json");
        if (rule && (rule->serverID == serverID || (rule->runID && runSet.contains(*rule->runID)))) {
            owned.push_back(std::move(*rule));
        }
    });
    for (ExperimentAlertRule& rule : owned) {
        rule.isEnabled = false;
        rule.isDeleted = true;
        rule.updatedAt = deletedAt;
        alertrules::upsert(db, rule);
        alertrules::queueSave(db, rule);
    }
}

// Everything stored for a server that left the list, and the cloud deletes of its buckets and runs. Its alert
// events and alert state stay: events leave with retention.
void removeServerData(sql::Connection& db, const UUID& serverID, Date deletedAt, const Payload& emptyPayload) {
    queueBucketDeletes(db, serverID, emptyPayload, deletedAt);
    const std::vector<std::string> runs = runIDs(db, serverID);
    for (const std::string& run : runs) {
        queueWrite(db, CloudRecordType::kRun, CloudRecordIdentity::run(run), outbox::kDelete, emptyPayload, deletedAt);
    }
    tombstoneRules(db, serverID, runs, deletedAt);
    if (!runs.empty()) {
        db.execute("DELETE FROM run_events WHERE run_id IN (SELECT id FROM runs WHERE server_id = ?)", {serverID});
    }
    db.execute("DELETE FROM runs WHERE server_id = ?", {serverID});
    db.execute("DELETE FROM host_snapshots WHERE server_id = ?", {serverID});
    db.execute("DELETE FROM gpu_metric_buckets WHERE server_id = ?", {serverID});
    db.execute("DELETE FROM collection_cursors WHERE server_id = ?", {serverID});
}

void upsertServer(sql::Connection& db, const ServerConfiguration& server, Date updatedAt) {
    db.execute(R"(INSERT INTO servers (
    id, display_name, ssh_host, port, accent_hex, is_enabled, alerts_json, updated_at
) VALUES (?, ?, ?, ?, ?, ?, ?, ?)
ON CONFLICT(id) DO UPDATE SET
    display_name = excluded.display_name,
    ssh_host = excluded.ssh_host,
    port = excluded.port,
    accent_hex = excluded.accent_hex,
    is_enabled = excluded.is_enabled,
    alerts_json = excluded.alerts_json,
    updated_at = excluded.updated_at)",
               {server.id, server.displayName, server.sshHost, server.port, server.accentHex, server.isEnabled,
                outbox::payloadBytes(dumpJson(toJson(server.alerts))), updatedAt});
}

} // namespace

void TelemetryDatabase::saveServers(const std::vector<ServerConfiguration>& servers) {
    sql::DatabaseQueue& database = queue();
    const Date now = Date::fromSecondsSince1970(m_clock.wallSeconds());
    const Payload emptyPayload = outbox::payloadBytes(emptyCloudRecordPayload());
    bool removedAny = false;
    database.write([&](sql::Connection& db) {
        noteRunWrite(); // a server that left takes its runs along
        std::unordered_set<UUID> configured;
        for (const ServerConfiguration& server : servers) {
            configured.insert(server.id);
        }
        for (const std::string& storedID : storedServerIDs(db)) {
            // Compared as UUIDs, so that an id stored in another letter case never takes a configured server's
            // data with it. Text that is no UUID names no server's data and stays.
            const std::optional<UUID> removed = UUID::fromString(storedID);
            if (!removed || configured.contains(*removed)) {
                continue;
            }
            removeServerData(db, *removed, now, emptyPayload);
            removedAny = true;
            // The id as stored: a lower-case id still names its own row.
            db.execute("DELETE FROM servers WHERE id = ?", {storedID});
            queueWrite(db, CloudRecordType::kServerProfile, CloudRecordIdentity::serverProfile(*removed),
                       outbox::kDelete, emptyPayload, now);
            queueWrite(db, CloudRecordType::kLatestSnapshot, CloudRecordIdentity::latestSnapshot(*removed),
                       outbox::kDelete, emptyPayload, now);
        }
        for (const ServerConfiguration& server : servers) {
            upsertServer(db, server, now);
            queueWrite(db, CloudRecordType::kServerProfile, CloudRecordIdentity::serverProfile(server.id),
                       outbox::kSave, serverProfilePayload(server, now), now);
            if (!server.isEnabled) {
                queueWrite(db, CloudRecordType::kLatestSnapshot, CloudRecordIdentity::latestSnapshot(server.id),
                           outbox::kDelete, emptyPayload, now);
            }
        }
    });
    if (removedAny) {
        // The removed servers' rules became tombstones.
        refreshAlertRuleSet();
    }
}

namespace {

// Capture time that must pass after the last successful retention pass before a stored poll starts the next one.
constexpr double kRetentionIntervalSeconds = 900;
// Capture time that must pass after a failed retention pass before a stored poll tries it again: a pass that fails
// for want of space would otherwise fail again in every poll of every server.
constexpr double kRetentionRetrySeconds = 60;

// The host row's id: a new one, or the one of the row already stored for the same server and capture time.
std::int64_t upsertHost(sql::Connection& db, const HostSnapshot& snapshot) {
    db.execute(R"(INSERT INTO host_snapshots (server_id, captured_at, hostname, latency_ms)
VALUES (?, ?, ?, ?)
ON CONFLICT(server_id, captured_at) DO UPDATE SET
    hostname = excluded.hostname,
    latency_ms = excluded.latency_ms)",
               {snapshot.serverID(), snapshot.capturedAt(), snapshot.hostname(), snapshot.latencyMilliseconds()});
    std::optional<std::int64_t> id;
    db.forEachRow("SELECT id FROM host_snapshots WHERE server_id = ? AND captured_at = ?",
                  {snapshot.serverID(), snapshot.capturedAt()}, [&](const sql::Row& row) { id = row.int64("id"); });
    if (!id) {
        throw SQLiteError(SQLITE_ERROR, SQLITE_ERROR, "host snapshot ID를 생성하지 못했습니다.");
    }
    return *id;
}

void insertGPU(sql::Connection& db, std::int64_t hostID, const HostSnapshot& snapshot, const GPUDevice& gpu) {
    db.execute(R"(INSERT INTO gpu_snapshots (
    host_snapshot_id, server_id, captured_at, gpu_uuid, gpu_index, name,
    utilization, memory_used_mib, memory_total_mib, temperature_celsius,
    power_draw_watts, power_limit_watts, driver_version
) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?))",
               {hostID, snapshot.serverID(), snapshot.capturedAt(), gpu.uuid, gpu.index, gpu.name, gpu.utilization,
                gpu.memoryUsedMiB, gpu.memoryTotalMiB, gpu.temperatureCelsius, gpu.powerDrawWatts, gpu.powerLimitWatts,
                gpu.driverVersion});
}

// The GPU's five-minute cloud bucket, rewritten by every poll of its window and first due when the window closes,
// so that the cloud receives the window's latest sample.
void queueCloudBucket(sql::Connection& db, const HostSnapshot& snapshot, const GPUDevice& gpu, Date bucketStart) {
    const CloudMetricBucket bucket{.schemaVersion = 1,
                                   .serverID = snapshot.serverID(),
                                   .gpuUUID = gpu.uuid,
                                   .gpuIndex = gpu.index,
                                   .bucketAt = bucketStart,
                                   .sampleAt = snapshot.capturedAt(),
                                   .utilization = gpu.utilization,
                                   .memoryFraction = gpu.memoryFraction()};
    queueWrite(db, CloudMetricBucket::kRecordType, bucket.recordName(), outbox::kSave,
               outbox::payloadBytes(encodeCloudRecordFields(bucket.recordFields())), snapshot.capturedAt(),
               bucketStart.adding(CloudMetricBucket::kBucketSeconds));
}

void storeGPUs(sql::Connection& db, std::int64_t hostID, const HostSnapshot& snapshot) {
    const double t = snapshot.capturedAt().secondsSince1970;
    const double minuteStart = std::floor(t / 60) * 60;
    const Date bucketStart = CloudMetricBucket::bucketStart(snapshot.capturedAt());
    std::unordered_set<std::string_view> stored;
    for (const GPUDevice& gpu : snapshot.gpus()) {
        if (!stored.insert(gpu.uuid).second) {
            continue;
        }
        insertGPU(db, hostID, snapshot, gpu);
        snapshots::upsertMinuteBucket(db, snapshot.serverID(), gpu.uuid, minuteStart,
                                      snapshot.capturedAt().secondsSince1970, gpu.utilization, gpu.memoryFraction());
        queueCloudBucket(db, snapshot, gpu, bucketStart);
    }
}

void storeProcesses(sql::Connection& db, std::int64_t hostID, const HostSnapshot& snapshot) {
    std::set<std::pair<std::string_view, std::int64_t>> stored;
    for (const GPUProcessRecord& process : snapshot.processes()) {
        if (!stored.emplace(process.gpuUUID, process.pid).second) {
            continue;
        }
        db.execute(R"(INSERT INTO process_snapshots (
    host_snapshot_id, server_id, captured_at, gpu_uuid, gpu_index, pid,
    process_name, used_memory_mib, user_name, elapsed_seconds, command, working_directory
) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?))",
                   {hostID, snapshot.serverID(), snapshot.capturedAt(), process.gpuUUID, process.gpuIndex, process.pid,
                    process.processName, process.usedMemoryMiB, process.user, process.elapsedSeconds, process.command,
                    process.workingDirectory});
    }
}

} // namespace

void TelemetryDatabase::saveSnapshot(const HostSnapshot& snapshot, const ServerConfiguration& server) {
    sql::DatabaseQueue& database = queue();
    // Encoded before the transaction: an encoding error writes nothing.
    const Payload summary =
        outbox::payloadBytes(encodeCloudRecordFields(CloudSnapshotSummary::from(server, snapshot).recordFields()));
    database.write([&](sql::Connection& db) {
        const std::int64_t hostID = upsertHost(db, snapshot);
        // Storing the same server and capture time again replaces the poll's GPU and process rows.
        db.execute("DELETE FROM gpu_snapshots WHERE server_id = ? AND captured_at = ?",
                   {snapshot.serverID(), snapshot.capturedAt()});
        db.execute("DELETE FROM process_snapshots WHERE server_id = ? AND captured_at = ?",
                   {snapshot.serverID(), snapshot.capturedAt()});
        storeGPUs(db, hostID, snapshot);
        storeProcesses(db, hostID, snapshot);
        queueWrite(db, CloudRecordType::kLatestSnapshot, CloudRecordIdentity::latestSnapshot(snapshot.serverID()),
                   outbox::kSave, summary, snapshot.capturedAt());
    });

    // Retention follows the capture times of stored polls, not the wall clock. The pass runs in steps with other
    // units of work between them, so it is claimed before it starts: a poll saved while it runs, of any server,
    // neither waits for it nor starts a second pass that would settle again the cloud windows the running one has
    // read. A pass that fails releases its claim without moving the due time, and the first poll captured a minute
    // after the failed one's tries again. Until a pass succeeds, the saves that do not run one report the last
    // failure, so that it is not taken for mended in the minute before the retry.
    const Date capturedAt = snapshot.capturedAt();
    {
        const std::lock_guard lock(m_pruneMutex);
        if (m_pruneRunning || !(capturedAt.secondsSince(m_lastPrunedAt) >= kRetentionIntervalSeconds) ||
            !(capturedAt.secondsSince(m_lastFailedPruneAt) >= kRetentionRetrySeconds)) {
            if (m_pruneFailure) {
                std::rethrow_exception(m_pruneFailure);
            }
            return;
        }
        m_pruneRunning = true;
    }
    try {
        prune(capturedAt, m_afterRetentionStep);
    } catch (...) {
        const std::lock_guard lock(m_pruneMutex);
        m_pruneRunning = false;
        m_lastFailedPruneAt = std::max(m_lastFailedPruneAt, capturedAt);
        m_pruneFailure = std::current_exception();
        throw;
    }
    const std::lock_guard lock(m_pruneMutex);
    m_pruneRunning = false;
    m_lastPrunedAt = std::max(m_lastPrunedAt, capturedAt);
    m_pruneFailure = nullptr;
}

} // namespace halvorin
