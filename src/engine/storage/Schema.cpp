#include "storage/Schema.h"

#include <iterator>
#include <string_view>
#include <vector>

namespace halvorin {

namespace {

// Table statements are sent exactly as written here, line breaks and indentation included; SQLite keeps that text
// in sqlite_master.
constexpr sql::SQL kHubV1[] = {
    R"(CREATE TABLE metadata (
    key TEXT PRIMARY KEY NOT NULL,
    value TEXT NOT NULL
))",
    R"(CREATE TABLE servers (
    id TEXT PRIMARY KEY NOT NULL,
    display_name TEXT NOT NULL,
    ssh_host TEXT NOT NULL,
    port INTEGER NOT NULL,
    accent_hex TEXT NOT NULL,
    is_enabled INTEGER NOT NULL,
    alerts_json BLOB NOT NULL,
    updated_at DOUBLE NOT NULL
))",
    R"(CREATE TABLE host_snapshots (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    server_id TEXT NOT NULL,
    captured_at DOUBLE NOT NULL,
    hostname TEXT NOT NULL,
    latency_ms INTEGER NOT NULL,
    UNIQUE(server_id, captured_at)
))",
    R"(CREATE TABLE gpu_snapshots (
    host_snapshot_id INTEGER NOT NULL REFERENCES host_snapshots(id) ON DELETE CASCADE,
    server_id TEXT NOT NULL,
    captured_at DOUBLE NOT NULL,
    gpu_uuid TEXT NOT NULL,
    gpu_index INTEGER NOT NULL,
    name TEXT NOT NULL,
    utilization DOUBLE NOT NULL,
    memory_used_mib DOUBLE NOT NULL,
    memory_total_mib DOUBLE NOT NULL,
    temperature_celsius DOUBLE,
    power_draw_watts DOUBLE,
    power_limit_watts DOUBLE,
    driver_version TEXT NOT NULL,
    PRIMARY KEY(server_id, captured_at, gpu_uuid)
))",
    R"(CREATE TABLE process_snapshots (
    host_snapshot_id INTEGER NOT NULL REFERENCES host_snapshots(id) ON DELETE CASCADE,
    server_id TEXT NOT NULL,
    captured_at DOUBLE NOT NULL,
    gpu_uuid TEXT NOT NULL,
    gpu_index INTEGER NOT NULL,
    pid INTEGER NOT NULL,
    process_name TEXT NOT NULL,
    used_memory_mib DOUBLE NOT NULL,
    user_name TEXT,
    elapsed_seconds INTEGER,
    command TEXT,
    working_directory TEXT,
    PRIMARY KEY(server_id, captured_at, gpu_uuid, pid)
))",
    R"(CREATE TABLE gpu_metric_buckets (
    server_id TEXT NOT NULL,
    gpu_uuid TEXT NOT NULL,
    bucket_at DOUBLE NOT NULL,
    sample_at DOUBLE NOT NULL,
    utilization DOUBLE NOT NULL,
    memory_fraction DOUBLE NOT NULL,
    PRIMARY KEY(server_id, gpu_uuid, bucket_at)
))",
    R"(CREATE TABLE runs (
    id TEXT PRIMARY KEY NOT NULL,
    server_id TEXT NOT NULL,
    project TEXT,
    name TEXT NOT NULL,
    status TEXT NOT NULL,
    progress DOUBLE,
    eta DOUBLE,
    started_at DOUBLE NOT NULL,
    ended_at DOUBLE,
    updated_at DOUBLE NOT NULL,
    metadata_json BLOB
))",
    R"(CREATE TABLE run_metrics (
    run_id TEXT NOT NULL REFERENCES runs(id) ON DELETE CASCADE,
    sequence INTEGER NOT NULL,
    step INTEGER,
    recorded_at DOUBLE NOT NULL,
    metrics_json BLOB NOT NULL,
    PRIMARY KEY(run_id, sequence)
))",
    R"(CREATE TABLE run_events (
    event_id TEXT PRIMARY KEY NOT NULL,
    run_id TEXT NOT NULL,
    sequence INTEGER NOT NULL,
    type TEXT NOT NULL,
    recorded_at DOUBLE NOT NULL,
    payload_json BLOB NOT NULL,
    UNIQUE(run_id, sequence)
))",
    R"(CREATE TABLE alert_rules (
    id TEXT PRIMARY KEY NOT NULL,
    scope_type TEXT NOT NULL,
    scope_id TEXT,
    kind TEXT NOT NULL,
    is_enabled INTEGER NOT NULL,
    configuration_json BLOB NOT NULL,
    updated_at DOUBLE NOT NULL
))",
    R"(CREATE TABLE alert_events (
    event_id TEXT PRIMARY KEY NOT NULL,
    rule_id TEXT,
    scope_id TEXT,
    kind TEXT NOT NULL,
    title TEXT NOT NULL,
    body TEXT NOT NULL,
    created_at DOUBLE NOT NULL,
    payload_json BLOB
))",
    R"(CREATE TABLE alert_state (
    key TEXT PRIMARY KEY NOT NULL,
    last_sent_at DOUBLE,
    idle_since DOUBLE
))",
    R"(CREATE TABLE sync_outbox (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    record_type TEXT NOT NULL,
    record_id TEXT NOT NULL,
    operation TEXT NOT NULL,
    payload BLOB NOT NULL,
    deduplication_key TEXT NOT NULL UNIQUE,
    created_at DOUBLE NOT NULL,
    attempt_count INTEGER NOT NULL DEFAULT 0,
    next_attempt_at DOUBLE NOT NULL
))",
    R"(CREATE TABLE collection_cursors (
    server_id TEXT NOT NULL,
    stream TEXT NOT NULL,
    cursor_value TEXT NOT NULL,
    updated_at DOUBLE NOT NULL,
    PRIMARY KEY(server_id, stream)
))",
    "CREATE INDEX host_snapshots_server_date ON host_snapshots(server_id, captured_at DESC)",
    "CREATE INDEX gpu_snapshots_server_date ON gpu_snapshots(server_id, captured_at)",
    "CREATE INDEX process_snapshots_server_date ON process_snapshots(server_id, captured_at)",
    "CREATE INDEX metric_buckets_server_date ON gpu_metric_buckets(server_id, sample_at)",
    "CREATE INDEX sync_outbox_next_attempt ON sync_outbox(next_attempt_at, created_at)",
};

