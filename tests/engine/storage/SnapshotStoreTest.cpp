/*
 * Tests what TelemetryDatabase::saveSnapshot writes for one poll: host, GPU and process rows,
 * one-minute metric buckets and sync outbox items. It also tests how saveServers mirrors the
 * server list and removes a dropped server's data. The SnapshotStore fixture opens the file with a
 * manual clock at 1800000500.25 and a raw connection that reads rows back as text. outbox() drains
 * every pending item keyed by record name. Retention tests detect a pass by whether an expired
 * host row of another server is gone. ServerList seeds two servers with polls, runs, rules and
 * alerts, marks the outbox done, then checks what the next saveServers queues.
 */
#include "storage/StorageError.h"
#include "storage/TelemetryDatabase.h"

#include "core/CloudRecordFields.h"
#include "core/CloudSnapshotSummary.h"
#include "core/Json.h"

#include "StorageTestSupport.h"
#include "support/CaseName.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

namespace halvorin {
namespace {

using testsupport::bytes;

const UUID kServerA = *UUID::fromString("0B7E3C1A-2F4D-4E5A-9C6B-7D8E9F0A1B2C");
const UUID kServerB = *UUID::fromString("1C8F4D2B-3A5E-4F6B-8D7C-8E9F0A1B2C3D");
const std::string kA = kServerA.uuidString();
const std::string kGPU0 = "GPU-8e1f7c2a-55aa-4c1e-9d3b-0f6a2b7c9e11";
const std::string kGPU1 = "GPU-1d2e3f4a-66bb-4d2f-8e4c-1a7b3c8d0f22";
// Not a multiple of 60: the poll lies inside its minute and its five minutes.
constexpr double kCaptured = 1'800'000'130.123456789;

// Fixed port, accent colour and idle alert, so the stored row and the cloud profile have known
// values.
ServerConfiguration server(const UUID& id, const std::string& name, bool enabled = true) {
    ServerConfiguration config;
    config.id = id;
    config.displayName = name;
    config.sshHost = "researcher@" + name + ".lab";
    config.port = 2222;
    config.accentHex = "F2A65A";
    config.isEnabled = enabled;
    config.alerts.idleEnabled = true;
    config.alerts.idleMinutes = 45;
    return config;
}

// Aggregate order: index, uuid, name, utilization, used and total MiB, temperature, power draw,
// power limit, driver.
GPUDevice gpu(std::int64_t index, const std::string& uuid, double utilization, double used, double total) {
    return GPUDevice{index, uuid, "NVIDIA H100 80GB HBM3", utilization, used, total, 71.0, 612.45, 700.0, "550.54.15"};
}

GPUProcessRecord process(const std::string& gpuUUID, std::int64_t gpuIndex, std::int64_t pid) {
    // Aggregate order: GPU uuid and index, pid, name, used MiB, user, elapsed seconds, command,
    // working directory.
    return GPUProcessRecord{gpuUUID,    gpuIndex,     pid,  "python3",
                            9052,       "researcher", 3725, "python3 train.py --config llama.yaml",
                            "/data/run"};
}

// By default one GPU at 20000 of 80000 MiB (fraction 0.25) with one process, hostname gpu-node-a
// and latency 180.
HostSnapshot poll(double capturedAt, std::vector<GPUDevice> gpus = {gpu(0, kGPU0, 97, 20000, 80000)},
                  std::vector<GPUProcessRecord> processes = {process(kGPU0, 0, 4242)}, const UUID& id = kServerA) {
    return HostSnapshot(id, "gpu-node-a", Date{capturedAt}, 180, std::move(gpus), std::move(processes));
}

// Turns payload bytes into text so they compare with the encoded record fields.
std::string text(const std::vector<std::uint8_t>& payload) {
    return std::string(payload.begin(), payload.end());
}

class SnapshotStore : public ::testing::Test {
protected:
    testsupport::ScratchFolder m_scratch;
    std::filesystem::path m_file = m_scratch.path() / "halvorin.sqlite";
    ManualClock m_clock{1'800'000'500.25};
    TelemetryDatabase m_db{m_file, m_clock};
    testsupport::RawDatabase m_raw{m_file};

    // Every pending item by record name.
    std::map<std::string, SyncOutboxItem> outbox() {
        std::map<std::string, SyncOutboxItem> items;
        for (SyncOutboxItem& item : m_db.pendingSyncItems(100000, Date{1e12})) {
            items.emplace(item.recordID, std::move(item));
        }
        return items;
    }

    // The condition is pasted into the SQL. The default "1" counts every row.
    std::int64_t count(const std::string& table, const std::string& condition = "1") {
        return m_raw.integer("SELECT COUNT(*) FROM " + table + " WHERE " + condition);
    }
};

TEST_F(SnapshotStore, aPollIsStoredWithItsRowsBucketsAndCloudRecords) {
    GPUDevice bare = gpu(1, kGPU1, 12.5, 1000, 40000);
    // Absent optional readings must be stored as NULL, not as zero.
    bare.temperatureCelsius = std::nullopt;
    bare.powerDrawWatts = std::nullopt;
    bare.powerLimitWatts = std::nullopt;
    // A process with no user, elapsed time, command or directory.
    GPUProcessRecord anonymous{kGPU1, 1, 77, "a.out", 512, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    const HostSnapshot snapshot =
        poll(kCaptured, {gpu(0, kGPU0, 97, 20000, 80000), bare}, {process(kGPU0, 0, 4242), anonymous});
    const ServerConfiguration config = server(kServerA, "a100-box");

    m_db.saveSnapshot(snapshot, config);

    const std::int64_t hostID = m_raw.integer("SELECT id FROM host_snapshots");
    EXPECT_EQ(m_raw.text("SELECT server_id || '|' || hostname || '|' || latency_ms FROM host_snapshots"),
              kA + "|gpu-node-a|180");
    // The capture time is stored as a full-precision real and compared as a double.
    EXPECT_EQ(m_raw.real("SELECT captured_at FROM host_snapshots"), kCaptured);
    EXPECT_EQ(
        m_raw.column(
            "SELECT host_snapshot_id || '|' || server_id || '|' || gpu_index || '|' || name || '|' || "
            "utilization || '|' || memory_used_mib || '|' || memory_total_mib || '|' || "
            "IFNULL(temperature_celsius, 'null') || '|' || IFNULL(power_draw_watts, 'null') || '|' "
            "|| IFNULL(power_limit_watts, 'null') || '|' || driver_version FROM gpu_snapshots ORDER BY gpu_index"),
        (std::vector<std::string>{std::to_string(hostID) + "|" + kA +
                                      "|0|NVIDIA H100 80GB HBM3|97.0|20000.0|80000.0|71.0|612.45|700.0|"
                                      "550.54.15",
                                  std::to_string(hostID) + "|" + kA +
                                      "|1|NVIDIA H100 80GB HBM3|12.5|1000.0|40000.0|null|null|null|"
                                      "550.54.15"}));
    EXPECT_EQ(m_raw.column("SELECT gpu_uuid || '|' || gpu_index || '|' || pid || '|' || process_name || '|' || "
                           "used_memory_mib || '|' || IFNULL(user_name, 'null') || '|' || "
                           "IFNULL(elapsed_seconds, 'null') || '|' || IFNULL(command, 'null') || '|' || "
                           "IFNULL(working_directory, 'null') FROM process_snapshots ORDER BY pid"),
              (std::vector<std::string>{kGPU1 + "|1|77|a.out|512.0|null|null|null|null",
                                        kGPU0 + "|0|4242|python3|9052.0|researcher|3725|python3 train.py --config "
                                                "llama.yaml|/data/run"}));
    // Process rows repeat the host id, server id and capture time of their host.
    EXPECT_EQ(count("process_snapshots", "host_snapshot_id = " + std::to_string(hostID) + " AND server_id = '" + kA +
                                             "' AND captured_at = (SELECT captured_at FROM host_snapshots)"),
              2);
    // Minute 1800000120 is floor(1800000130.12/60)*60. GPU 1's fraction is 1000/40000 = 0.025, and
    // rows sort "GPU-1d…" before "GPU-8e…".
    EXPECT_EQ(m_raw.column("SELECT gpu_uuid || '|' || bucket_at || '|' || utilization || '|' || memory_fraction "
                           "FROM gpu_metric_buckets ORDER BY gpu_uuid"),
              (std::vector<std::string>{kGPU1 + "|1800000120.0|12.5|0.025", kGPU0 + "|1800000120.0|97.0|0.25"}));
    EXPECT_EQ(count("gpu_metric_buckets", "sample_at = (SELECT captured_at FROM host_snapshots)"), 2);

    const std::map<std::string, SyncOutboxItem> items = outbox();
    // Three items: the latest snapshot and one bucket record per GPU.
    ASSERT_EQ(items.size(), 3U);
    const SyncOutboxItem& latest = items.at("latest-snapshot-" + kA);
    EXPECT_EQ(latest.recordType, "LatestSnapshot");
    EXPECT_EQ(latest.operation, "save");
    EXPECT_EQ(text(latest.payload),
              encodeCloudRecordFields(CloudSnapshotSummary::from(config, snapshot).recordFields()));
    // The latest snapshot is due at its capture time, so it can be sent at once.
    EXPECT_EQ(latest.createdAt, Date{kCaptured});
    EXPECT_EQ(latest.nextAttemptAt, Date{kCaptured});
    // Cloud bucket names use the five-minute window in whole seconds: floor(1800000130.12/300)*300
    // = 1800000000.
    const SyncOutboxItem& bucket = items.at("metric-bucket-" + kA + "-" + kGPU1 + "-1800000000");
    EXPECT_EQ(bucket.recordType, "MetricBucket");
    EXPECT_EQ(bucket.operation, "save");
    EXPECT_EQ(
        decodeCloudRecordFields(text(bucket.payload)),
        (CloudMetricBucket{1, kServerA, kGPU1, 1, Date{1'800'000'000}, Date{kCaptured}, 12.5, 0.025}.recordFields()));
    EXPECT_EQ(bucket.createdAt, Date{kCaptured});
    // Due at window start plus 300 = 1800000300, when the five-minute window closes.
    EXPECT_EQ(bucket.nextAttemptAt, Date{1'800'000'300});
    EXPECT_TRUE(items.contains("metric-bucket-" + kA + "-" + kGPU0 + "-1800000000"));
}

// A capture time and the minute and five-minute starts it should fall into.
struct BucketTimeCase {
    const char* name;
    double capturedAt;
    double minuteStart;
    double cloudBucketStart;
};

class BucketTimes : public SnapshotStore, public ::testing::WithParamInterface<BucketTimeCase> {};

TEST_P(BucketTimes, aPollFallsIntoItsMinuteAndItsFiveMinutes) {
    const BucketTimeCase& row = GetParam();
    m_db.saveSnapshot(poll(row.capturedAt), server(kServerA, "a100-box"));

    EXPECT_EQ(m_raw.real("SELECT bucket_at FROM gpu_metric_buckets"), row.minuteStart);
    const std::string name =
        "metric-bucket-" + kA + "-" + kGPU0 + "-" + std::to_string(static_cast<std::int64_t>(row.cloudBucketStart));
    const std::map<std::string, SyncOutboxItem> items = outbox();
    ASSERT_TRUE(items.contains(name)) << name;
    EXPECT_EQ(items.at(name).nextAttemptAt, Date{row.cloudBucketStart + 300});
}

// 359.5 falls in minute 300 and window 300. 299.9 falls in minute 240 but window 0. 600 sits on
// both boundaries. -0.5 rounds toward minus infinity to minute -60 and window -300, named "-300".
INSTANTIATE_TEST_SUITE_P(SnapshotStore, BucketTimes,
                         ::testing::Values(BucketTimeCase{"lateInAWindow", 359.5, 300, 300},
                                           BucketTimeCase{"justBeforeAWindowEnds", 299.9, 240, 0},
                                           BucketTimeCase{"exactlyOnABoundary", 600, 600, 600},
                                           BucketTimeCase{"beforeNineteenSeventyRoundsDown", -0.5, -60, -300}),
                         testsupport::CaseName{});

// The bucket fraction is held between 0 and 1: a zero total gives 0, 90000/80000 becomes 1.0 and
// -5/80000 becomes 0.0.
TEST_F(SnapshotStore, theMemoryFractionIsBoundedAndZeroWithoutATotal) {
    m_db.saveSnapshot(poll(kCaptured,
                           {gpu(0, "GPU-no-total", 10, 500, 0), gpu(1, "GPU-overfull", 10, 90000, 80000),
                            gpu(2, "GPU-negative", 10, -5, 80000)},
                           {}),
                      server(kServerA, "a100-box"));
    EXPECT_EQ(m_raw.column("SELECT gpu_uuid || '=' || memory_fraction FROM gpu_metric_buckets ORDER BY gpu_uuid"),
              (std::vector<std::string>{"GPU-negative=0.0", "GPU-no-total=0.0", "GPU-overfull=1.0"}));
}

// The same server and capture time updates the host row under its old id and replaces its GPU and
// process rows.
TEST_F(SnapshotStore, storingAPollAgainReplacesItsRowsInPlace) {
    const ServerConfiguration config = server(kServerA, "a100-box");
    m_db.saveSnapshot(poll(kCaptured, {gpu(0, kGPU0, 97, 20000, 80000), gpu(1, kGPU1, 50, 100, 80000)},
                           {process(kGPU0, 0, 1), process(kGPU0, 0, 2), process(kGPU1, 1, 3)}),
                      config);
    const std::int64_t hostID = m_raw.integer("SELECT id FROM host_snapshots");

    m_db.saveSnapshot(HostSnapshot(kServerA, "renamed-node", Date{kCaptured}, 999, {gpu(0, kGPU0, 3, 100, 80000)},
                                   {process(kGPU0, 0, 9)}),
                      config);

    EXPECT_EQ(m_raw.text("SELECT id || '|' || hostname || '|' || latency_ms FROM host_snapshots"),
              std::to_string(hostID) + "|renamed-node|999");
    EXPECT_EQ(m_raw.column("SELECT gpu_uuid || '=' || utilization FROM gpu_snapshots"),
              (std::vector<std::string>{kGPU0 + "=3.0"}));
    EXPECT_EQ(m_raw.column("SELECT pid FROM process_snapshots"), (std::vector<std::string>{"9"}));
    // GPU 1's bucket from the first save stays. GPU 0's bucket for the same minute takes the new
    // value.
    EXPECT_EQ(m_raw.column("SELECT gpu_uuid || '=' || utilization FROM gpu_metric_buckets ORDER BY gpu_uuid"),
              (std::vector<std::string>{kGPU1 + "=50.0", kGPU0 + "=3.0"}));
    EXPECT_EQ(count("sync_outbox"), 3) << "one pending row per record";
}

// 125 and 170.5 share minute 1800000120, so the second poll overwrites the first with 40 % and
// 0.5. 290 opens minute 1800000240 in the same five-minute window.
TEST_F(SnapshotStore, laterPollsOfAWindowRewriteItsBucketsWithTheLatestSample) {
    const ServerConfiguration config = server(kServerA, "a100-box");
    m_db.saveSnapshot(poll(1'800'000'125), config);
    m_db.saveSnapshot(poll(1'800'000'170.5, {gpu(0, kGPU0, 40, 40000, 80000)}), config);
    m_db.saveSnapshot(poll(1'800'000'290, {gpu(0, kGPU0, 60, 60000, 80000)}), config);

    EXPECT_EQ(m_raw.column("SELECT bucket_at || '|' || sample_at || '|' || utilization || '|' || memory_fraction "
                           "FROM gpu_metric_buckets ORDER BY bucket_at"),
              (std::vector<std::string>{"1800000120.0|1800000170.5|40.0|0.5", "1800000240.0|1800000290.0|60.0|0.75"}));
    const std::map<std::string, SyncOutboxItem> items = outbox();
    // Two items: the latest snapshot, and one bucket record rewritten in place for the window.
    ASSERT_EQ(items.size(), 2U);
    const SyncOutboxItem& bucket = items.at("metric-bucket-" + kA + "-" + kGPU0 + "-1800000000");
    EXPECT_EQ(decodeCloudRecordFields(text(bucket.payload)).values.at("sampleAt"),
              CloudFieldValue::date(Date{1'800'000'290}));
    EXPECT_EQ(bucket.createdAt, Date{1'800'000'290});
    // The due time stays at the window's end, 1800000300, not the newest sample.
    EXPECT_EQ(bucket.nextAttemptAt, Date{1'800'000'300}) << "still due when its window closes";
}

TEST_F(SnapshotStore, aPollWithoutGPUsStoresTheHostAndTheLatestSnapshotOnly) {
    // With no GPUs there are no bucket records to queue.
    m_db.saveSnapshot(poll(kCaptured, {}, {}), server(kServerA, "a100-box"));

    EXPECT_EQ(count("host_snapshots"), 1);
    EXPECT_EQ(count("gpu_snapshots") + count("process_snapshots") + count("gpu_metric_buckets"), 0);
    const std::map<std::string, SyncOutboxItem> items = outbox();
    ASSERT_EQ(items.size(), 1U);
    EXPECT_EQ(items.begin()->first, "latest-snapshot-" + kA);
}

// A GPU listed twice, or one process listed twice on a GPU (as a process on two instances of a partitioned GPU
// can be), would break the rows' keys and lose every poll of the server.
TEST_F(SnapshotStore, aRepeatedGPUOrProcessIsStoredOnceAndThePollIsKept) {
    // Same GPU and pid as the first process but with 1 MiB. The stored row keeps the first copy's
    // 9052 MiB.
    GPUProcessRecord second = process(kGPU0, 0, 4242);
    second.usedMemoryMiB = 1;
    m_db.saveSnapshot(poll(kCaptured, {gpu(0, kGPU0, 97, 20000, 80000), gpu(1, kGPU0, 5, 10, 80000)},
                           {process(kGPU0, 0, 4242), second}),
                      server(kServerA, "a100-box"));

    // Of the two GPUs sharing kGPU0, only the first listed (index 0) is stored.
    EXPECT_EQ(m_raw.column("SELECT gpu_index || '=' || utilization FROM gpu_snapshots"),
              (std::vector<std::string>{"0=97.0"}));
    EXPECT_EQ(m_raw.column("SELECT used_memory_mib FROM process_snapshots"), (std::vector<std::string>{"9052.0"}));
    EXPECT_EQ(m_raw.column("SELECT utilization FROM gpu_metric_buckets"), (std::vector<std::string>{"97.0"}));
}

TEST_F(SnapshotStore, aSummaryThatCannotBeEncodedWritesNothing) {
    // A NaN utilization cannot be written as JSON. The throw comes before any row or item is kept.
    EXPECT_THROW(m_db.saveSnapshot(poll(kCaptured, {gpu(0, kGPU0, std::nan(""), 1, 2)}), server(kServerA, "a")),
                 JsonError);
    EXPECT_EQ(count("host_snapshots") + count("sync_outbox"), 0);
}

TEST_F(SnapshotStore, aFailingStatementRollsTheWholePollBack) {
    // The trigger aborts the process insert, the step after the host and GPU rows.
    m_raw.exec("CREATE TRIGGER refuse BEFORE INSERT ON process_snapshots BEGIN SELECT RAISE(ABORT, 'disk full'); END");

    EXPECT_THROW(m_db.saveSnapshot(poll(kCaptured), server(kServerA, "a100-box")), SQLiteError);

    // Host, GPU, bucket and outbox writes all roll back with the failed insert.
    EXPECT_EQ(count("host_snapshots") + count("gpu_snapshots") + count("gpu_metric_buckets") + count("sync_outbox"), 0);
}

// Retention runs on the capture times of stored polls. Each case stores polls at the given offsets from kCaptured
// and then looks whether the last one started a pass, seen by a host row that expires at the last poll's time.
struct PassCase {
    const char* name;
    std::vector<double> earlierOffsets;
    double lastOffset;
    bool passes;
};

class RetentionStart : public SnapshotStore, public ::testing::WithParamInterface<PassCase> {};

// B's host row is 0.5 s older than a day before the last capture, so only a pass run at that poll
// removes it.
TEST_P(RetentionStart, aPassStartsAtMostOnceEveryFifteenMinutesOfCaptureTime) {
    const PassCase& row = GetParam();
    const ServerConfiguration config = server(kServerA, "a100-box");
    for (double offset : row.earlierOffsets) {
        m_db.saveSnapshot(poll(kCaptured + offset), config);
    }
    const double last = kCaptured + row.lastOffset;
    // Another server's row, so it cannot be replaced by the polls under test.
    m_raw.insertHost(kServerB.uuidString(), last - 86400 - 0.5);

    m_db.saveSnapshot(poll(last), config);

    EXPECT_EQ(count("host_snapshots", "server_id = '" + kServerB.uuidString() + "'"), row.passes ? 0 : 1);
}

// The first poll passes. 899 s later is too soon and 900 s is enough. A capture 5000 s before the
// last pass starts none. With polls at 0 and 600, only 0 passes, so 900 is measured from 0.
INSTANTIATE_TEST_SUITE_P(SnapshotStore, RetentionStart,
                         ::testing::Values(PassCase{"theFirstPollAfterLaunch", {}, 0, true},
                                           PassCase{"aPoll899SecondsLater", {0}, 899, false},
                                           PassCase{"aPoll900SecondsLater", {0}, 900, true},
                                           PassCase{"aPollCapturedBeforeTheLastPass", {0}, -5000, false},
                                           PassCase{"countedFromTheLastPassNotTheLastPoll", {0, 600}, 900, true}),
                         testsupport::CaseName{});

TEST_F(SnapshotStore, aFailedPassKeepsThePollAndIsTriedAgainAMinuteLater) {
    const ServerConfiguration config = server(kServerA, "a100-box");
    // Older than 604800 s (seven days) before the capture, so a pass at this poll tries to delete
    // it.
    m_raw.insertAlertEvent("old-alert", kCaptured - 604800 - 1);
    m_raw.exec("CREATE TRIGGER refuse BEFORE DELETE ON alert_events BEGIN SELECT RAISE(ABORT, 'locked'); END");

    // The poll's rows are kept although the pass failed and the call throws.
    EXPECT_THROW(m_db.saveSnapshot(poll(kCaptured), config), SQLiteError);
    EXPECT_EQ(count("host_snapshots"), 1);
    EXPECT_EQ(count("alert_events"), 1);

    m_raw.exec("DROP TRIGGER refuse");
    // Only 60 s later, well under fifteen minutes, the pass runs and now succeeds.
    m_db.saveSnapshot(poll(kCaptured + 60), config);
    EXPECT_EQ(count("host_snapshots"), 2);
    EXPECT_EQ(count("alert_events"), 0) << "the pass runs again with the first poll a minute later";
}

// --- The server list ---

constexpr double kNow = 1'800'000'500.25; // the fixture clock's time: every row and item of saveServers carries it

// Fixed fields, so a test can rebuild the rule and compare it with a stored tombstone.
ExperimentAlertRule rule(const std::string& id, std::optional<UUID> serverID, std::optional<std::string> runID) {
    return ExperimentAlertRule{.id = id,
                               .kind = ExperimentAlertRuleKind::failed,
                               .isEnabled = true,
                               .serverID = serverID,
                               .runID = std::move(runID),
                               .metricName = std::nullopt,
                               .threshold = std::nullopt,
                               .durationSeconds = 0,
                               .cooldownSeconds = 300,
                               .updatedAt = Date{1'700'000'000.5},
                               .isDeleted = false};
}

class ServerList : public SnapshotStore {
protected:
    // Gives the server a run with one metric, one event and a collection cursor, so a removal can
    // be checked across those tables.
    void addRun(const std::string& id, const UUID& serverID) {
        const std::string server = serverID.uuidString();
        m_raw.exec("INSERT INTO runs (id, server_id, name, status, started_at, updated_at) VALUES ('" + id + "', '" +
                   server + "', 'llama', 'running', 1, 2)");
        m_raw.exec("INSERT INTO run_metrics (run_id, sequence, recorded_at, metrics_json) VALUES ('" + id +
                   "', 1, 2, x'7B7D')");
        m_raw.exec("INSERT INTO run_events (event_id, run_id, sequence, type, recorded_at, payload_json) VALUES ('" +
                   id + "-1', '" + id + "', 1, 'start', 1, x'7B7D')");
        // Positional VALUES: server id, cursor name, position, update time.
        m_raw.exec("INSERT INTO collection_cursors VALUES ('" + server + "', 'experiment-journal', '1:1', 2)");
    }

    // Two polls in different five-minute windows with two GPUs, a run with its rows and cursor, and rules of its
    // own, of its run, and of nobody in particular; the same poll and run for server B.
    void storeTwoServers() {
        m_db.saveServers({server(kServerA, "a100-box"), server(kServerB, "h100-box")});
        for (const UUID& id : {kServerA, kServerB}) {
            const ServerConfiguration config = server(id, "box");
            const std::vector<GPUDevice> gpus{gpu(0, kGPU0, 97, 20000, 80000), gpu(1, kGPU1, 5, 10, 80000)};
            // Captures at 1800000000 and 1800000300 fall in different five-minute windows, giving
            // each GPU two cloud bucket records.
            m_db.saveSnapshot(poll(1'800'000'000, gpus, {}, id), config);
            m_db.saveSnapshot(poll(1'800'000'300, gpus, {}, id), config);
            addRun("run-" + id.uuidString(), id);
        }
        m_db.saveAlertRule(rule("rule-of-a", kServerA, std::nullopt));
        m_db.saveAlertRule(rule("rule-of-a-run", std::nullopt, "run-" + kA));
        m_db.saveAlertRule(rule("rule-of-b", kServerB, std::nullopt));
        m_db.saveAlertRule(rule("rule-of-all", std::nullopt, std::nullopt));
        m_raw.insertAlertEvent("alert-of-a", 1'800'000'100);
        m_raw.exec("INSERT INTO alert_state (key, last_sent_at) VALUES ('temperature:" + kA + "', 1)");
        // Marks every item completed, so outbox() afterwards shows only what the next call queues.
        for (const SyncOutboxItem& item : m_db.pendingSyncItems(1000, Date{1e12})) {
            m_db.markSyncItemCompleted(item);
        }
    }

    // Rows across the five tables keyed by server_id. Process, run metric and run event rows are
    // counted separately where needed.
    std::int64_t rowsOf(const UUID& id) {
        const std::string where = "server_id = '" + id.uuidString() + "'";
        return count("host_snapshots", where) + count("gpu_snapshots", where) + count("gpu_metric_buckets", where) +
               count("runs", where) + count("collection_cursors", where);
    }
};

// Both servers are written with the clock time. A's alert settings must survive as a blob that
// parses back to the same configuration.
TEST_F(ServerList, theListIsMirroredAndEachServerQueuesItsProfile) {
    ServerConfiguration a = server(kServerA, "a100-box");
    a.alerts.temperatureThreshold = 85.5;
    m_db.saveServers({a, server(kServerB, "h100-box", false)});

    EXPECT_EQ(m_raw.column("SELECT id || '|' || display_name || '|' || ssh_host || '|' || port || '|' || accent_hex "
                           "|| '|' || is_enabled || '|' || updated_at FROM servers ORDER BY display_name"),
              (std::vector<std::string>{kA + "|a100-box|researcher@a100-box.lab|2222|F2A65A|1|1800000500.25",
                                        kServerB.uuidString() +
                                            "|h100-box|researcher@h100-box.lab|2222|F2A65A|0|1800000500.25"}));
    EXPECT_EQ(m_raw.text("SELECT typeof(alerts_json) FROM servers LIMIT 1"), "blob");
    EXPECT_EQ(serverAlertConfigurationFromJson(
                  parseJson(m_raw.text("SELECT alerts_json FROM servers WHERE id = '" + kA + "'"))),
              a.alerts);

    const std::map<std::string, SyncOutboxItem> items = outbox();
    // Two profiles, plus a delete of B's latest snapshot because B is disabled.
    ASSERT_EQ(items.size(), 3U);
    const SyncOutboxItem& profile = items.at("server-profile-" + kA);
    EXPECT_EQ(profile.recordType, "ServerProfile");
    EXPECT_EQ(profile.operation, "save");
    EXPECT_EQ(profile.createdAt, Date{kNow});
    EXPECT_EQ(profile.nextAttemptAt, Date{kNow});
    // The profile carries exactly these six fields.
    EXPECT_EQ(decodeCloudRecordFields(text(profile.payload)),
              (CloudRecordFields{{{"schemaVersion", CloudFieldValue::integer(1)},
                                  {"serverID", CloudFieldValue::string(kA)},
                                  {"displayName", CloudFieldValue::string("a100-box")},
                                  {"accentHex", CloudFieldValue::string("F2A65A")},
                                  {"isEnabled", CloudFieldValue::boolean(true)},
                                  {"updatedAt", CloudFieldValue::date(Date{kNow})}}}));
    const SyncOutboxItem& disabled = items.at("latest-snapshot-" + kServerB.uuidString());
    EXPECT_EQ(disabled.operation, "delete");
    // A delete item carries an empty set of values.
    EXPECT_EQ(disabled.payload, bytes(R"({"values":{}})"));
    EXPECT_TRUE(items.contains("server-profile-" + kServerB.uuidString()));
}

// Disabling keeps every row and queues only a delete of the cloud snapshot.
TEST_F(ServerList, disablingAServerDeletesItsCloudSnapshotAndKeepsItsRows) {
    storeTwoServers();
    const std::int64_t before = rowsOf(kServerA);

    m_db.saveServers({server(kServerA, "a100-box", false), server(kServerB, "h100-box")});

    EXPECT_EQ(rowsOf(kServerA), before);
    EXPECT_EQ(outbox().at("latest-snapshot-" + kA).operation, "delete");
    // B stays enabled, so nothing new is queued for its latest snapshot.
    EXPECT_FALSE(outbox().contains("latest-snapshot-" + kServerB.uuidString()));
}

// Removing A deletes its rows and cloud records. Rules bound to A or its run become tombstones,
// while B's rows, other rules, alert events and alert state remain.
TEST_F(ServerList, aRemovedServerLeavesWithItsDataAndItsCloudRecords) {
    storeTwoServers();
    const std::int64_t rowsOfB = rowsOf(kServerB);
    // Saved as text before the call, to show the other rules are not rewritten.
    const std::string rulesOfOthers = m_raw.text("SELECT group_concat(configuration_json, ';') FROM alert_rules "
                                                 "WHERE id IN ('rule-of-b', 'rule-of-all')");

    m_db.saveServers({server(kServerB, "h100-box")});

    EXPECT_EQ(rowsOf(kServerA), 0);
    EXPECT_EQ(count("process_snapshots", "server_id = '" + kA + "'") +
                  count("run_metrics", "run_id = 'run-" + kA + "'") + count("run_events", "run_id = 'run-" + kA + "'") +
                  count("servers", "id = '" + kA + "'"),
              0);
    EXPECT_EQ(rowsOf(kServerB), rowsOfB);
    // Only B's run event is left.
    EXPECT_EQ(count("run_events"), 1);
    EXPECT_EQ(count("alert_events") + count("alert_state"), 2) << "events leave with retention, state stays";

    const std::vector<ExperimentAlertRule> stored = m_db.loadAlertRulesIncludingDeleted();
    for (ExperimentAlertRule tombstone :
         {rule("rule-of-a", kServerA, std::nullopt), rule("rule-of-a-run", std::nullopt, "run-" + kA)}) {
        // A tombstone is disabled and deleted, stamped with the clock time and queued as a save.
        tombstone.isEnabled = false;
        tombstone.isDeleted = true;
        tombstone.updatedAt = Date{kNow};
        EXPECT_NE(std::find(stored.begin(), stored.end(), tombstone), stored.end()) << tombstone.id;
        const SyncOutboxItem item = outbox().at("alert-rule-" + tombstone.id);
        EXPECT_EQ(item.operation, "save");
        EXPECT_EQ(text(item.payload), encodeCloudRecordFields(tombstone.recordFields()));
        EXPECT_EQ(item.createdAt, Date{kNow});
    }
    EXPECT_EQ(m_raw.text("SELECT group_concat(configuration_json, ';') FROM alert_rules WHERE id IN ('rule-of-b', "
                         "'rule-of-all')"),
              rulesOfOthers);

    std::vector<std::string> deletes;
    for (const auto& [name, item] : outbox()) {
        if (item.operation == "delete") {
            EXPECT_EQ(item.createdAt, Date{kNow});
            EXPECT_EQ(item.payload, bytes(R"({"values":{}})"));
            deletes.push_back(item.recordType + " " + name);
        }
    }
    const std::string prefix = "MetricBucket metric-bucket-" + kA + "-";
    // Sorting gives a fixed order: LatestSnapshot, MetricBucket, Run, ServerProfile, with
    // "GPU-1d…" before "GPU-8e…" inside the bucket names.
    std::sort(deletes.begin(), deletes.end());
    // Four bucket deletes: two GPUs in two five-minute windows.
    EXPECT_EQ(deletes, (std::vector<std::string>{"LatestSnapshot latest-snapshot-" + kA, prefix + kGPU1 + "-1800000000",
                                                 prefix + kGPU1 + "-1800000300", prefix + kGPU0 + "-1800000000",
                                                 prefix + kGPU0 + "-1800000300", "Run run-run-" + kA,
                                                 "ServerProfile server-profile-" + kA}));
}

TEST_F(ServerList, anEmptyListRemovesEveryServer) {
    storeTwoServers();
    // An empty list counts as removing every stored server.
    m_db.saveServers({});
    EXPECT_EQ(count("servers") + rowsOf(kServerA) + rowsOf(kServerB), 0);
    EXPECT_EQ(outbox().at("server-profile-" + kServerB.uuidString()).operation, "delete");
}

TEST_F(ServerList, aStoredIdThatIsNoUUIDStays) {
    // Positional VALUES for every column of the servers table.
    m_raw.exec("INSERT INTO servers VALUES ('not-a-uuid', 'old', 'h', 22, '66D9C8', 1, x'7B7D', 1)");
    m_db.saveServers({server(kServerA, "a100-box")});
    // An id that does not parse as a UUID is neither matched nor removed.
    EXPECT_EQ(count("servers", "id = 'not-a-uuid'"), 1);
}

TEST_F(ServerList, aServerStoredInLowerCaseIsNotTakenForARemovedOne) {
    storeTwoServers();
    // saveServers matches the lowercase stored id to kServerA, so the server is not removed and
    // its profile is queued as a save.
    m_raw.exec("UPDATE servers SET id = lower(id) WHERE id = '" + kA + "'");
    const std::int64_t before = rowsOf(kServerA);

    m_db.saveServers({server(kServerA, "a100-box"), server(kServerB, "h100-box")});

    EXPECT_EQ(rowsOf(kServerA), before);
    EXPECT_EQ(outbox().at("server-profile-" + kA).operation, "save");
}

TEST_F(ServerList, aFailedCallKeepsThePreviousListAndData) {
    storeTwoServers();
    const std::int64_t before = rowsOf(kServerA);
    // The trigger makes the removal of A fail partway through saveServers.
    m_raw.exec("CREATE TRIGGER refuse BEFORE DELETE ON servers BEGIN SELECT RAISE(ABORT, 'locked'); END");

    EXPECT_THROW(m_db.saveServers({server(kServerB, "renamed")}), SQLiteError);

    EXPECT_EQ(rowsOf(kServerA), before);
    // Names are unchanged, so B's rename rolled back too.
    EXPECT_EQ(m_raw.column("SELECT display_name FROM servers ORDER BY display_name"),
              (std::vector<std::string>{"a100-box", "h100-box"}));
    EXPECT_EQ(count("sync_outbox"), 0);
    // No rule was turned into a tombstone.
    EXPECT_EQ(count("alert_rules", "is_enabled = 0"), 0);
}

} // namespace
} // namespace halvorin
