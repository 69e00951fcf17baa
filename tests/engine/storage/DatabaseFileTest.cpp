/*
 * Checks the database file itself: where a default TelemetryDatabase puts it and with which
 * permissions, and which tables, indexes and columns the migrations leave. It also checks that
 * opening a current file writes nothing and that files left at earlier migrations are brought up
 * to date with their rows kept. A parameterized suite opens broken locations and requires every
 * public operation to throw the same error without touching the files, and another opens names
 * SQLite treats specially. The last tests check that each DatabaseQueue unit of work enforces
 * foreign keys and rolls back whole when it throws. RawDatabase opens the file on its own
 * connection, so the tests see what was actually stored.
 */
#include "storage/DatabaseQueue.h"
#include "storage/Schema.h"
#include "storage/StorageError.h"
#include "storage/TelemetryDatabase.h"
#include "storage/TelemetryDatabaseDetail.h"

#include "StorageTestSupport.h"
#include "support/CaseName.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <typeinfo>

#include <sys/stat.h>
#include <unistd.h>

namespace halvorin {
namespace {

namespace fs = std::filesystem;
using testsupport::RawDatabase;
using testsupport::ScratchFolder;

// Every migration's identifier in the order schema_migrations records it (by rowid). A migration
// added to hubMigrations() has to be appended here, or each comparison against this list fails.
const std::vector<std::string> kMigrationIdentifiers{"hub-v1",
                                                     "hub-v2-experiments",
                                                     "hub-v3-alert-engine",
                                                     "hub-v4-snapshot-child-indexes",
                                                     "hub-v5-query-indexes",
                                                     "hub-v6-clustered-snapshot-rows"};

// Sets an environment variable for one test and puts the old value back.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const std::string& value)
        : m_name(name) {
        // An unset variable leaves m_old empty, so the destructor removes the variable instead of
        // setting it to an empty value.
        if (const char* old = std::getenv(name)) {
            m_old = old;
        }
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnvironment() {
        if (m_old) {
            setenv(m_name, m_old->c_str(), 1);
        } else {
            unsetenv(m_name);
        }
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    // Keeps the caller's pointer, not a copy, so the name must outlive the object; the string
    // literals passed in do.
    const char* m_name;
    std::optional<std::string> m_old;
};

TEST(DatabaseFile, aFreshFileAtTheDefaultLocationHasTheWholeSchema) {
    ScratchFolder scratch;
    // Pointing XDG_DATA_HOME into the scratch folder makes the default constructor's location land
    // there. The share folder does not exist yet, so the database has to create it.
    const ScopedEnvironment dataHome("XDG_DATA_HOME", (scratch.path() / "share").string());
    // With umask 0 the process mask narrows nothing, so the 0700 and 0600 checked below must come
    // from the database code. The old mask is put back right after the block.
    const mode_t previousMask = umask(0);
    {
        TelemetryDatabase database;
        // A call is made so the file is actually opened and migrated before the object is
        // destroyed.
        EXPECT_EQ(database.loadAlertState("probe"), std::nullopt);
    }
    umask(previousMask);

    // The default location is <XDG_DATA_HOME>/Halvorin/halvorin.sqlite.
    const fs::path file = scratch.path() / "share" / "Halvorin" / "halvorin.sqlite";
    ASSERT_TRUE(fs::is_regular_file(file));
    // Even with an empty umask, the history of remote command lines is private to the user.
    EXPECT_EQ(testsupport::permissionBits(scratch.path() / "share"), 0700U);
    EXPECT_EQ(testsupport::permissionBits(file.parent_path()), 0700U);
    EXPECT_EQ(testsupport::permissionBits(file), 0600U);

    RawDatabase raw(file);
    EXPECT_EQ(raw.column("SELECT identifier FROM schema_migrations ORDER BY rowid"), kMigrationIdentifiers);
    // sqlite_sequence and schema_migrations are excluded, so the list holds only the data tables.
    EXPECT_EQ(
        raw.column("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT IN "
                   "('sqlite_sequence', 'schema_migrations') ORDER BY name"),
        (std::vector<std::string>{"alert_events", "alert_rules", "alert_state", "collection_cursors",
                                  "gpu_metric_buckets", "gpu_snapshots", "host_snapshots", "metadata",
                                  "process_snapshots", "run_events", "run_metrics", "runs", "servers", "sync_outbox"}));
    // sql IS NOT NULL leaves out the automatic indexes SQLite makes for primary keys and unique
    // constraints, so only explicitly created indexes are listed.
    EXPECT_EQ(raw.column("SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name"),
              (std::vector<std::string>{"gpu_metric_buckets_sample", "gpu_metric_buckets_server_history",
                                        "host_snapshots_captured", "run_events_run_sequence", "runs_status_updated",
                                        "sync_outbox_next_attempt"}));
    // Columns are compared in declaration order (cid), so both their presence and their position
    // matter.
    EXPECT_EQ(raw.column("SELECT name FROM pragma_table_info('runs') ORDER BY cid"),
              (std::vector<std::string>{"id", "server_id", "project", "name", "status", "progress", "eta", "started_at",
                                        "ended_at", "updated_at", "metadata_json", "last_heartbeat_at", "last_step",
                                        "metrics_json", "error_message"}));
    EXPECT_EQ(
        raw.column("SELECT name FROM pragma_table_info('alert_state') ORDER BY cid"),
        (std::vector<std::string>{"key", "last_sent_at", "idle_since", "armed", "transition_version", "last_value"}));
}

TEST(DatabaseFile, reopeningACurrentFileChangesNoByte) {
    ScratchFolder scratch;
    const fs::path file = scratch.path() / "halvorin.sqlite";
    {
        TelemetryDatabase database(file);
        // Writes a row so the file holds data, and closes the database before the bytes are taken.
        database.saveAlertState({"gpu-temperature:A", Date{1'700'000'000.5}, std::nullopt});
    }
    // Taken after the first database closes. The second open and read must leave every byte of the
    // main file as it was, so opening a current file runs no migration and writes nothing.
    const std::string before = testsupport::fileBytes(file);
    {
        TelemetryDatabase database(file);
        EXPECT_TRUE(database.loadAlertState("gpu-temperature:A").has_value());
    }
    EXPECT_EQ(testsupport::fileBytes(file), before);
}

TEST(DatabaseFile, aFileAtTheFirstMigrationIsBroughtUpToDateWithItsRows) {
    ScratchFolder scratch;
    const fs::path file = scratch.path() / "halvorin.sqlite";
    { sql::DatabaseQueue firstOnly(file, hubMigrations().first(1)); }
    {
        RawDatabase raw(file);
        // Rows are inserted with only the columns the first migration has; the later migrations
        // must fill in the rest.
        raw.exec("INSERT INTO alert_state (key, last_sent_at, idle_since) VALUES ('idle:A', 100.25, 50.5)");
        raw.exec("INSERT INTO runs (id, server_id, name, status, started_at, updated_at) "
                 "VALUES ('run-1', 'A', 'resnet', 'running', 10, 20)");
    }

    // Opening applies the five remaining migrations in order.
    TelemetryDatabase database(file);
    EXPECT_EQ(database.loadAlertState("idle:A"), (PersistedAlertState{"idle:A", Date{100.25}, Date{50.5}}));

    RawDatabase raw(file);
    EXPECT_EQ(raw.column("SELECT identifier FROM schema_migrations ORDER BY rowid"), kMigrationIdentifiers);
    // The expected values show what the migrations give existing rows: armed 1, transition_version
    // 0, and last_value and last_heartbeat_at NULL.
    EXPECT_EQ(raw.integer("SELECT armed FROM alert_state WHERE key = 'idle:A'"), 1);
    EXPECT_EQ(raw.integer("SELECT transition_version FROM alert_state WHERE key = 'idle:A'"), 0);
    EXPECT_EQ(raw.integer("SELECT last_value IS NULL FROM alert_state WHERE key = 'idle:A'"), 1);
    EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM runs WHERE id = 'run-1' AND last_heartbeat_at IS NULL"), 1);
    // Both indexes come from later migrations, so their presence shows those migrations ran.
    EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('runs_status_updated', "
                          "'run_events_run_sequence')"),
              2);
}

// GPU and process rows move into tables clustered on their key. Every row of a stored poll comes over with each
// column as it was; a row whose host row is gone (possible only in a file written without foreign keys) is dropped,
// and a host row's deletion still takes its rows with it.
TEST(DatabaseFile, aFileBeforeClusteredSnapshotRowsKeepsEveryReadablePoll) {
    ScratchFolder scratch;
    const fs::path file = scratch.path() / "halvorin.sqlite";
    { sql::DatabaseQueue beforeClustering(file, hubMigrations().first(5)); }
    // Joins every column into one string per row. IFNULL turns a NULL into the text 'null',
    // because concatenating a NULL in SQLite makes the whole string NULL.
    const char* const gpuRows = "SELECT host_snapshot_id || '|' || server_id || '|' || captured_at || '|' || gpu_uuid "
                                "|| '|' || gpu_index || '|' || name || '|' || utilization || '|' || memory_used_mib "
                                "|| '|' || memory_total_mib || '|' || IFNULL(temperature_celsius, 'null') || '|' || "
                                "IFNULL(power_draw_watts, 'null') || '|' || IFNULL(power_limit_watts, 'null') || '|' "
                                "|| driver_version FROM gpu_snapshots ORDER BY server_id, captured_at, gpu_uuid";
    const char* const processRows =
        "SELECT host_snapshot_id || '|' || server_id || '|' || captured_at || '|' || gpu_uuid || '|' || gpu_index || "
        "'|' || pid || '|' || process_name || '|' || used_memory_mib || '|' || IFNULL(user_name, 'null') || '|' || "
        "IFNULL(elapsed_seconds, 'null') || '|' || IFNULL(command, 'null') || '|' || IFNULL(working_directory, "
        "'null') FROM process_snapshots ORDER BY server_id, captured_at, gpu_uuid, pid";
    std::vector<std::string> gpusBefore;
    std::vector<std::string> processesBefore;
    {
        RawDatabase raw(file);
        // Host 9 has no host_snapshots row; the raw connection accepts these orphans only because
        // it does not enforce foreign keys.
        raw.exec(R"(
            INSERT INTO host_snapshots (id, server_id, captured_at, hostname, latency_ms) VALUES
                (1, 'A', 100.5, 'a', 10), (2, 'A', 110.5, 'a', 11), (3, 'B', 100.5, 'b', 12);
            INSERT INTO gpu_snapshots VALUES
                (1, 'A', 100.5, 'GPU-1', 0, 'H100', 97.5, 100, 200, 61, 300.25, 700, '550.54'),
                (1, 'A', 100.5, 'GPU-2', 1, 'H100', 0, 0, 200, NULL, NULL, NULL, '550.54'),
                (2, 'A', 110.5, 'GPU-1', 0, 'H100', 12, 150, 200, 62, 310, 700, '550.54'),
                (3, 'B', 100.5, 'GPU-9', 0, 'A100', 1, 2, 3, 4, 5, 6, '535'),
                (9, 'C', 100.5, 'GPU-orphan', 0, 'A100', 1, 2, 3, 4, 5, 6, '535');
            INSERT INTO process_snapshots VALUES
                (1, 'A', 100.5, 'GPU-1', 0, 42, 'python3', 9052, 'alice', 3725, 'python3 -u train.py', '/data/run'),
                (1, 'A', 100.5, 'GPU-1', 0, 43, 'python3', 1, NULL, NULL, NULL, NULL),
                (3, 'B', 100.5, 'GPU-9', 0, 7, 'torchrun', 5, 'bob', 1, 'torchrun', '/home/bob'),
                (9, 'C', 100.5, 'GPU-orphan', 0, 8, 'x', 5, 'bob', 1, 'x', '/');
        )");
        gpusBefore = raw.column(gpuRows);
        processesBefore = raw.column(processRows);
    }
    // Ordering by server_id puts the orphan rows of server C last, so dropping the last entry
    // leaves exactly the rows expected to survive the migration.
    gpusBefore.pop_back();
    processesBefore.pop_back();

    { TelemetryDatabase database(file); }

    RawDatabase raw(file);
    EXPECT_EQ(raw.column("SELECT identifier FROM schema_migrations ORDER BY rowid"), kMigrationIdentifiers);
    EXPECT_EQ(raw.column(gpuRows), gpusBefore);
    EXPECT_EQ(raw.column(processRows), processesBefore);
    EXPECT_EQ(raw.column("SELECT name FROM pragma_table_list WHERE wr = 1 ORDER BY name"),
              (std::vector<std::string>{"gpu_snapshots", "process_snapshots"}));
    // No schema object whose name contains before_v6 may be left once the migration ends.
    EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE '%before_v6%'"), 0);

    // Foreign keys are switched on for this connection so the delete cascades. Host row 1 takes
    // its two GPU rows and both of its process rows with it.
    raw.exec("PRAGMA foreign_keys = ON; DELETE FROM host_snapshots WHERE id = 1");
    // A110.5 is host 2's GPU row and B100.5 is host 3's.
    EXPECT_EQ(raw.column("SELECT server_id || captured_at FROM gpu_snapshots ORDER BY 1"),
              (std::vector<std::string>{"A110.5", "B100.5"}));
    EXPECT_EQ(raw.column("SELECT server_id || pid FROM process_snapshots"), (std::vector<std::string>{"B7"}));
}

// Every public operation, for checking that a failed opening answers each of them alike.
std::vector<std::function<void(TelemetryDatabase&)>> everyOperation() {
    // One server id and one outbox item shared by the lambdas that capture them by value.
    const UUID server = UUID::random();
    const SyncOutboxItem item{1, "Run", "run-1", "save", testsupport::bytes("{}"), Date{1}, 0, Date{1}};
    ServerConfiguration serverConfiguration;
    serverConfiguration.id = server;
    serverConfiguration.sshHost = "gpu-1";
    const HostSnapshot snapshot(server, "gpu-1", Date{1e9}, 10, {}, {});
    // Each entry calls one operation with arguments that would be valid on a working database and
    // ignores the result; the failure test calls them in this order.
    return {
        [](TelemetryDatabase& db) { db.loadAlertState("k"); },
        [](TelemetryDatabase& db) {
            db.saveAlertState({"k", Date{1}, std::nullopt});
        },
        [](TelemetryDatabase& db) { db.removeAlertState("k"); },
        [=](TelemetryDatabase& db) { db.loadCursor(server, "experiment-journal"); },
        [=](TelemetryDatabase& db) { db.saveCursor("42", server, "experiment-journal"); },
        [](TelemetryDatabase& db) { db.enqueueSync("Run", "run-1", "save", testsupport::bytes("{}"), "run-1", {}); },
        [](TelemetryDatabase& db) { db.pendingSyncItems(50, Date{1e10}); },
        [=](TelemetryDatabase& db) { db.markSyncItemCompleted(item); },
        [=](TelemetryDatabase& db) { db.markSyncItemFailed(item, 1, Date{5}); },
        [](TelemetryDatabase& db) {
            db.recordAlertEvent({"e-1", "cloud-diagnostic", "t", "b", Date{1}, {}, {}});
        },
        [](TelemetryDatabase& db) { db.deleteAllMonitoringData(); },
        [](TelemetryDatabase& db) { detail::TelemetryDatabaseAccess::prune(db, Date{1e9}); },
        [=](TelemetryDatabase& db) { db.saveServers({serverConfiguration}); },
        [=](TelemetryDatabase& db) { db.saveSnapshot(snapshot, serverConfiguration); },
        [=](TelemetryDatabase& db) { db.loadRuntimes({serverConfiguration}, Date{1e9}); },
        [](TelemetryDatabase& db) { db.importLegacyHistoryIfNeeded(HistoryArchive{}); },
        [](TelemetryDatabase& db) { db.ingestExperimentBatch(ExperimentEventBatch{}, ServerConfiguration{}); },
        [](TelemetryDatabase& db) { db.loadExperimentRuns(100); },
        [](TelemetryDatabase& db) { db.markRunStalled("run-1", Date{1}); },
        [](TelemetryDatabase& db) { db.loadAlertRules(); },
        [](TelemetryDatabase& db) { db.loadAlertRulesIncludingDeleted(); },
        [](TelemetryDatabase& db) { db.saveAlertRule(ExperimentAlertRule{}); },
        [](TelemetryDatabase& db) { db.deleteAlertRule("rule-1", Date{1}); },
        [](TelemetryDatabase& db) { db.mergeCloudAlertRules({ExperimentAlertRule{}}); },
        [](TelemetryDatabase& db) { db.loadRuleEvaluationState("experiment-rule:r"); },
        [](TelemetryDatabase& db) {
            db.saveRuleEvaluationState({"experiment-rule:r", {}, true, 0, {}});
        },
        [](TelemetryDatabase& db) {
            db.commitRuleAlert({"e-2", "experiment-rule:r", "t", "b", Date{1}, {}, {}},
                               {"experiment-rule:r", Date{1}, false, 1, {}});
        },
        [=](TelemetryDatabase& db) { db.seedInfrastructureAlertRules({serverConfiguration}); },
    };
}

struct OpeningFailureCase {
    const char* name;
    // Prepares the scratch folder and returns the location to open.
    std::function<fs::path(const fs::path& scratch)> arrange;
    std::function<void(const std::exception& error)> checkError;
};

class OpeningFailure : public ::testing::TestWithParam<OpeningFailureCase> {};

// Lists every path under the folder with each regular file's full contents, so any created,
// removed or changed file makes two listings differ.
std::string snapshotOf(const fs::path& folder) {
    std::string listing;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        listing += entry.path().string() + (entry.is_regular_file() ? ":" + testsupport::fileBytes(entry) : "/");
        listing += "\n";
    }
    return listing;
}

TEST_P(OpeningFailure, isKeptAndThrownAgainByEveryOperationWithoutTouchingTheFiles) {
    ScratchFolder scratch;
    const fs::path location = GetParam().arrange(scratch.path());
    const std::string before = snapshotOf(scratch.path());

    // The constructor must not throw; the failure is kept and surfaces at the operations.
    TelemetryDatabase database(location);

    std::optional<std::string> firstMessage;
    const std::type_info* firstType = nullptr;
    // Every operation must throw. The first error sets the message and dynamic type that each
    // later one has to match exactly.
    for (const auto& operation : everyOperation()) {
        try {
            operation(database);
            ADD_FAILURE() << "an operation succeeded on a database that did not open";
        } catch (const std::exception& error) {
            if (!firstMessage) {
                firstMessage = error.what();
                // typeid on a reference to a polymorphic type gives the dynamic type, so a derived
                // error such as SQLiteError is compared rather than std::exception.
                firstType = &typeid(error);
                GetParam().checkError(error);
            }
            EXPECT_EQ(error.what(), *firstMessage);
            EXPECT_EQ(typeid(error), *firstType);
        }
    }
    // The failed opening must have created, changed or removed nothing under the scratch folder.
    EXPECT_EQ(snapshotOf(scratch.path()), before);
}

void expectSQLiteCode(const std::exception& error, int code) {
    const auto* sqlite = dynamic_cast<const SQLiteError*>(&error);
    // ASSERT_NE returns only from this helper, not from the test, when the error is not an
    // SQLiteError.
    ASSERT_NE(sqlite, nullptr) << error.what();
    EXPECT_EQ(sqlite->resultCode(), code) << error.what();
}

// A fixed seed makes the 8192 bytes the same on every run, so the case fails the same way each
// time.
std::string garbage() {
    std::mt19937 generator(7);
    std::string bytes(8192, '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(generator() & 0xFF);
    }
    return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpeningFailure,
    ::testing::Values(OpeningFailureCase{"folderWhereTheFileShouldBe",
                                         [](const fs::path& scratch) {
                                             // A directory with the database's name; SQLite's
                                             // result code 14 is SQLITE_CANTOPEN.
                                             fs::create_directory(scratch / "halvorin.sqlite");
                                             return scratch / "halvorin.sqlite";
                                         },
                                         [](const std::exception& error) {
                                             expectSQLiteCode(error, 14);
                                         }},
                      OpeningFailureCase{"fileOfGarbageBytes",
                                         [](const fs::path& scratch) {
                                             // Bytes that do not form a database file; SQLite's
                                             // result code 26 is SQLITE_NOTADB.
                                             testsupport::writeBytes(scratch / "halvorin.sqlite", garbage());
                                             return scratch / "halvorin.sqlite";
                                         },
                                         [](const std::exception& error) {
                                             expectSQLiteCode(error, 26);
                                         }},
                      OpeningFailureCase{"folderUnderARegularFile",
                                         [](const fs::path& scratch) {
                                             testsupport::writeBytes(scratch / "plain", "not a folder");
                                             // The folders to create would sit under a regular
                                             // file, so the error is a DatabaseLocationError of
                                             // kind folderUnavailable, not an SQLite one.
                                             return scratch / "plain" / "Halvorin" / "halvorin.sqlite";
                                         },
                                         [](const std::exception& error) {
                                             const auto* location = dynamic_cast<const DatabaseLocationError*>(&error);
                                             ASSERT_NE(location, nullptr) << error.what();
                                             EXPECT_EQ(location->kind(),
                                                       DatabaseLocationError::Kind::folderUnavailable);
                                         }}),
    testsupport::CaseName{});

struct RelativeNameCase {
    const char* name;
    const char* location;
};

class RelativeLocation : public ::testing::TestWithParam<RelativeNameCase> {};

// Names that SQLite would otherwise read as a URI or an in-memory database open a real file in the working folder.
TEST_P(RelativeLocation, opensAFileInTheWorkingFolder) {
    ScratchFolder scratch;
    const fs::path previous = fs::current_path();
    // The relative names resolve against the working folder, so the test moves it into the scratch
    // folder and puts it back after both openings.
    fs::current_path(scratch.path());
    {
        TelemetryDatabase database(fs::path(GetParam().location));
        database.enqueueSync("Run", "run-1", "save", testsupport::bytes("{}"), "run-1", Date{10});
    }
    {
        // A second open that finds the queued item shows the first open wrote to a file, not to
        // memory.
        TelemetryDatabase database(fs::path(GetParam().location));
        EXPECT_EQ(database.pendingSyncItems(10, Date{10}).size(), 1U);
    }
    fs::current_path(previous);
    EXPECT_TRUE(fs::is_regular_file(scratch.path() / GetParam().location));
    // The file gets the same 0600 mode as at the default location.
    EXPECT_EQ(testsupport::permissionBits(scratch.path() / GetParam().location), 0600U);
}

INSTANTIATE_TEST_SUITE_P(Cases, RelativeLocation,
                         ::testing::Values(RelativeNameCase{"fileURI", "file:halvorin.sqlite?mode=memory"},
                                           RelativeNameCase{"memoryName", ":memory:"}),
                         testsupport::CaseName{});

TEST(DatabaseFile, anExistingFolderKeepsItsMode) {
    ScratchFolder scratch;
    fs::create_directory(scratch.path() / "shared");
    // An existing folder above the database's own folder, whose mode must be left as set.
    fs::permissions(scratch.path() / "shared", fs::perms(0755));
    TelemetryDatabase database(scratch.path() / "shared" / "Halvorin" / "halvorin.sqlite");
    database.removeAlertState("probe");
    EXPECT_EQ(testsupport::permissionBits(scratch.path() / "shared"), 0755U);
    // The Halvorin folder the database creates is private even though its parent is not.
    EXPECT_EQ(testsupport::permissionBits(scratch.path() / "shared" / "Halvorin"), 0700U);
}

// Foreign-key enforcement is a no-op when switched on inside a transaction; every unit of work runs in one.
TEST(DatabaseQueue, enforcesForeignKeysInsideEveryUnitOfWork) {
    ScratchFolder scratch;
    sql::DatabaseQueue queue(scratch.path() / "halvorin.sqlite", hubMigrations());
    // A read unit of work also sees foreign keys switched on.
    EXPECT_EQ(queue.read([](sql::Connection& db) { return db.scalarInt64("PRAGMA foreign_keys"); }), 1);

    queue.write([](sql::Connection& db) {
        db.execute("INSERT INTO runs (id, server_id, name, status, started_at, updated_at) "
                   "VALUES ('r', 'A', 'n', 'running', 1, 2)");
        db.execute("INSERT INTO run_metrics (run_id, sequence, recorded_at, metrics_json) VALUES ('r', 1, 1, x'7B7D')");
        db.execute("INSERT INTO run_events (event_id, run_id, sequence, type, recorded_at, payload_json) "
                   "VALUES ('e', 'r', 1, 'metric', 1, x'7B7D')");
    });
    // The delete runs in its own unit of work; the counts below show it removes the run_metrics
    // row but leaves the run_events row.
    queue.write([](sql::Connection& db) { db.execute("DELETE FROM runs WHERE id = 'r'"); });
    queue.read([](sql::Connection& db) {
        EXPECT_EQ(db.scalarInt64("SELECT COUNT(*) FROM run_metrics"), 0);
        EXPECT_EQ(db.scalarInt64("SELECT COUNT(*) FROM run_events"), 1);
    });
}

TEST(DatabaseQueue, aUnitOfWorkThatThrowsLeavesNothingBehind) {
    ScratchFolder scratch;
    sql::DatabaseQueue queue(scratch.path() / "halvorin.sqlite", hubMigrations());
    // Each call inserts one metadata row and then runs `then` inside the same unit of work, so a
    // throw from `then` must undo the insert.
    const auto insertThen = [&](const std::function<void(sql::Connection&)>& then) {
        queue.write([&](sql::Connection& db) {
            db.execute("INSERT INTO metadata (key, value) VALUES ('legacy_history_imported', '1')");
            then(db);
        });
    };

    // The caller's exception passes through with its own type, not wrapped in a storage error.
    EXPECT_THROW(insertThen([](sql::Connection&) { throw std::out_of_range("the caller's own error"); }),
                 std::out_of_range);
    try {
        // A missing value violates NOT NULL, so SQLite throws inside the unit of work.
        insertThen([](sql::Connection& db) { db.execute("INSERT INTO metadata (key) VALUES ('no value')"); });
        ADD_FAILURE() << "a NOT NULL violation went through";
    } catch (const SQLiteError& error) {
        EXPECT_EQ(error.resultCode(), 19); // SQLITE_CONSTRAINT
    }
    // No metadata row is left from either attempt, so both units of work were rolled back.
    EXPECT_EQ(queue.read([](sql::Connection& db) { return db.scalarInt64("SELECT COUNT(*) FROM metadata"); }), 0);
}

} // namespace
} // namespace halvorin
