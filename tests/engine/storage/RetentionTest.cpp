/*
 * Exercises the retention pass that detail::TelemetryDatabaseAccess::prune runs on a
 * TelemetryDatabase. Raw host, GPU and process snapshots expire after a day, and one-minute GPU
 * metric buckets and alert events after seven days. When an expiring minute belongs to a
 * five-minute cloud window, the pass either drops a save that never left the outbox or queues a
 * MetricBucket delete for that window. Tables are seeded through RawDatabase, which writes SQL
 * straight into the same file, and outbox state through enqueueSync and markSyncItemFailed.
 * RetentionSteps bounds how much one transaction removes; a callback after each transaction counts
 * steps, runs other work between them or cuts the pass, and each variant must end in the state an
 * uncut pass leaves.
 */
#include "storage/StorageError.h"
#include "storage/TelemetryDatabase.h"
#include "storage/TelemetryDatabaseDetail.h"

#include "StorageTestSupport.h"
#include "support/CaseName.h"

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <optional>
#include <thread>

#include <sys/wait.h>

namespace halvorin {
namespace {

using testsupport::bytes;

// The pass runs at kNow; one-minute buckets and alert events expire before kHistoryCutoff, raw rows before
// kRawCutoff. kNow is not a multiple of 300, so the five minutes starting at kWindow straddle kHistoryCutoff.
constexpr double kNow = 1'800'000'150;
// Raw rows captured before 1,799,913,750 expire; a row captured exactly then stays.
constexpr double kRawCutoff = kNow - 86400;
// Minutes and alert events sampled or created before 1,799,395,350 expire.
constexpr double kHistoryCutoff = kNow - 604800;
// 1,799,395,200 is a multiple of 300, so the window it starts runs to 1,799,395,500, past the
// cutoff.
constexpr double kWindow = 1'799'395'200; // kHistoryCutoff - 150
const std::string kServer = "6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B";
const std::string kGPU = "GPU-8e1f7c2a-55aa-4c1e-9d3b-0f6a2b7c9e11";
// The window's cloud record name: server, GPU and the window's start in whole seconds.
const std::string kWindowRecord = "metric-bucket-" + kServer + "-" + kGPU + "-1799395200";

// m_raw opens after m_db in declaration order, so it sees the schema the database created.
class Retention : public ::testing::Test {
protected:
    testsupport::ScratchFolder m_scratch;
    std::filesystem::path m_file = m_scratch.path() / "halvorin.sqlite";
    TelemetryDatabase m_db{m_file};
    testsupport::RawDatabase m_raw{m_file};

    // Up to 1000 rows at a far-future time, so rows waiting for a retry are listed too.
    std::vector<SyncOutboxItem> outbox() { return m_db.pendingSyncItems(1000, Date{1e12}); }
    void prune(Date now) { detail::TelemetryDatabaseAccess::prune(m_db, now); }

    // Id 1 because the delete is either the only row or has replaced the window's save in place;
    // it is created and due at the pass time, with no attempts.
    SyncOutboxItem expectedDelete(const std::string& record, double at) {
        return {1, "MetricBucket", record, "delete", bytes(R"({"values":{}})"), Date{at}, 0, Date{at}};
    }

    // Minutes kWindow, +60 and +120 expire at kNow; with `split`, the minute at +180 stays until a later pass.
    void addWindowMinutes(bool split) {
        // Each call gives the minute's start and then its sample time; samples at kWindow + 10, +
        // 70 and + 149 all fall before kHistoryCutoff, which is kWindow + 150.
        m_raw.insertBucket(kServer, kGPU, kWindow, kWindow + 10);
        m_raw.insertBucket(kServer, kGPU, kWindow + 60, kWindow + 70);
        m_raw.insertBucket(kServer, kGPU, kWindow + 120, kWindow + 149);
        if (split) {
            // Sampled at kWindow + 185, 35 seconds after the cutoff, so this minute outlives the
            // first pass.
            m_raw.insertBucket(kServer, kGPU, kWindow + 180, kWindow + 185);
        }
    }

