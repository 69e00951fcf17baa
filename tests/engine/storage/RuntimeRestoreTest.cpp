/*
 * Tests how TelemetryDatabase rebuilds each configured server's runtime from stored rows, and how
 * it imports a legacy history archive once. The RuntimeRestore fixture opens the database file
 * with a manual clock and a second, raw connection to the same file. Through that connection the
 * tests write host, GPU, process and bucket rows directly, then call loadRuntimes at kNow and
 * compare the snapshot, short history and long history with what the rows imply. Parameterised
 * suites pin the edges of the time windows and the memory-fraction rule. The closing test polls
 * three servers for a simulated day with saveSnapshot, feeds the same polls to a LiveRuntime
 * model, reopens the file and expects the restored runtimes to equal the model.
 */
#include "storage/StorageError.h"
#include "storage/TelemetryDatabase.h"

#include "RuntimeRestoreSupport.h"
#include "StorageTestSupport.h"
#include "support/CaseName.h"

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace halvorin {
namespace {

using testsupport::samples;
using testsupport::Samples;

// kNow is not a whole second, so every window edge below is a fractional time.
constexpr double kNow = 1'800'000'000.5;
// The manual clock's time for the fixture. The legacy import mark stores this value, so the
// expected text "1800000100.123" in the import test follows from it.
constexpr double kImportedAt = 1'800'000'100.123;

// The dereference assumes the string parses as a UUID. The ssh host is derived from the name, e.g.
// "gpu@dgx-a".
ServerConfiguration server(const char* id, const char* name) {
    ServerConfiguration configuration;
    configuration.id = *UUID::fromString(id);
    configuration.displayName = name;
    configuration.sshHost = "gpu@" + std::string(name);
    return configuration;
}

// A second server: its rows must never show up in kServerA's runtime.
const ServerConfiguration kServerA = server("6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B", "dgx-a");
const ServerConfiguration kServerB = server("0B7E3C1A-2F4D-4E5A-9C6B-7D8E9F0A1B2C", "dgx-b");
// The uuidString form is what the tests store as server_id. A lowercase copy of the same id is
// stored elsewhere to show that the restore does not match it.
const std::string kA = kServerA.id.uuidString();
const std::string kB = kServerB.id.uuidString();
const std::string kGPU0 = "GPU-8e1f7c2a-55aa-4c1e-9d3b-0f6a2b7c9e11";
const std::string kGPU1 = "GPU-1d2c3b4a-5f6e-4a7b-8c9d-0e1f2a3b4c5d";

// Memory used over total gives the fraction the restore computes, e.g. 20 of 80 gives 0.25 in the
// Window cases.
GPUDevice device(std::int64_t index, const std::string& uuid, double utilization, double used, double total) {
    GPUDevice gpu;
    gpu.index = index;
    gpu.uuid = uuid;
    gpu.name = "NVIDIA H100 80GB HBM3";
    gpu.utilization = utilization;
    gpu.memoryUsedMiB = used;
    gpu.memoryTotalMiB = total;
    gpu.driverVersion = "550.54.15";
    return gpu;
}

// Fixed name and memory, so calling it again with the same arguments rebuilds an equal expected
// record.
GPUProcessRecord process(const std::string& gpuUUID, std::int64_t gpuIndex, std::int64_t pid) {
    GPUProcessRecord record;
    record.gpuUUID = gpuUUID;
    record.gpuIndex = gpuIndex;
    record.pid = pid;
    record.processName = "python3";
    record.usedMemoryMiB = 9052.5;
    return record;
}

// Members initialise in declaration order: m_file needs m_scratch, m_db needs m_clock, and m_rows
// writes through m_raw's connection to the same file that m_db reads.
class RuntimeRestore : public ::testing::Test {
protected:
    testsupport::ScratchFolder m_scratch;
    std::filesystem::path m_file = m_scratch.path() / "halvorin.sqlite";
    ManualClock m_clock{kImportedAt};
    TelemetryDatabase m_db{m_file, m_clock};
    testsupport::RawDatabase m_raw{m_file};
    testsupport::SnapshotRowWriter m_rows{m_raw.db()};

    // Loads one configuration at kNow. The size check reports a missing or extra entry, and at()
    // throws if the id is absent, failing the test instead of returning an empty runtime.
    ServerRuntime restore(const ServerConfiguration& configuration = kServerA) {
        std::unordered_map<UUID, ServerRuntime> runtimes = m_db.loadRuntimes({configuration}, Date{kNow});
        EXPECT_EQ(runtimes.size(), 1U);
        return std::move(runtimes.at(configuration.id));
    }

    // One poll of one GPU, as host and GPU rows.
    void addPoll(const std::string& serverID, double at, const GPUDevice& gpu) {
        // The host id returned by addHost ties the GPU row to its host. The hostname and latency
        // are not checked by any caller.
        m_rows.addGPU(m_rows.addHost(serverID, at, "node", 1), serverID, at, gpu);
    }

    // One string per row, using SQLite's text form of reals (e.g. 120.0), sorted by server, GPU
    // and minute so the expected list has a fixed order.
    std::vector<std::string> bucketRows() {
        return m_raw.column("SELECT server_id || ' ' || gpu_uuid || ' ' || bucket_at || ' ' || sample_at || ' ' || "
                            "utilization || ' ' || memory_fraction FROM gpu_metric_buckets "
                            "ORDER BY server_id, gpu_uuid, bucket_at");
    }
};

// The newest host row by capture time must come back with every optional GPU and process field
// intact and in a fixed order.
TEST_F(RuntimeRestore, theNewestSnapshotComesBackWithEveryStoredField) {
    const double at = kNow - 10.25;
    const std::int64_t newest = m_rows.addHost(kA, at, "dgx-a.lab", 187);
    // An older poll stored later: the capture time decides, not the row id.
    const std::int64_t older = m_rows.addHost(kA, kNow - 100, "old-name", 90);
    // The older host gets its own GPU, so a wrong pick of host would surface as a different GPU
    // list.
    m_rows.addGPU(older, kA, kNow - 100, device(0, kGPU0, 1, 1, 2));
    GPUDevice full = device(0, kGPU0, 97.5, 78112, 81559);
    full.temperatureCelsius = 71;
    full.powerDrawWatts = 612.45;
    full.powerLimitWatts = 700;
    const GPUDevice bare = device(1, kGPU1, 0, 0, 81559);
    GPUProcessRecord described = process(kGPU0, 0, 900);
    described.user = "researcher";
    described.elapsedSeconds = 3725;
    described.command = "python3 train.py --config llama.yaml";
    described.workingDirectory = "/data/run";
    // Stored out of order: the restore orders GPUs by index and processes by GPU index, then pid.
    m_rows.addGPU(newest, kA, at, bare);
    m_rows.addGPU(newest, kA, at, full);
    m_rows.addProcess(newest, kA, at, process(kGPU1, 1, 5));
    m_rows.addProcess(newest, kA, at, described);
    m_rows.addProcess(newest, kA, at, process(kGPU0, 0, 7));

    const ServerRuntime runtime = restore();

    ASSERT_TRUE(runtime.snapshot.has_value());
    // The expected GPUs are full (index 0) before bare (index 1). The expected processes are pid 7
    // and then 900 on GPU 0, followed by pid 5 on GPU 1.
    EXPECT_EQ(*runtime.snapshot, HostSnapshot(kServerA.id, "dgx-a.lab", Date{at}, 187, {full, bare},
                                              {process(kGPU0, 0, 7), described, process(kGPU1, 1, 5)}));
    // A restored runtime starts idle with no error, whatever rows were found.
    EXPECT_EQ(runtime.phase, ConnectionPhase::idle);
    EXPECT_EQ(runtime.errorMessage, std::nullopt);
}

// Whether a case writes a poll (host and GPU rows) or a one-minute bucket row.
enum class Stored { poll, bucket };

struct WindowCase {
    const char* name;
    Stored stored;
    double age; // seconds before kNow
    bool inSnapshot;
    bool inHistory; // the short history for a poll, the long one for a bucket
};

class Window : public RuntimeRestore, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(Window, decidesWhatComesBack) {
    const double at = kNow - GetParam().age;
    if (GetParam().stored == Stored::poll) {
        addPoll(kA, at, device(0, kGPU0, 40, 20, 80));
    } else {
        // The bucket starts at the sample's minute. The expected long-history point below assumes
        // insertBucket stores utilization 30 and memory fraction 0.25.
        m_raw.insertBucket(kA, kGPU0, std::floor(at / 60) * 60, at);
    }

    const ServerRuntime runtime = restore();

    const bool poll = GetParam().stored == Stored::poll;
    EXPECT_EQ(runtime.snapshot.has_value(), GetParam().inSnapshot);
    // A poll's sample is 40 % with 20 of 80 MiB, a fraction of 0.25.
    const Samples expected = GetParam().inHistory ? Samples{{kGPU0, {{at, poll ? 40.0 : 30.0, 0.25}}}} : Samples{};
    EXPECT_EQ(samples(poll ? runtime.history : runtime.longHistory), expected);
    // A poll never feeds the long history and a bucket never feeds the short one.
    EXPECT_TRUE((poll ? runtime.longHistory : runtime.history).empty());
}

// The short window is kNow-300 to kNow inclusive and the snapshot window is one day inclusive. An
// age of 300.001 therefore keeps only the snapshot, and 90000 drops both. A capture 30 s after now
// still counts as the snapshot but gives no sample. For buckets, the sample time must lie between
// kNow-86400 and kNow.
INSTANTIATE_TEST_SUITE_P(
    Cases, Window,
    ::testing::Values(WindowCase{"pollExactlyFiveMinutesOldIsStillASample", Stored::poll, 300, true, true},
                      WindowCase{"pollFiveMinutesAndAMillisecondOldIsOnlyTheSnapshot", Stored::poll, 300.001, true,
                                 false},
                      WindowCase{"pollExactlyADayOldIsStillTheSnapshot", Stored::poll, 86400, true, false},
                      WindowCase{"pollTwentyFiveHoursOldIsNothing", Stored::poll, 90000, false, false},
                      WindowCase{"pollAfterNowIsTheSnapshotButNoSample", Stored::poll, -30, true, false},
                      WindowCase{"bucketSampledExactlyADayAgoIsInTheLongHistory", Stored::bucket, 86400, false, true},
                      WindowCase{"bucketSampledAMillisecondEarlierIsNot", Stored::bucket, 86400.001, false, false},
                      // Its minute starts 0.5 s before the cut-off; the sample time decides.
                      WindowCase{"bucketStartedBeforeTheDayButSampledWithinIt", Stored::bucket, 86399.9, false, true},
                      WindowCase{"bucketSampledAfterNowIsNot", Stored::bucket, -1, false, false}),
    testsupport::CaseName{});

// Memory used and total in MiB, and the fraction the short history must show.
struct FractionCase {
    const char* name;
    double used;
    double total;
    double fraction;
};

class ShortHistoryFraction : public RuntimeRestore, public ::testing::WithParamInterface<FractionCase> {};

// The sample keeps the capture time and utilization as stored. Only the fraction is derived from
// the GPU row.
TEST_P(ShortHistoryFraction, isUsedOverTotalMemory) {
    addPoll(kA, kNow - 12.375, device(0, kGPU0, 63.5, GetParam().used, GetParam().total));
    EXPECT_EQ(samples(restore().history), (Samples{{kGPU0, {{kNow - 12.375, 63.5, GetParam().fraction}}}}));
}

// 20000/80000 gives 0.25. A zero total gives 0 instead of a division. 90000/80000 comes back as
// 1.125, unlike the bucket fraction saveSnapshot writes, which is held between 0 and 1.
INSTANTIATE_TEST_SUITE_P(Cases, ShortHistoryFraction,
                         ::testing::Values(FractionCase{"aQuarter", 20000, 80000, 0.25},
                                           FractionCase{"zeroTotalGivesZero", 500, 0, 0},
                                           FractionCase{"usedAboveTotalIsNotClamped", 90000, 80000, 1.125}),
                         testsupport::CaseName{});

// A long-history point takes the bucket's sample time, not its minute start, and returns the
// stored values as they are, including a fraction above 1.
TEST_F(RuntimeRestore, longHistoryPointsCarryTheSampleTimeAndTheStoredValues) {
    // Positional VALUES, in the same column order bucketRows reads: server, GPU, minute start,
    // sample time, utilization, memory fraction.
    SQLite::Statement insert(m_raw.db(), "INSERT INTO gpu_metric_buckets VALUES (?, ?, ?, ?, 61.5, 1.375)");
    insert.bind(1, kA);
    insert.bind(2, kGPU0);
    insert.bind(3, 1'799'999'940.0);
    insert.bind(4, 1'799'999'982.25);
    // The minute 1799999940 holds a sample 42.25 s into it.
    insert.exec();

    EXPECT_EQ(samples(restore().longHistory), (Samples{{kGPU0, {{1'799'999'982.25, 61.5, 1.375}}}}));
}

TEST_F(RuntimeRestore, historiesAreKeptPerGPUInTimeOrderAndOnlyForTheirServer) {
    // GPU 1 is missing from the newest poll; its samples still come back.
    addPoll(kA, kNow - 100, device(0, kGPU0, 10, 1, 4));
    addPoll(kA, kNow - 250, device(0, kGPU0, 20, 2, 4));
    // GPU 1 appears only in the poll at kNow-200. The newest poll, at kNow-100, lacks it.
    m_rows.addGPU(m_rows.addHost(kA, kNow - 200, "node", 1), kA, kNow - 200, device(1, kGPU1, 30, 3, 4));
    m_raw.insertBucket(kA, kGPU0, kNow - 120.5, kNow - 70);
    // This sample at kNow-590 is far outside five minutes but well within the day.
    m_raw.insertBucket(kA, kGPU0, kNow - 600.5, kNow - 590);
    // Another server with the same GPU uuid, and this server's id in lower case, belong to no one here.
    addPoll(kB, kNow - 50, device(0, kGPU0, 99, 4, 4));
    m_raw.insertBucket(kB, kGPU0, kNow - 60.5, kNow - 50);
    // The lowercase id is a different server_id string from kA, so these newer rows must not count
    // for kServerA.
    addPoll(kServerA.id.lowercaseString(), kNow - 40, device(0, kGPU0, 99, 4, 4));
    m_raw.insertBucket(kServerA.id.lowercaseString(), kGPU0, kNow - 60.5, kNow - 40);

    const ServerRuntime runtime = restore();

    ASSERT_TRUE(runtime.snapshot.has_value());
    // The newest host is kNow-100, although kB's and the lowercase rows are newer.
    EXPECT_EQ(runtime.snapshot->capturedAt(), Date{kNow - 100});
    // Samples are sorted by time even though they were stored newest first. The fractions are 2/4,
    // 1/4 and 3/4.
    EXPECT_EQ(samples(runtime.history),
              (Samples{{kGPU0, {{kNow - 250, 20, 0.5}, {kNow - 100, 10, 0.25}}}, {kGPU1, {{kNow - 200, 30, 0.75}}}}));
    EXPECT_EQ(samples(runtime.longHistory), (Samples{{kGPU0, {{kNow - 590, 30, 0.25}, {kNow - 70, 30, 0.25}}}}));
}

// Each configured id gets one entry, even when listed twice or disabled.
TEST_F(RuntimeRestore, everyConfiguredServerGetsOneFreshEntry) {
    addPoll(kA, kNow - 20, device(0, kGPU0, 10, 1, 4));
    addPoll(kA, kNow - 10, device(0, kGPU0, 10, 1, 4));
    m_raw.insertBucket(kA, kGPU0, kNow - 60.5, kNow - 20);
    ServerConfiguration renamedA = kServerA;
    renamedA.displayName = "renamed";
    ServerConfiguration disabledB = kServerB;
    disabledB.isEnabled = false;

    const std::unordered_map<UUID, ServerRuntime> runtimes =
        m_db.loadRuntimes({kServerA, disabledB, renamedA}, Date{kNow});

    // Two entries for three configurations, because renamedA shares kServerA's id.
    ASSERT_EQ(runtimes.size(), 2U);
    const ServerRuntime& b = runtimes.at(kServerB.id);
    EXPECT_EQ(b.phase, ConnectionPhase::idle);
    // A server with no rows gets an empty, idle runtime rather than being left out.
    EXPECT_FALSE(b.snapshot.has_value());
    EXPECT_EQ(b.errorMessage, std::nullopt);
    EXPECT_TRUE(b.history.empty());
    EXPECT_TRUE(b.longHistory.empty());
    const ServerRuntime& a = runtimes.at(kServerA.id);
    EXPECT_EQ(a.history.at(kGPU0).size(), 2U);
    EXPECT_EQ(a.longHistory.at(kGPU0).size(), 1U);
}

// Each row holding a value of the wrong type is dropped on its own, while the rest of the server's
// data comes back.
TEST_F(RuntimeRestore, rowsChangedByHandIntoOtherTypesAreLeftOut) {
    const std::int64_t host = m_rows.addHost(kA, kNow - 10, "node", 1);
    m_rows.addGPU(host, kA, kNow - 10, device(0, kGPU0, 10, 1, 4));
    m_rows.addGPU(host, kA, kNow - 10, device(1, kGPU1, 20, 2, 4));
    m_rows.addProcess(host, kA, kNow - 10, process(kGPU0, 0, 7));
    m_rows.addProcess(host, kA, kNow - 10, process(kGPU0, 0, 8));
    m_raw.insertBucket(kA, kGPU0, kNow - 60.5, kNow - 50);
    m_raw.insertBucket(kA, kGPU0, kNow - 120.5, kNow - 110);
    addPoll(kB, kNow - 5, device(0, kGPU0, 10, 1, 4));
    // The ids are fixed uuid strings, so building the SQL by concatenation needs no quoting here.
    m_raw.exec("UPDATE gpu_snapshots SET utilization = 'busy' WHERE gpu_uuid = '" + kGPU1 + "'");
    m_raw.exec("UPDATE process_snapshots SET used_memory_mib = x'00' WHERE pid = 8");
    // std::to_string gives six decimals, e.g. 1799999890.500000, which SQLite compares numerically
    // with the stored sample time.
    m_raw.exec("UPDATE gpu_metric_buckets SET memory_fraction = 'full' WHERE sample_at = " +
               std::to_string(kNow - 110));
    m_raw.exec("UPDATE host_snapshots SET latency_ms = 'slow' WHERE server_id = '" + kB + "'");

    const std::unordered_map<UUID, ServerRuntime> runtimes = m_db.loadRuntimes({kServerA, kServerB}, Date{kNow});

    const ServerRuntime& a = runtimes.at(kServerA.id);
    ASSERT_TRUE(a.snapshot.has_value());
    EXPECT_EQ(a.snapshot->gpus(), std::vector<GPUDevice>{device(0, kGPU0, 10, 1, 4)});
    EXPECT_EQ(a.snapshot->processes(), std::vector<GPUProcessRecord>{process(kGPU0, 0, 7)});
    EXPECT_EQ(samples(a.history), (Samples{{kGPU0, {{kNow - 10, 10, 0.25}}}}));
    EXPECT_EQ(samples(a.longHistory), (Samples{{kGPU0, {{kNow - 50, 30, 0.25}}}}));
    const ServerRuntime& b = runtimes.at(kServerB.id);
    // The unreadable latency voids B's host row, yet the GPU row under it still yields the
    // short-history sample below.
    EXPECT_FALSE(b.snapshot.has_value()) << "a host row that does not read is no snapshot";
    EXPECT_EQ(samples(b.history), (Samples{{kGPU0, {{kNow - 5, 10, 0.25}}}}));
}

// Four GPUs with a minute for each minute of the day and a poll every 10 s of the last five minutes: the restored
// series leave room for the next poll and no more, and the connection keeps none of the pages it read for them.
TEST_F(RuntimeRestore, aRestoredDayKeepsNoGrowthSlackAndNoPagesOfTheRead) {
    // The minute loop runs from floor(kNow/60)*60 - 86340 = 1799913660 up to 1800000000 in steps
    // of 60, which is 1440 minutes per GPU. The polls at kNow-295, -285 … -5 make 30.
    const std::vector<std::string> gpus{kGPU0, kGPU1, "GPU-2", "GPU-3"};
    {
        // One transaction, so the several thousand inserts commit once.
        SQLite::Transaction transaction(m_raw.db());
        for (double minute = std::floor(kNow / 60) * 60 - 86340; minute <= kNow; minute += 60) {
            for (const std::string& gpu : gpus) {
                m_raw.insertBucket(kA, gpu, minute, minute + 0.25);
            }
        }
        for (double at = kNow - 295; at <= kNow; at += 10) {
            const std::int64_t host = m_rows.addHost(kA, at, "node", 1);
            for (std::size_t i = 0; i < gpus.size(); ++i) {
                m_rows.addGPU(host, kA, at, device(static_cast<std::int64_t>(i), gpus[i], 50, 1, 2));
            }
        }
        transaction.commit();
    }
    // sqlite3_memory_used counts all SQLite allocations in the process. Measuring after the commit
    // leaves only what the restore keeps.
    const std::int64_t sqliteMemoryBefore = sqlite3_memory_used();

    ServerRuntime runtime = restore();

    const std::int64_t kept = sqlite3_memory_used() - sqliteMemoryBefore;
    EXPECT_LT(kept, 256 * 1024) << "the pages read for the day take close to 500 KiB";
    ASSERT_EQ(runtime.longHistory.at(kGPU0).size(), 1440U);
    ASSERT_EQ(runtime.history.at(kGPU0).size(), 30U);
    std::vector<std::vector<const GPUHistoryPoint*>> storage;
    for (const GPUHistory* history : {&runtime.history, &runtime.longHistory}) {
        for (const auto& [gpu, points] : *history) {
            // Capacity exactly one above the size: room for one more point.
            EXPECT_EQ(points.capacity(), points.size() + 1) << gpu;
            // Element addresses before the next poll. Equal addresses afterwards mean no series
            // moved its storage.
            storage.push_back(points.storage());
        }
    }
    std::vector<GPUDevice> devices;
    for (std::size_t i = 0; i < gpus.size(); ++i) {
        devices.push_back(device(static_cast<std::int64_t>(i), gpus[i], 60, 1, 2));
    }
    // At kNow+60 this poll opens a new minute, so it adds a point to both series of every GPU.
    runtime.record(HostSnapshot(kServerA.id, "node", Date{kNow + 60}, 1, devices, {}));
    std::vector<std::vector<const GPUHistoryPoint*>> storageAfterPoll;
    for (const GPUHistory* history : {&runtime.history, &runtime.longHistory}) {
        for (const auto& [gpu, points] : *history) {
            storageAfterPoll.push_back(points.storage());
        }
    }
    EXPECT_EQ(storageAfterPoll, storage) << "the next poll fits in place";
}

// A plain file stands where the folder should be. The constructor does not throw; each call
// reports the opening error.
TEST(RuntimeRestoreWithoutFile, bothCallsThrowTheOpeningError) {
    testsupport::ScratchFolder scratch;
    testsupport::writeBytes(scratch.path() / "plain-file", "not a folder");
    TelemetryDatabase db(scratch.path() / "plain-file" / "halvorin.sqlite");

    EXPECT_THROW(db.loadRuntimes({kServerA}, Date{kNow}), DatabaseLocationError);
    EXPECT_THROW(db.importLegacyHistoryIfNeeded(HistoryArchive{}), DatabaseLocationError);
}

// A point of the legacy archive, given in seconds since 1970.
GPUHistoryPoint legacyPoint(double at, double utilization, double memoryFraction) {
    return {Date{at}, utilization, memoryFraction};
}

// Points are grouped by floor(t/60)*60. Two points fall in minute 1799996400: kNow-3570.5 and
// kNow-3580.75. Since the later one in the list wins, minute 1799996400 keeps 65 and 1.25.
// kNow-3600.75 is 1799996399.75, minute 1799996340. 125.7 falls in minute 120. The lowercase
// server key is stored as given, and the empty list adds no row.
TEST_F(RuntimeRestore, theLegacyArchiveIsImportedOnceIntoOneMinuteBuckets) {
    HistoryArchive archive;
    // Two points of one minute: the later in the list wins, even with the earlier time.
    archive.servers[kA][kGPU0] = {legacyPoint(kNow - 3600.75, 55.5, 0.5), legacyPoint(kNow - 3570.5, 70, 0.75),
                                  legacyPoint(kNow - 3580.75, 65, 1.25)};
    archive.servers[kA][kGPU1] = {legacyPoint(125.7, 12, 0.125)};
    archive.servers[kServerB.id.lowercaseString()][kGPU0] = {legacyPoint(kNow - 60, 1, 0)};
    archive.servers["legacy-key"]["GPU-0"] = {};

    // True means this call did the import.
    EXPECT_TRUE(m_db.importLegacyHistoryIfNeeded(archive));

    const std::string lowerB = kServerB.id.lowercaseString();
    // Rows sort by server string ("0b7e…" before "6F1C…"), then by GPU ("GPU-1d…" before
    // "GPU-8e…").
    EXPECT_EQ(bucketRows(), (std::vector<std::string>{
                                lowerB + " " + kGPU0 + " 1799999940.0 1799999940.5 1.0 0.0",
                                kA + " " + kGPU1 + " 120.0 125.7 12.0 0.125",
                                kA + " " + kGPU0 + " 1799996340.0 1799996399.75 55.5 0.5",
                                kA + " " + kGPU0 + " 1799996400.0 1799996419.75 65.0 1.25",
                            }));
    // The import queues nothing for cloud sync.
    EXPECT_EQ(m_raw.count("sync_outbox"), 0);
    // The mark holds the clock time. It reads as the same real and prints as "1800000100.123".
    EXPECT_EQ(m_raw.real("SELECT CAST(value AS REAL) FROM metadata WHERE key = 'legacy_history_imported'"),
              kImportedAt);
    EXPECT_EQ(m_raw.text("SELECT value FROM metadata WHERE key = 'legacy_history_imported'"), "1800000100.123");
    // Only kA's uppercase rows are restored. GPU 1's minute at 120 s lies far outside the day.
    EXPECT_EQ(samples(restore().longHistory),
              (Samples{{kGPU0, {{kNow - 3600.75, 55.5, 0.5}, {kNow - 3580.75, 65, 1.25}}}}));

    archive.servers[kA][kGPU0].push_back(legacyPoint(kNow - 30, 90, 0.9));
    // The mark stops a second import, so the extra point and the count stay as they were.
    EXPECT_FALSE(m_db.importLegacyHistoryIfNeeded(archive));
    EXPECT_EQ(m_raw.count("gpu_metric_buckets"), 4);
    // Deleting the monitoring data leaves the metadata mark, so the archive is not imported again.
    m_db.deleteAllMonitoringData();
    EXPECT_FALSE(m_db.importLegacyHistoryIfNeeded(archive)) << "deleting the data keeps the import mark";
    EXPECT_EQ(m_raw.count("gpu_metric_buckets"), 0);
}

TEST_F(RuntimeRestore, anEmptyArchiveIsMarkedAsImportedToo) {
    // An archive with no servers still sets the mark and returns true.
    EXPECT_TRUE(m_db.importLegacyHistoryIfNeeded(HistoryArchive{}));
    HistoryArchive archive;
    archive.servers[kA][kGPU0] = {legacyPoint(kNow - 60, 1, 0)};
    EXPECT_FALSE(m_db.importLegacyHistoryIfNeeded(archive));
    EXPECT_EQ(m_raw.count("gpu_metric_buckets"), 0);
}

TEST_F(RuntimeRestore, aMarkOfAnyValueCountsAsImported) {
    // Only the row's presence counts: even an empty value blocks the import.
    m_raw.exec("INSERT INTO metadata (key, value) VALUES ('legacy_history_imported', '')");
    HistoryArchive archive;
    archive.servers[kA][kGPU0] = {legacyPoint(kNow - 60, 1, 0)};
    EXPECT_FALSE(m_db.importLegacyHistoryIfNeeded(archive));
    EXPECT_EQ(m_raw.count("gpu_metric_buckets"), 0);
}

// The whole import runs as one unit. A failure removes the good GPU's rows and the mark, so a
// later call imports again.
TEST_F(RuntimeRestore, aFailedImportLeavesNothingAndRunsAgainLater) {
    HistoryArchive archive;
    archive.servers[kA][kGPU0] = {legacyPoint(kNow - 120, 40, 0.5)};
    // SQLite stores a NaN as NULL, which the bucket's NOT NULL column refuses; this GPU comes after the good one.
    archive.servers[kA][kGPU1] = {legacyPoint(kNow - 60, std::numeric_limits<double>::quiet_NaN(), 0.5)};

    EXPECT_THROW(m_db.importLegacyHistoryIfNeeded(archive), SQLiteError);
    EXPECT_EQ(m_raw.count("gpu_metric_buckets"), 0);
    EXPECT_EQ(m_raw.count("metadata"), 0);

    // Without the NaN point the same archive imports and yields the one good bucket.
    archive.servers[kA].erase(kGPU1);
    EXPECT_TRUE(m_db.importLegacyHistoryIfNeeded(archive));
    EXPECT_EQ(m_raw.count("gpu_metric_buckets"), 1);
}

// The runtime that polling builds: short series of the last five minutes, long series with the latest sample of
// each minute for the last day, both relative to the newest capture and dropped for GPUs that leave the snapshot.
class LiveRuntime {
public:
    // GPUs absent from this snapshot lose both series before the new points are added, so series
    // never outlive their GPU.
    void record(const HostSnapshot& snapshot) {
        const double t = snapshot.capturedAt().secondsSince1970;
        std::set<std::string> present;
        for (const GPUDevice& gpu : snapshot.gpus()) {
            present.insert(gpu.uuid);
        }
        std::erase_if(m_short, [&](const auto& entry) { return !present.contains(entry.first); });
        std::erase_if(m_long, [&](const auto& entry) { return !present.contains(entry.first); });
        for (const GPUDevice& gpu : snapshot.gpus()) {
            const testsupport::Sample point{t, gpu.utilization, gpu.memoryFraction()};
            std::vector<testsupport::Sample>& recent = m_short[gpu.uuid];
            recent.push_back(point);
            // Keeps points from t-300 to t inclusive. For example, t=1000 keeps 700 through 1000.
            std::erase_if(recent, [&](const auto& p) { return p.date < t - 300 || p.date > t; });
            std::vector<testsupport::Sample>& day = m_long[gpu.uuid];
            // A poll in the same minute replaces the last point. Polls at 125 and 170.5 both fall
            // in minute 120, so only 170.5 stays.
            if (!day.empty() && minute(day.back().date) == minute(t)) {
                day.back() = point;
            } else {
                day.push_back(point);
            }
            // Keeps a day back from the newest capture, inclusive at both ends.
            std::erase_if(day, [&](const auto& p) { return p.date < t - 86400 || p.date > t; });
        }
        m_snapshot = snapshot;
    }

    const Samples& history() const { return m_short; }
    const Samples& longHistory() const { return m_long; }
    const std::optional<HostSnapshot>& snapshot() const { return m_snapshot; }

private:
    // Rounds toward minus infinity, so -0.5 falls in minute -60.
    static double minute(double t) { return std::floor(t / 60) * 60; }

    Samples m_short;
    Samples m_long;
    std::optional<HostSnapshot> m_snapshot;
};

// Poll i of GPU g on one server: values that change with every poll and stay within the GPU's memory.
HostSnapshot poll(const ServerConfiguration& configuration, int gpuCount, std::int64_t i, double at) {
    std::vector<GPUDevice> gpus;
    std::vector<GPUProcessRecord> processes;
    for (int g = 0; g < gpuCount; ++g) {
        const std::string uuid = "GPU-" + configuration.displayName + "-" + std::to_string(g);
        // Utilization (i*37+g*11)%101+0.5 stays within 0.5–100.5, and memory used stays below the
        // 81559 total. For i=2, g=1 this gives 85.5 % and 2085 MiB.
        GPUDevice gpu = device(g, uuid, static_cast<double>((i * 37 + g * 11) % 101) + 0.5,
                               static_cast<double>((i * 977 + g * 131) % 81559), 81559);
        gpu.temperatureCelsius = 40 + static_cast<double>((i + g) % 45);
        gpu.powerDrawWatts = 100.25 + static_cast<double>(i % 600);
        gpu.powerLimitWatts = 700;
        gpus.push_back(gpu);
        // One process per GPU, with a pid per GPU index.
        GPUProcessRecord training = process(uuid, g, 4000 + g);
        training.user = "researcher";
        training.elapsedSeconds = i * 30;
        training.command = "torchrun --nproc_per_node=8 train.py --rank " + std::to_string(g);
        training.workingDirectory = "/data/llama";
        processes.push_back(training);
    }
    // Latency 150+i%90 changes with every poll.
    return HostSnapshot(configuration.id, configuration.displayName + ".lab", Date{at}, 150 + i % 90, gpus, processes);
}

// Three servers polled for a day and ten minutes; the app closes right after the last polls and reopens. Polls come
// at uneven intervals, several in one minute and none in others: densely around both ends of the long window and
// through the short one, sparsely in between to keep the test fast.
TEST(RuntimeRestoreAfterADay, givesEveryServerWhatItsLiveRuntimeHeld) {
    testsupport::ScratchFolder scratch;
    const std::filesystem::path file = scratch.path() / "halvorin.sqlite";
    // The clock starts at the beginning of the simulated timeline, ten minutes before the day
    // window.
    ManualClock clock{kNow - 86400 - 600};
    const ServerConfiguration c = server("9A8B7C6D-5E4F-4A3B-8C2D-1E0F9A8B7C6D", "dgx-c");
    const std::vector<ServerConfiguration> servers{kServerA, kServerB, c};
    const std::vector<int> gpuCounts{8, 2, 1};
    // Each server cycles through its own dense intervals, chosen by poll index.
    const std::vector<std::vector<double>> intervals{{7.25, 52.5, 95}, {41.125, 13.5}, {180, 20.75, 9.5, 66}};
    // Dense in the first ten minutes after the timeline's day edge and in the last fifteen minutes
    // before kNow.
    const auto dense = [](double at) {
        return at < kNow - 86400 + 600 || at > kNow - 900;
    };
    HistoryArchive legacy;
    // Two days old: outside the long window after the restore, but its bucket row is expected to
    // stay in the file.
    legacy.servers[kA]["GPU-dgx-a-0"] = {legacyPoint(kNow - 2 * 86400, 12, 0.25)};

    // Each server's polls, merged into one timeline; every server's last poll is at kNow.
    struct Poll {
        double at;
        std::size_t server;
        std::int64_t index;
    };
    std::vector<Poll> polls;
    for (std::size_t s = 0; s < servers.size(); ++s) {
        // Servers start 0.375 s apart, so only their final polls at kNow share a time.
        double at = kNow - 86400 - 600 + static_cast<double>(s) * 0.375;
        std::int64_t i = 0;
        for (; at < kNow; ++i) {
            polls.push_back({at, s, i});
            // Sparse gaps are 287.5, 300.5 and 313.5 s for the three servers.
            at += dense(at) ? intervals[s][static_cast<std::size_t>(i) % intervals[s].size()]
                            : 287.5 + static_cast<double>(s) * 13;
        }
        // Every server's last poll is at kNow, the time the restore uses.
        polls.push_back({kNow, s, i});
    }
    // stable_sort keeps the three polls at kNow in server order.
    std::stable_sort(polls.begin(), polls.end(), [](const Poll& a, const Poll& b) { return a.at < b.at; });

    std::vector<LiveRuntime> live(servers.size());
    // A std::optional so the database can be closed and reopened on the same file.
    std::optional<TelemetryDatabase> db(std::in_place, file, clock);
    EXPECT_TRUE(db->importLegacyHistoryIfNeeded(legacy));
    for (const Poll& p : polls) {
        const HostSnapshot snapshot = poll(servers[p.server], gpuCounts[p.server], p.index, p.at);
        db->saveSnapshot(snapshot, servers[p.server]);
        live[p.server].record(snapshot);
    }

    // Closing and reopening means the restore reads only what was written to the file.
    db.reset();
    db.emplace(file, clock);
    // The import mark survives the reopen.
    EXPECT_FALSE(db->importLegacyHistoryIfNeeded(legacy));
    const std::unordered_map<UUID, ServerRuntime> runtimes = db->loadRuntimes(servers, Date{kNow});

    ASSERT_EQ(runtimes.size(), 3U);
    for (std::size_t s = 0; s < servers.size(); ++s) {
        SCOPED_TRACE(servers[s].displayName);
        const ServerRuntime& runtime = runtimes.at(servers[s].id);
        EXPECT_EQ(runtime.phase, ConnectionPhase::idle);
        EXPECT_EQ(runtime.errorMessage, std::nullopt);
        EXPECT_EQ(runtime.snapshot, live[s].snapshot());
        EXPECT_EQ(samples(runtime.history), live[s].history());
        EXPECT_EQ(samples(runtime.longHistory), live[s].longHistory());
        // begin() is the map's first GPU; each server must hold at least 250 minutes for it.
        EXPECT_GE(runtime.longHistory.begin()->second.size(), 250U) << "a day of minutes";
    }
    testsupport::RawDatabase raw(file);
    // Counts rows whose sample predates the timeline; only the legacy point has such a time.
    EXPECT_EQ(raw.count("gpu_metric_buckets WHERE sample_at < " + std::to_string(kNow - 86400 - 600)), 1)
        << "the legacy point, imported once";
}

} // namespace
} // namespace halvorin