constexpr sql::SQL kHubV2Experiments[] = {
    "ALTER TABLE runs ADD COLUMN last_heartbeat_at DOUBLE",
    "ALTER TABLE runs ADD COLUMN last_step INTEGER",
    "ALTER TABLE runs ADD COLUMN metrics_json BLOB",
    "ALTER TABLE runs ADD COLUMN error_message TEXT",
    "CREATE INDEX runs_status_updated ON runs(status, updated_at)",
    "CREATE INDEX run_events_run_sequence ON run_events(run_id, sequence)",
};

constexpr sql::SQL kHubV3AlertEngine[] = {
    "ALTER TABLE alert_state ADD COLUMN armed BOOLEAN NOT NULL DEFAULT 1",
    "ALTER TABLE alert_state ADD COLUMN transition_version INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE alert_state ADD COLUMN last_value DOUBLE",
};

// Without an index on the child key, every host row that a retention pass or a repeated save deletes makes
// SQLite scan both child tables whole for the cascade: minutes per pass for a day of ten servers.
constexpr sql::SQL kHubV4SnapshotChildIndexes[] = {
    "CREATE INDEX gpu_snapshots_host ON gpu_snapshots(host_snapshot_id)",
    "CREATE INDEX process_snapshots_host ON process_snapshots(host_snapshot_id)",
};

// Indexes chosen with EXPLAIN QUERY PLAN. The retention pass finds expiring minute buckets and host rows by time
// alone; the restore reads a server's minute buckets in time order from an index that holds every column it needs,
// which also takes the place of the bucket server-date index, a prefix of it. The server-date indexes of the raw
// tables repeat a prefix of their primary keys (or, for host rows, of their unique key), which serve every query
// that used them, while costing each stored poll a b-tree insert per host, GPU and process row.
constexpr sql::SQL kHubV5QueryIndexes[] = {
    "CREATE INDEX gpu_metric_buckets_sample ON gpu_metric_buckets(sample_at)",
    "CREATE INDEX host_snapshots_captured ON host_snapshots(captured_at)",
    "CREATE INDEX gpu_metric_buckets_server_history ON gpu_metric_buckets(server_id, sample_at, gpu_uuid, "
    "utilization, memory_fraction)",
    "DROP INDEX metric_buckets_server_date",
    "DROP INDEX host_snapshots_server_date",
    "DROP INDEX gpu_snapshots_server_date",
    "DROP INDEX process_snapshots_server_date",
};