    // A save created at the last expiring minute's sample time; with `attempted`, one failed
    // attempt marks it as possibly delivered.
    void queueWindowSave(bool attempted) {
        m_db.enqueueSync("MetricBucket", kWindowRecord, "save", bytes(R"({"values":{"gpuIndex":{"int":{"_0":0}}}})"),
                         kWindowRecord, Date{kWindow + 149});
        if (attempted) {
            m_db.markSyncItemFailed(outbox().front(), 1, Date{kWindow + 310});
        }
    }
};

enum class Kind { host, bucket, alertEvent };

// One boundary probe: which table the row goes to, its age at the pass, and whether it should
// survive.
struct ThresholdCase {
    const char* name;
    Kind kind;
    double age; // seconds before the pass
    bool kept;
};

class Threshold : public Retention, public ::testing::WithParamInterface<ThresholdCase> {};

// Each kind is placed `age` seconds before kNow. The cutoff is strict, so an age of exactly the
// period stays and 0.001 s more goes. A host's GPU and process rows share its capture time and go
// with it.
TEST_P(Threshold, dropsExactlyWhatIsOlderThanItsPeriod) {
    const double at = kNow - GetParam().age;
    switch (GetParam().kind) {
    case Kind::host: {
        const std::int64_t host = m_raw.insertHost(kServer, at);
        m_raw.insertGPU(host, kServer, at, kGPU);
        m_raw.insertProcess(host, kServer, at, kGPU, 4242);
        break;
    }
    case Kind::bucket:
        // The minute starts 30 seconds before its sample time `at`.
        m_raw.insertBucket(kServer, kGPU, at - 30, at);
        break;
    case Kind::alertEvent:
        m_raw.insertAlertEvent("gpu-temperature-1", at);
        break;
    }

    prune(Date{kNow});

    const std::int64_t expected = GetParam().kept ? 1 : 0;
    switch (GetParam().kind) {
    case Kind::host:
        EXPECT_EQ(m_raw.count("host_snapshots"), expected);
        EXPECT_EQ(m_raw.count("gpu_snapshots"), expected) << "GPU rows follow their host row";
        EXPECT_EQ(m_raw.count("process_snapshots"), expected) << "process rows follow their host row";
        break;
    case Kind::bucket:
        EXPECT_EQ(m_raw.count("gpu_metric_buckets"), expected);
        break;
    case Kind::alertEvent:
        EXPECT_EQ(m_raw.count("alert_events"), expected);
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Threshold,
    ::testing::Values(ThresholdCase{"hostExactlyOneDayOldStays", Kind::host, 86400, true},
                      ThresholdCase{"hostAMillisecondOlderGoesWithItsRows", Kind::host, 86400.001, false},
                      ThresholdCase{"bucketTwoDaysOldStays", Kind::bucket, 172800, true},
                      ThresholdCase{"bucketExactlySevenDaysOldStays", Kind::bucket, 604800, true},
                      ThresholdCase{"bucketAMillisecondOlderGoes", Kind::bucket, 604800.001, false},
                      ThresholdCase{"alertEventTwoDaysOldStays", Kind::alertEvent, 172800, true},
                      ThresholdCase{"alertEventExactlySevenDaysOldStays", Kind::alertEvent, 604800, true},
                      ThresholdCase{"alertEventAMillisecondOlderGoes", Kind::alertEvent, 604800.001, false}),
    testsupport::CaseName{});

// What the outbox holds for the window before the pass, and what it should hold after.
enum class Pending { nothing, unsentSave, attemptedSave };
enum class Left { nothing, save, deletion };

struct RetirementCase {
    const char* name;
    Pending pending;
    bool split;
    Left left;
};

class CloudBucketRetirement : public Retention, public ::testing::WithParamInterface<RetirementCase> {};

// A window without any queued save is treated as sent. Sent windows get one delete even when
// split. An unsent save is dropped when the window's last minute expires, and kept untouched while
// a minute remains. An attempted save becomes a delete that keeps its row id 1.
TEST_P(CloudBucketRetirement, queuesADeleteOnlyForWhatTheCloudMayHold) {
    addWindowMinutes(GetParam().split);
    if (GetParam().pending != Pending::nothing) {
        queueWindowSave(GetParam().pending == Pending::attemptedSave);
    }
    const std::vector<SyncOutboxItem> before = outbox();

    prune(Date{kNow});

    // Only the split window's last minute survives the pass.
    EXPECT_EQ(m_raw.count("gpu_metric_buckets"), GetParam().split ? 1 : 0);
    const std::vector<SyncOutboxItem> after = outbox();
    switch (GetParam().left) {
    case Left::nothing:
        EXPECT_TRUE(after.empty());
        break;
    case Left::save:
        EXPECT_EQ(after, before);
        break;
    case Left::deletion:
        EXPECT_EQ(after, std::vector<SyncOutboxItem>{expectedDelete(kWindowRecord, kNow)});
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CloudBucketRetirement,
    ::testing::Values(RetirementCase{"sentWindowGetsOneDelete", Pending::nothing, false, Left::deletion},
                      RetirementCase{"sentSplitWindowGetsOneDelete", Pending::nothing, true, Left::deletion},
                      RetirementCase{"unsentSaveIsDroppedWithTheLastMinute", Pending::unsentSave, false, Left::nothing},
                      RetirementCase{"unsentSaveWaitsForTheLastMinute", Pending::unsentSave, true, Left::save},
                      RetirementCase{"attemptedSaveMayHaveArrivedSoBecomesADelete", Pending::attemptedSave, false,
                                     Left::deletion}),
    testsupport::CaseName{});

// After the first delete is completed, a pass 300 seconds later expires the last minute (sampled
// at kHistoryCutoff + 35) and queues a second delete dated kNow + 300.
TEST_F(Retention, aSplitWindowIsDeletedAgainWhenItsLastMinuteExpires) {
    addWindowMinutes(true);
    prune(Date{kNow});
    m_db.markSyncItemCompleted(outbox().front());

    prune(Date{kNow + 300});

    EXPECT_EQ(m_raw.count("gpu_metric_buckets"), 0);
    const std::vector<SyncOutboxItem> after = outbox();
    ASSERT_EQ(after.size(), 1U);
    EXPECT_EQ(after.front().recordID, kWindowRecord);
    EXPECT_EQ(after.front().operation, "delete");
    EXPECT_EQ(after.front().createdAt, Date{kNow + 300});
}

// The first pass keeps the unsent save because a minute remains; the second drops it along with
// that minute and queues nothing.
TEST_F(Retention, anUnsentSaveOfASplitWindowGoesWithItsLastMinuteAndNothingIsQueued) {
    addWindowMinutes(true);
    queueWindowSave(false);
    prune(Date{kNow});
    prune(Date{kNow + 300});
    EXPECT_EQ(m_raw.count("gpu_metric_buckets"), 0);
    EXPECT_TRUE(outbox().empty());
}

// For each GPU, the minutes at kWindow - 300 and kWindow - 60 fall in the window starting at
// 1,799,394,900, and the one at kWindow in the window starting at 1,799,395,200, so two GPUs give
// four deletes, not six.
TEST_F(Retention, eachExpiringWindowOfEachGPUGetsItsOwnDelete) {
    const std::string otherGPU = "GPU-0000aaaa";
    for (const std::string& gpu : {kGPU, otherGPU}) {
        m_raw.insertBucket(kServer, gpu, kWindow - 300, kWindow - 290);
        m_raw.insertBucket(kServer, gpu, kWindow - 60, kWindow - 55);
        m_raw.insertBucket(kServer, gpu, kWindow, kWindow + 1);
    }
    // A server id that is not a UUID names no cloud record: its minute expires without a delete.
    m_raw.insertBucket("not-a-server-uuid", kGPU, kWindow, kWindow + 1);

    prune(Date{kNow});

    std::vector<std::string> records;
    for (const SyncOutboxItem& item : outbox()) {
        records.push_back(item.recordID);
    }
    std::sort(records.begin(), records.end());
    const std::string prefix = "metric-bucket-" + kServer + "-";
    EXPECT_EQ(records, (std::vector<std::string>{prefix + otherGPU + "-1799394900", prefix + otherGPU + "-1799395200",
                                                 prefix + kGPU + "-1799394900", prefix + kGPU + "-1799395200"}));
    EXPECT_EQ(m_raw.count("gpu_metric_buckets"), 0) << "a row without a UUID server id still expires";
}

// Every row sits exactly on its cutoff, so nothing expires and the file's bytes must not change at
// all.
TEST_F(Retention, aPassWithNothingExpiredChangesNothing) {
    const std::int64_t host = m_raw.insertHost(kServer, kRawCutoff);
    m_raw.insertGPU(host, kServer, kRawCutoff, kGPU);
    m_raw.insertBucket(kServer, kGPU, kWindow + 120, kHistoryCutoff);
    m_raw.insertAlertEvent("e", kHistoryCutoff);
    const std::string before = testsupport::fileBytes(m_file);

    prune(Date{kNow});

    EXPECT_EQ(testsupport::fileBytes(m_file), before);
}

// Tables outside retention keep their single row, including an outbox save created at time 0.
TEST_F(Retention, onlyRawRowsBucketsAndAlertEventsExpire) {
    m_raw.exec(R"(
        INSERT INTO servers VALUES ('S', 'gpu-1', 'gpu-1', 22, '66D9C8', 1, x'7B7D', 0);
        INSERT INTO metadata VALUES ('legacy_history_imported', 'true');
        INSERT INTO runs (id, server_id, name, status, started_at, updated_at) VALUES ('r', 'S', 'n', 'failed', 0, 0);
        INSERT INTO run_metrics VALUES ('r', 1, 1, 0, x'7B7D');
        INSERT INTO run_events VALUES ('e', 'r', 1, 'run.fail', 0, x'7B7D');
        INSERT INTO alert_rules VALUES ('rule', 'experiment', 'r', 'failed', 1, x'7B7D', 0);
        INSERT INTO alert_state (key, last_sent_at) VALUES ('k', 0);
        INSERT INTO collection_cursors VALUES ('S', 'experiment-journal', '17', 0);
    )");
    m_db.enqueueSync("Run", "run-r", "save", bytes("{}"), "run-r", Date{0});

    prune(Date{kNow});

    for (const char* table : {"servers", "metadata", "runs", "run_metrics", "run_events", "alert_rules", "alert_state",
                              "collection_cursors", "sync_outbox"}) {
        EXPECT_EQ(m_raw.count(table), 1) << table;
    }
}

// The trigger aborts the alert-event deletion; afterwards the host, GPU and bucket rows are all
// still there and nothing is queued, so the failed pass leaves none of its work behind.
TEST_F(Retention, aPassThatFailsDeletesAndQueuesNothing) {
    const std::int64_t host = m_raw.insertHost(kServer, kRawCutoff - 1);
    m_raw.insertGPU(host, kServer, kRawCutoff - 1, kGPU);
    addWindowMinutes(false);
    m_raw.insertAlertEvent("e", kHistoryCutoff - 1);
    m_raw.exec("CREATE TRIGGER refuse BEFORE DELETE ON alert_events BEGIN SELECT RAISE(ABORT, 'refused'); END");

    EXPECT_THROW(prune(Date{kNow}), SQLiteError);

    EXPECT_EQ(m_raw.count("host_snapshots"), 1);
    EXPECT_EQ(m_raw.count("gpu_snapshots"), 1);
    EXPECT_EQ(m_raw.count("gpu_metric_buckets"), 3);
    EXPECT_TRUE(outbox().empty());
}

// Server ids changed by hand to an integer, a blob and empty text.
TEST_F(Retention, rowsUnderAServerIdChangedByHandExpireToo) {
    // Whole-second text for building SQL literals.
    const auto at = [](double seconds) {
        return std::to_string(static_cast<std::int64_t>(seconds));
    };
    // SQL literals for an integer, a blob and an empty-text server id; each gets one row just past
    // its cutoff and one exactly on it.
    for (const std::string server : {"7", "x'0A0B'", "''"}) {
        m_raw.exec("INSERT INTO host_snapshots (server_id, captured_at, hostname, latency_ms) VALUES (" + server +
                   ", " + at(kRawCutoff - 1) + ", 'gpu-node', 42), (" + server + ", " + at(kRawCutoff) +
                   ", 'gpu-node', 42)");
        m_raw.exec("INSERT INTO gpu_metric_buckets VALUES (" + server + ", 'GPU-1', " + at(kHistoryCutoff - 60) + ", " +
                   at(kHistoryCutoff - 1) + ", 0, 0), (" + server + ", 'GPU-1', " + at(kHistoryCutoff) + ", " +
                   at(kHistoryCutoff) + ", 0, 0)");
    }
    m_raw.insertHost(kServer, kRawCutoff - 1);
    m_raw.insertBucket(kServer, kGPU, kHistoryCutoff - 60, kHistoryCutoff - 1);

    prune(Date{kNow});

    // Only the three boundary rows remain in each table: the hand-changed ids expire just like
    // kServer's rows.
    EXPECT_EQ(m_raw.integer("SELECT COUNT(*) FROM host_snapshots WHERE captured_at = " + at(kRawCutoff)), 3);
    EXPECT_EQ(m_raw.count("host_snapshots"), 3);
    EXPECT_EQ(m_raw.integer("SELECT COUNT(*) FROM gpu_metric_buckets WHERE sample_at = " + at(kHistoryCutoff)), 3);
    EXPECT_EQ(m_raw.count("gpu_metric_buckets"), 3);
}

// A step that made SQLite scan a table or sort what it found would cost every expired row that remains, so that a
// pass in steps would cost the square of its rows.
TEST_F(Retention, eachStepFindsItsRowsThroughAnIndexRangeWithoutSorting) {
    // EXPLAIN QUERY PLAN gives one detail row per plan step; "TEMP B-TREE" means a sort, and a
    // detail starting with "SCAN " means a full table pass, and either fails the statement.
    for (const char* statement : detail::TelemetryDatabaseAccess::retentionStepStatements()) {
        SQLite::Statement plan(m_raw.db(), std::string("EXPLAIN QUERY PLAN ") + statement);
        std::vector<std::string> details;
        while (plan.executeStep()) {
            details.push_back(plan.getColumn("detail").getString());
        }
        for (const std::string& detail : details) {
            EXPECT_EQ(detail.find("TEMP B-TREE"), std::string::npos) << statement << "\n" << detail;
            // rfind with position 0 only checks for the prefix.
            EXPECT_NE(detail.rfind("SCAN ", 0), 0U) << statement << "\n" << detail;
        }
        // An empty plan would pass the loop above without checking anything.
        EXPECT_FALSE(details.empty()) << statement;
    }
}

// Servers and metadata keep their row, every other table is emptied, and the schema text and
// applied migrations are unchanged.
TEST_F(Retention, deletingAllMonitoringDataKeepsServersMetadataAndTheSchema) {
    m_raw.exec(R"(
        INSERT INTO servers VALUES ('S', 'gpu-1', 'gpu-1', 22, '66D9C8', 1, x'7B7D', 0);
        INSERT INTO metadata VALUES ('legacy_history_imported', 'true');
        INSERT INTO runs (id, server_id, name, status, started_at, updated_at) VALUES ('r', 'S', 'n', 'running', 0, 0);
        INSERT INTO run_metrics VALUES ('r', 1, 1, 0, x'7B7D');
        INSERT INTO run_events VALUES ('e', 'r', 1, 'metric', 0, x'7B7D');
        INSERT INTO alert_rules VALUES ('rule', 'experiment', 'r', 'failed', 1, x'7B7D', 0);
        INSERT INTO collection_cursors VALUES ('S', 'experiment-journal', '17', 0);
    )");
    const std::int64_t host = m_raw.insertHost(kServer, kNow);
    m_raw.insertGPU(host, kServer, kNow, kGPU);
    m_raw.insertProcess(host, kServer, kNow, kGPU, 7);
    m_raw.insertBucket(kServer, kGPU, kWindow, kWindow + 1);
    m_db.saveAlertState({"k", Date{kNow}, std::nullopt});
    m_db.recordAlertEvent({"e-1", "cloud-diagnostic", "t", "b", Date{kNow}, std::nullopt, std::nullopt});
    m_db.enqueueSync("Run", "run-r", "save", bytes("{}"), "run-r", Date{kNow});
    const std::vector<std::string> schema = m_raw.column("SELECT sql FROM sqlite_master ORDER BY name");
    const std::vector<std::string> migrations = m_raw.column("SELECT identifier FROM schema_migrations ORDER BY rowid");

    m_db.deleteAllMonitoringData();

    EXPECT_EQ(m_raw.count("servers"), 1);
    EXPECT_EQ(m_raw.count("metadata"), 1);
    for (const char* table :
         {"host_snapshots", "gpu_snapshots", "process_snapshots", "gpu_metric_buckets", "runs", "run_metrics",
          "run_events", "alert_rules", "alert_events", "alert_state", "collection_cursors", "sync_outbox"}) {
        EXPECT_EQ(m_raw.count(table), 0) << table;
    }
    EXPECT_EQ(m_raw.column("SELECT sql FROM sqlite_master ORDER BY name"), schema);
    EXPECT_EQ(m_raw.column("SELECT identifier FROM schema_migrations ORDER BY rowid"), migrations);

    m_db.enqueueSync("Run", "run-r", "save", bytes("{}"), "run-r", Date{kNow});
    // recordAlertEvent took id 1 and the Run save id 2, so the next row gets 3 even though the
    // table was emptied.
    EXPECT_EQ(outbox().front().id, 3) << "row ids continue their sequence";
}

// Two servers' polls on both sides of the raw cutoff, each with two GPUs and a process per GPU; for two GPUs, a
// five-minute window that expires whole and one split by the history cutoff, the whole one of the first GPU with a
// save that never left the outbox and that of the second with one that did; alert events on both sides of the cutoff.
class SteppedRetention : public ::testing::Test {
protected:
    // A database opened with the given RetentionSteps, plus a raw connection to the same file.
    struct File {
        File(const std::filesystem::path& path, RetentionSteps steps)
            : db(path, SystemClock::shared(), steps)
            , raw(path) {}

        TelemetryDatabase db;
        testsupport::RawDatabase raw;
    };

    // Start of the window before kWindow, 1,799,394,900; its minutes at +0 and +60 are sampled
    // before the history cutoff, so the window expires whole.
    static constexpr double kWholeWindow = kWindow - 300;
    const std::string kOtherServer = "0A9B8C7D-6E5F-4A3B-8C2D-1E0F9A8B7C6D";
    const std::string kOtherGPU = "GPU-0000aaaa";

    testsupport::ScratchFolder m_scratch;

    // Per server, the polls at 20 and 10 seconds before the raw cutoff expire and those at and
    // after it stay: four expired polls in all.
    void arrange(File& file) {
        for (const std::string& server : {kServer, kOtherServer}) {
            for (const double at : {kRawCutoff - 20, kRawCutoff - 10, kRawCutoff, kRawCutoff + 10}) {
                const std::int64_t host = file.raw.insertHost(server, at);
                for (const std::string& gpu : {kGPU, kOtherGPU}) {
                    file.raw.insertGPU(host, server, at, gpu);
                    file.raw.insertProcess(host, server, at, gpu, 7);
                }
            }
        }
        for (const std::string& gpu : {kGPU, kOtherGPU}) {
            for (const double minute : {kWholeWindow, kWholeWindow + 60, kWindow, kWindow + 60, kWindow + 180}) {
                file.raw.insertBucket(kServer, gpu, minute, minute + 5);
            }
            const std::string record = "metric-bucket-" + kServer + "-" + gpu + "-1799394900";
            file.db.enqueueSync("MetricBucket", record, "save", bytes("{}"), record, Date{kWholeWindow + 65});
        }
        // Both saves share a creation time, so the later id sorts last, and the second GPU's save
        // gets the failed attempt.
        file.db.markSyncItemFailed(file.db.pendingSyncItems(10, Date{1e12}).back(), 1, Date{kWholeWindow + 400});
        // Ages 3, 2 and 1 expire; the event exactly on the cutoff stays.
        for (const double age : {3, 2, 1, 0}) {
            file.raw.insertAlertEvent("e-" + std::to_string(static_cast<int>(age)), kHistoryCutoff - age);
        }
    }

    // Each table's rows are rendered as text and sorted, so files are compared by content and not
    // by row order or ids.
    static std::vector<std::string> contents(File& file) {
        std::vector<std::string> rows;
        for (const char* query :
             {"SELECT 'host ' || server_id || ' ' || captured_at FROM host_snapshots",
              "SELECT 'gpu ' || server_id || ' ' || captured_at || ' ' || gpu_uuid FROM gpu_snapshots",
              "SELECT 'process ' || server_id || ' ' || captured_at || ' ' || gpu_uuid || ' ' || pid "
              "FROM process_snapshots",
              "SELECT 'minute ' || server_id || ' ' || gpu_uuid || ' ' || bucket_at FROM gpu_metric_buckets",
              "SELECT 'event ' || event_id FROM alert_events",
              "SELECT 'outbox ' || operation || ' ' || deduplication_key || ' ' || created_at || ' ' || attempt_count "
              "FROM sync_outbox"}) {
            std::vector<std::string> table = file.raw.column(query);
            std::sort(table.begin(), table.end());
            rows.insert(rows.end(), table.begin(), table.end());
        }
        return rows;
    }

    static ServerConfiguration configured(const std::string& id) {
        ServerConfiguration server;
        server.id = *UUID::fromString(id);
        return server;
    }

    // A poll on a GPU that no arranged row names, so its rows and cloud window never expire during a test.
    static HostSnapshot poll(const std::string& serverID, double at) {
        return HostSnapshot(
            *UUID::fromString(serverID), "gpu-node", Date{at}, 42,
            {GPUDevice{0, "GPU-new", "H100", 10, 1, 4, std::nullopt, std::nullopt, std::nullopt, "550"}}, {});
    }

    // Counts of polls and minutes still below their cutoffs.
    const std::string kExpiredPolls = "SELECT COUNT(*) FROM host_snapshots WHERE captured_at < " +
                                      std::to_string(static_cast<std::int64_t>(kRawCutoff));
    const std::string kExpiredMinutes = "SELECT COUNT(*) FROM gpu_metric_buckets WHERE sample_at < " +
                                        std::to_string(static_cast<std::int64_t>(kHistoryCutoff));
};

// The same arranged data, pruned with default steps and with one poll and one row per transaction,
// must end equal, and the single-row pass must take more than ten extra transactions.
TEST_F(SteppedRetention, singleRowStepsRemoveWhatTheDefaultStepsRemove) {
    File whole(m_scratch.path() / "whole.sqlite", RetentionSteps{});
    File stepped(m_scratch.path() / "stepped.sqlite", RetentionSteps{.polls = 1, .rows = 1});
    arrange(whole);
    arrange(stepped);
    const std::vector<std::string> before = contents(stepped);
    int wholeTransactions = 0;
    int steppedTransactions = 0;

    detail::TelemetryDatabaseAccess::prune(whole.db, Date{kNow}, [&] { ++wholeTransactions; });
    detail::TelemetryDatabaseAccess::prune(stepped.db, Date{kNow}, [&] { ++steppedTransactions; });

    EXPECT_EQ(contents(stepped), contents(whole));
    EXPECT_NE(contents(stepped), before);
    EXPECT_GT(steppedTransactions, wholeTransactions + 10);
}

// Once no expired minute is left, a poll is saved from inside the pass. All four expired polls
// still exist at that moment, so minutes go before polls. The two GPU-new rows are the poll saved
// before arranging and this one.
TEST_F(SteppedRetention, aPollIsSavedBetweenStepsWhileExpiredPollsRemain) {
    File file(m_scratch.path() / "halvorin.sqlite", RetentionSteps{.polls = 1, .rows = 1});
    const ServerConfiguration server = configured(kServer);
    // The save's own pass runs here, before anything expired is stored; the next one is not due during the test.
    file.db.saveSnapshot(poll(kServer, kNow), server);
    arrange(file);
    std::optional<std::int64_t> expiredAtSave;

    detail::TelemetryDatabaseAccess::prune(file.db, Date{kNow}, [&] {
        if (!expiredAtSave && file.raw.integer(kExpiredMinutes) == 0) {
            expiredAtSave = file.raw.integer(kExpiredPolls);
            file.db.saveSnapshot(poll(kServer, kNow + 10), server);
        }
    });

    EXPECT_EQ(expiredAtSave, 4);
    EXPECT_EQ(file.raw.integer(kExpiredPolls), 0);
    EXPECT_EQ(file.raw.integer("SELECT COUNT(*) FROM gpu_snapshots WHERE gpu_uuid = 'GPU-new'"), 2);
}

// Saves arrive every 10 seconds for 1200 seconds. A pass is tried only on seconds 0, 60, 120 and
// so on, a minute of capture time after the last try. Yet each save throws the refusal until a
// pass succeeds, while its poll is still stored, 120 in all.
TEST_F(SteppedRetention, aFailingPassIsTriedAgainAMinuteOfCaptureTimeLaterAndReportedByEverySaveUntilItEnds) {
    File file(m_scratch.path() / "halvorin.sqlite", RetentionSteps{});
    const ServerConfiguration server = configured(kServer);
    // Every pass fails after its first step: the expired minute refuses to go.
    file.raw.insertBucket(kServer, kGPU, kWindow, kWindow + 1);
    file.raw.exec(
        "CREATE TRIGGER refuse BEFORE DELETE ON gpu_metric_buckets BEGIN SELECT RAISE(ABORT, 'refused'); END");
    int steps = 0;
    // Counts transactions, so a change in the count marks a save that tried a pass.
    detail::TelemetryDatabaseAccess::setAfterRetentionStep(file.db, [&] { ++steps; });
    std::vector<int> tried; // seconds after kNow
    std::vector<int> reported;
    std::vector<int> everyMinute;
    std::vector<int> everyPoll;

    for (int second = 0; second < 1200; second += 10) {
        const int stepsBefore = steps;
        try {
            file.db.saveSnapshot(poll(kServer, kNow + second), server);
        } catch (const SQLiteError& error) {
            EXPECT_STREQ(error.what(), "refused");
            reported.push_back(second);
        }
        if (steps != stepsBefore) {
            tried.push_back(second);
        }
        if (second % 60 == 0) {
            everyMinute.push_back(second);
        }
        everyPoll.push_back(second);
    }

    EXPECT_EQ(tried, everyMinute);
    EXPECT_EQ(reported, everyPoll) << "the failure stays reported while the retry waits";
    EXPECT_EQ(file.raw.count("host_snapshots"), 120) << "every poll is stored";
    // Without the trigger, the save at 1200, a minute after the last try, runs a pass that
    // succeeds, and the next save no longer throws.
    file.raw.exec("DROP TRIGGER refuse");
    EXPECT_NO_THROW(file.db.saveSnapshot(poll(kServer, kNow + 1200), server));
    EXPECT_EQ(file.raw.integer(kExpiredMinutes), 0);
    EXPECT_NO_THROW(file.db.saveSnapshot(poll(kServer, kNow + 1210), server)) << "a pass that succeeds ends the report";
}

// What another thread does while the pass that a saved poll started waits between two of its steps, once it has
// settled an expiring window and before it drops the expired minutes.
enum class Meanwhile { polls, deletionOfAllData };

// One interleaving: what runs meanwhile, and what must be left once the pass ends.
struct InterleavingCase {
    const char* name;
    Meanwhile meanwhile;
    std::int64_t pollsStored;         // at or after kNow, once the pass is over
    std::vector<std::string> deletes; // the cloud deletes queued, by record name
};

class PassInterleaving : public SteppedRetention, public ::testing::WithParamInterface<InterleavingCase> {};

// The hook starts the other work once the pass has settled a window while expired minutes remain,
// then waits for it. A hook call from any thread but the pass's means the other work started a
// second pass.
TEST_P(PassInterleaving, runsOnePassAndQueuesDeletesOnlyForWhatTheCloudMayHold) {
    File file(m_scratch.path() / "halvorin.sqlite", RetentionSteps{.polls = 1, .rows = 1});
    arrange(file);
    const std::vector<std::string> otherServers = {kOtherServer, "2B3C4D5E-6F70-4182-93A4-B5C6D7E8F901",
                                                   "3C4D5E6F-7081-4293-A4B5-C6D7E8F90A12"};
    const std::string arrangedSaves = "SELECT COUNT(*) FROM sync_outbox WHERE operation = 'save' AND created_at < " +
                                      std::to_string(static_cast<std::int64_t>(kRawCutoff));
    // True once the pass has settled a window: a delete queued, or one of the two arranged saves dropped or replaced.
    const auto settledAWindow = [&] {
        return file.raw.integer("SELECT COUNT(*) FROM sync_outbox WHERE operation = 'delete'") > 0 ||
               file.raw.integer(arrangedSaves) < 2;
    };
    // The hook runs on the thread that saves the poll below, so this id identifies the pass.
    const std::thread::id passThread = std::this_thread::get_id();
    std::atomic<int> stepsOfOtherPasses = 0;
    std::future<void> meanwhile;
    bool finishedWhileThePassWaited = false;
    detail::TelemetryDatabaseAccess::setAfterRetentionStep(file.db, [&] {
        if (std::this_thread::get_id() != passThread) {
            ++stepsOfOtherPasses;
            return;
        }
        // Starts the other work only once, and only between settling a window and finishing the
        // minutes.
        if (meanwhile.valid() || !settledAWindow() || file.raw.integer(kExpiredMinutes) == 0) {
            return;
        }
        meanwhile = std::async(std::launch::async, [&] {
            switch (GetParam().meanwhile) {
            case Meanwhile::polls:
                for (const std::string& other : otherServers) {
                    file.db.saveSnapshot(poll(other, kNow), configured(other));
                }
                file.db.saveSnapshot(poll(kServer, kNow + 10), configured(kServer));
                break;
            case Meanwhile::deletionOfAllData:
                file.db.deleteAllMonitoringData();
                break;
            }
        });
        // Bounded, so that work which waited for the pass would fail the test rather than hang it.
        finishedWhileThePassWaited = meanwhile.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    });

    file.db.saveSnapshot(poll(kServer, kNow), configured(kServer));

    ASSERT_TRUE(meanwhile.valid()) << "the pass never reached a step between its windows and its minutes";
    meanwhile.get();
    EXPECT_TRUE(finishedWhileThePassWaited);
    EXPECT_EQ(stepsOfOtherPasses, 0) << "a second pass ran";
    // The one pass still removes every expired minute and poll.
    EXPECT_EQ(file.raw.integer(kExpiredMinutes) + file.raw.integer(kExpiredPolls), 0);
    EXPECT_EQ(file.raw.integer("SELECT COUNT(*) FROM host_snapshots WHERE captured_at >= " +
                               std::to_string(static_cast<std::int64_t>(kNow))),
              GetParam().pollsStored);
    EXPECT_EQ(file.raw.column("SELECT record_id FROM sync_outbox WHERE operation = 'delete' ORDER BY record_id"),
              GetParam().deletes);
}

const std::string kOtherGPUWholeWindow = "metric-bucket-" + kServer + "-GPU-0000aaaa-1799394900";
const std::string kOtherGPUSplitWindow = "metric-bucket-" + kServer + "-GPU-0000aaaa-1799395200";

// With polls meanwhile, five polls at or after kNow remain: three other servers, plus kServer's at
// kNow and kNow + 10. Deletes go to the second GPU's whole window, whose save was attempted, and
// to both GPUs' split windows, which never had a save. Deleting all data wipes even the poll that
// started the pass.
INSTANTIATE_TEST_SUITE_P(
    Cases, PassInterleaving,
    ::testing::Values(
        // The first GPU's whole window only ever had a save that never left the outbox: no delete for it.
        InterleavingCase{"pollsOfOtherServersAndTheSameServerStartNoSecondPass",
                         Meanwhile::polls,
                         5,
                         {kOtherGPUWholeWindow, kOtherGPUSplitWindow, kWindowRecord}},
        // Nothing the pass read before the deletion is left to settle.
        InterleavingCase{"aDeletionOfAllDataLeavesNothingToSettle", Meanwhile::deletionOfAllData, 0, {}}),
    testsupport::CaseName{});

// Windows the cloud never received: four whole ones of a GPU on each server, and a split one (its last minute stays)
// whose save still waits. Windows it may hold: a whole and a split one of a GPU whose saves were attempted, and of
// one whose saves were sent. A whole window has three minutes, so that steps of two minutes end inside windows.
// Also expired polls, alert events and minutes that name no window, so that each kind of step has work.
enum class Cut { error, kill };

struct CutCase {
    const char* name;
    Cut cut;
};

class CutPass : public SteppedRetention, public ::testing::WithParamInterface<CutCase> {
protected:
    // Passed to the helper program as "1" and "2" too, so a killed pass steps like the ones run
    // here.
    static constexpr RetentionSteps kSteps{.polls = 1, .rows = 2};
    const std::string kUnsentGPU = "GPU-unsent";
    const std::string kAttemptedGPU = "GPU-attempted";
    const std::string kSentGPU = "GPU-sent";

    // A window's cloud record name; window kWholeWindow gives a name ending in -1799394900.
    static std::string record(const std::string& server, const std::string& gpu, double window) {
        return "metric-bucket-" + server + "-" + gpu + "-" + std::to_string(static_cast<std::int64_t>(window));
    }

    // Three minutes, each sampled 5 seconds after its start; a window at kWindow gets a fourth
    // minute, sampled at kWindow + 185, which outlives the pass. The sent GPU gets no save; the
    // others get one, and the attempted GPU's save also gets one failed attempt.
    void addWindow(File& file, const std::string& server, const std::string& gpu, double window) {
        for (const double minute : {window, window + 60, window + 120}) {
            file.raw.insertBucket(server, gpu, minute, minute + 5);
        }
        if (window == kWindow) {
            file.raw.insertBucket(server, gpu, kWindow + 180, kWindow + 185);
        }
        if (gpu == kSentGPU) {
            return;
        }
        const std::string name = record(server, gpu, window);
        file.db.enqueueSync("MetricBucket", name, "save", bytes("{}"), name, Date{window + 125});
        if (gpu == kAttemptedGPU) {
            for (const SyncOutboxItem& item : file.db.pendingSyncItems(1000, Date{1e12})) {
                if (item.recordID == name) {
                    file.db.markSyncItemFailed(item, 1, Date{window + 400});
                }
            }
        }
    }

    // Per server: four unsent whole windows 300 seconds apart, plus polls at 20 and 10 seconds
    // before the raw cutoff, which expire, and one on it, which stays.
    void arrangeCut(File& file) {
        for (const std::string& server : {kServer, kOtherServer}) {
            for (int k = 0; k < 4; ++k) {
                addWindow(file, server, kUnsentGPU, kWholeWindow - 300 * k);
            }
            for (const double at : {kRawCutoff - 20, kRawCutoff - 10, kRawCutoff}) {
                const std::int64_t host = file.raw.insertHost(server, at);
                file.raw.insertGPU(host, server, at, kGPU);
                file.raw.insertProcess(host, server, at, kGPU, 7);
            }
        }
        addWindow(file, kServer, kUnsentGPU, kWindow);
        for (const std::string& gpu : {kAttemptedGPU, kSentGPU}) {
            addWindow(file, kServer, gpu, kWholeWindow);
            addWindow(file, kServer, gpu, kWindow);
        }
        for (const double age : {3, 2, 1, 0}) {
            file.raw.insertAlertEvent("e-" + std::to_string(static_cast<int>(age)), kHistoryCutoff - age);
        }
        // Minutes that name no cloud window: a server id that is no UUID, and one changed by hand to an integer.
        file.raw.insertBucket("not-a-server-uuid", kGPU, kWholeWindow, kWholeWindow + 5);
        file.raw.exec("INSERT INTO gpu_metric_buckets VALUES (7, 'GPU-1', " +
                      std::to_string(static_cast<std::int64_t>(kWholeWindow)) + ", " +
                      std::to_string(static_cast<std::int64_t>(kWholeWindow + 5)) + ", 0, 0)");
    }

    // What a pass never cut leaves.
    void expectSettled(File& file) {
        // The three kept minutes are the last minutes of the unsent, attempted and sent split
        // windows; the two kept polls are each server's poll on the cutoff.
        EXPECT_EQ(file.raw.column("SELECT record_id FROM sync_outbox WHERE operation = 'delete' ORDER BY record_id"),
                  (std::vector<std::string>{
                      record(kServer, kAttemptedGPU, kWholeWindow), record(kServer, kAttemptedGPU, kWindow),
                      record(kServer, kSentGPU, kWholeWindow), record(kServer, kSentGPU, kWindow)}))
            << "the windows the cloud never received get no delete";
        EXPECT_EQ(file.raw.column("SELECT record_id FROM sync_outbox WHERE operation = 'save'"),
                  std::vector<std::string>{record(kServer, kUnsentGPU, kWindow)});
        EXPECT_EQ(file.raw.integer(kExpiredMinutes), 0);
        EXPECT_EQ(file.raw.integer(kExpiredPolls), 0);
        EXPECT_EQ(file.raw.integer("SELECT COUNT(*) FROM alert_events WHERE created_at < " +
                                   std::to_string(static_cast<std::int64_t>(kHistoryCutoff))),
                  0);
        EXPECT_EQ(file.raw.count("gpu_metric_buckets"), 3) << "the split windows' last minutes";
        EXPECT_EQ(file.raw.count("host_snapshots"), 2);
    }
};

// Counts the uncut pass's transactions. Then, for each cut point, it re-copies the arranged file,
// interrupts a pass after that many transactions, and checks that a fresh pass on the reopened
// file settles as the uncut one did.
TEST_P(CutPass, runAgainAfterACutAtAnyTransactionLeavesWhatAnUncutPassLeaves) {
    // Arranged once, and copied for each cut once both connections have closed.
    const std::filesystem::path arranged = m_scratch.path() / "arranged.sqlite";
    {
        // Opened in its own scope, so both connections are closed before the file is copied.
        File file(arranged, kSteps);
        arrangeCut(file);
    }
    const auto copyOfArranged = [&](const std::string& name) {
        const std::filesystem::path path = m_scratch.path() / name;
        std::filesystem::copy_file(arranged, path);
        return path;
    };
    int transactions = 0;
    {
        File uncut(copyOfArranged("uncut.sqlite"), kSteps);
        detail::TelemetryDatabaseAccess::prune(uncut.db, Date{kNow}, [&] { ++transactions; });
        expectSettled(uncut);
    }
    // More than 20 transactions, so there are many cut points.
    ASSERT_GT(transactions, 20);

    // Stops at the first failing cut, so one fault is not repeated for every later cut.
    for (int cut = 1; cut < transactions && !HasFailure(); ++cut) {
        SCOPED_TRACE("cut after transaction " + std::to_string(cut) + " of " + std::to_string(transactions));
        const std::filesystem::path path = copyOfArranged("cut-" + std::to_string(cut) + ".sqlite");
        if (GetParam().cut == Cut::error) {
            File file(path, kSteps);
            int done = 0;
            // The hook throws after the cut-th transaction, ending the pass part way through in
            // this process.
            EXPECT_THROW(detail::TelemetryDatabaseAccess::prune(file.db, Date{kNow},
                                                                [&] {
                                                                    if (++done == cut) {
                                                                        throw std::runtime_error("cut");
                                                                    }
                                                                }),
                         std::runtime_error);
        } else {
            // The helper program prunes the copy at kNow with one poll and two rows per step and
            // must end by SIGKILL; the wait status is decoded with WIFSIGNALED and WTERMSIG.
            const int status = testsupport::runProgram(
                HALVORIN_RETENTION_CUTTER, {path.string(), std::to_string(kNow), "1", "2", std::to_string(cut)});
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
        }
        // Reopening and pruning again must finish what the cut pass left.
        File file(path, kSteps);
        detail::TelemetryDatabaseAccess::prune(file.db, Date{kNow});
        expectSettled(file);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CutPass,
                         ::testing::Values(CutCase{"anErrorAfterTheTransaction", Cut::error},
                                           CutCase{"aKillAfterTheTransaction", Cut::kill}),
                         testsupport::CaseName{});

} // namespace
} // namespace halvorin