// The GPU and process rows of a poll are kept in their primary key's b-tree (WITHOUT ROWID), which saves the separate
// key index that repeated each row's server id, capture time and GPU uuid: close to a third of the file. They follow
// their host row through its server id and capture time, a prefix of their key, so that a host row's deletion finds
// them without an index of its own. Rows whose host row is gone are never read and are not carried over.
constexpr sql::SQL kHubV6ClusteredSnapshotRows[] = {
    "ALTER TABLE gpu_snapshots RENAME TO gpu_snapshots_before_v6",
    R"(CREATE TABLE gpu_snapshots (
    host_snapshot_id INTEGER NOT NULL,
    server_id TEXT NOT NULL,
    captured_at DOUBLE NOT NULL,
    gpu_uuid TEXT NOT NULL,
    gpu_index INTEGER NOT NULL,
    name TEXT NOT NULL,
    utilization DOUBLE NOT NULL,
    memory_used_mib DOUBLE NOT NULL,
    memory_total_mib DOUBLE NOT NULL,
    temperature_celsius DOUBLE,
    power_draw_watts DOUBLE,
    power_limit_watts DOUBLE,
    driver_version TEXT NOT NULL,
    PRIMARY KEY(server_id, captured_at, gpu_uuid),
    FOREIGN KEY(server_id, captured_at) REFERENCES host_snapshots(server_id, captured_at) ON DELETE CASCADE
) WITHOUT ROWID)",
    "INSERT INTO gpu_snapshots SELECT g.* FROM gpu_snapshots_before_v6 g JOIN host_snapshots h "
    "ON h.id = g.host_snapshot_id AND h.server_id = g.server_id AND h.captured_at = g.captured_at "
    "ORDER BY g.server_id, g.captured_at, g.gpu_uuid",
    "DROP TABLE gpu_snapshots_before_v6",
    "ALTER TABLE process_snapshots RENAME TO process_snapshots_before_v6",
    R"(CREATE TABLE process_snapshots (
    host_snapshot_id INTEGER NOT NULL,
    server_id TEXT NOT NULL,
    captured_at DOUBLE NOT NULL,
    gpu_uuid TEXT NOT NULL,
    gpu_index INTEGER NOT NULL,
    pid INTEGER NOT NULL,
    process_name TEXT NOT NULL,
    used_memory_mib DOUBLE NOT NULL,
    user_name TEXT,
    elapsed_seconds INTEGER,
    command TEXT,
    working_directory TEXT,
    PRIMARY KEY(server_id, captured_at, gpu_uuid, pid),
    FOREIGN KEY(server_id, captured_at) REFERENCES host_snapshots(server_id, captured_at) ON DELETE CASCADE
) WITHOUT ROWID)",
    "INSERT INTO process_snapshots SELECT p.* FROM process_snapshots_before_v6 p JOIN host_snapshots h "
    "ON h.id = p.host_snapshot_id AND h.server_id = p.server_id AND h.captured_at = p.captured_at "
    "ORDER BY p.server_id, p.captured_at, p.gpu_uuid, p.pid",
    "DROP TABLE process_snapshots_before_v6",
};

template <std::size_t N> sql::Migration migration(std::string_view identifier, const sql::SQL (&statements)[N]) {
    return {identifier, std::vector<sql::SQL>(std::begin(statements), std::end(statements))};
}

} // namespace

std::span<const sql::Migration> hubMigrations() {
    static const std::vector<sql::Migration> migrations{
        migration("hub-v1", kHubV1),
        migration("hub-v2-experiments", kHubV2Experiments),
        migration("hub-v3-alert-engine", kHubV3AlertEngine),
        migration("hub-v4-snapshot-child-indexes", kHubV4SnapshotChildIndexes),
        migration("hub-v5-query-indexes", kHubV5QueryIndexes),
        migration("hub-v6-clustered-snapshot-rows", kHubV6ClusteredSnapshotRows),
    };
    return migrations;
}

} // namespace halvorin
