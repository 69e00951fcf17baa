// Database costs that users feel: queueing one cloud write, draining the outbox in passes of 50, and one retention
// pass over a day of polls (10 servers with 8 GPUs each, polled every 10 s, one GPU process per GPU). The database
// file lives in a fresh folder under the system's temporary folder, with the program's own settings (rollback
// journal, full synchronous writes), so figures include the disk's sync cost.
#include "core/CloudRecordFields.h"
#include "core/UUID.h"
#include "storage/TelemetryDatabase.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;
using halvorin::Date;
using halvorin::SyncOutboxItem;
using halvorin::TelemetryDatabase;

class BenchFolder {
public:
    BenchFolder() {
        std::string pattern = (fs::temp_directory_path() / "halvorin-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        m_path = pattern;
    }
    ~BenchFolder() {
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    BenchFolder(const BenchFolder&) = delete;
    BenchFolder& operator=(const BenchFolder&) = delete;
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

// A latest-snapshot payload of a typical size.
std::vector<std::uint8_t> samplePayload() {
    halvorin::CloudRecordFields fields;
    fields.values.emplace("schemaVersion", halvorin::CloudFieldValue::integer(1));
    fields.values.emplace("serverID", halvorin::CloudFieldValue::string(halvorin::UUID::random().uuidString()));
    fields.values.emplace("capturedAt", halvorin::CloudFieldValue::date(Date{1'718'000'000.25}));
    fields.values.emplace("summaryJSON", halvorin::CloudFieldValue::utf8Data(std::string(900, 'x')));
    const std::string text = halvorin::encodeCloudRecordFields(fields);
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

void outboxEnqueue(benchmark::State& state) {
    BenchFolder folder;
    TelemetryDatabase db(folder.path() / "halvorin.sqlite");
    const std::vector<std::uint8_t> payload = samplePayload();
    std::int64_t n = 0;
    for (auto _ : state) {
        const std::string key = "latest-snapshot-" + std::to_string(n % 1000);
        db.enqueueSync("LatestSnapshot", key, "save", payload, key, Date{1'718'000'000.0 + static_cast<double>(n)});
        ++n;
    }
    state.SetItemsProcessed(state.iterations());
}

// Per iteration: 50 rows queued (untimed), then one fetch of the 50 due rows and 50 completions (timed).
void outboxDrainFifty(benchmark::State& state) {
    BenchFolder folder;
    TelemetryDatabase db(folder.path() / "halvorin.sqlite");
    const std::vector<std::uint8_t> payload = samplePayload();
    std::int64_t n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < 50; ++i, ++n) {
            const std::string key = "run-" + std::to_string(n);
            db.enqueueSync("Run", key, "save", payload, key, Date{1'718'000'000.0 + static_cast<double>(n)});
        }
        state.ResumeTiming();
        const std::vector<SyncOutboxItem> items = db.pendingSyncItems(50, Date{1e12});
        for (const SyncOutboxItem& item : items) {
            db.markSyncItemCompleted(item);
        }
    }
    state.SetItemsProcessed(state.iterations() * 50);
}

constexpr int kServers = 10;
constexpr int kGPUs = 8;
constexpr double kPollSeconds = 10;
constexpr double kNow = 1'800'000'000;
constexpr double kPassInterval = 900; // a pass runs once per 15 minutes of capture time

std::string gpuUUID(int server, int gpu) {
    return "GPU-" + std::to_string(server) + "-" + std::to_string(gpu) + "-8a1b-2c55-0c2d-3f9e7b6a1d10";
}

// One day and one pass interval of polls, and seven days and one pass interval of one-minute buckets: the state in
// which a pass finds the file in steady operation.
void seedDay(const fs::path& file, const std::vector<std::string>& servers) {
    SQLite::Database db(file.string(), SQLite::OPEN_READWRITE);
    db.exec("PRAGMA synchronous = OFF");
    SQLite::Transaction transaction(db);
    SQLite::Statement host(db, "INSERT INTO host_snapshots (server_id, captured_at, hostname, latency_ms) "
                               "VALUES (?, ?, 'gpu-node', 180)");
    SQLite::Statement gpuRow(db, "INSERT INTO gpu_snapshots VALUES (?, ?, ?, ?, ?, 'NVIDIA H100 80GB HBM3', 97, "
                                 "78112, 81559, 71, 612.45, 700, '550.54.15')");
    SQLite::Statement process(db, "INSERT INTO process_snapshots VALUES (?, ?, ?, ?, ?, ?, 'python3', 9052, "
                                  "'researcher', 3725, 'python3 train.py --config llama.yaml', '/data/run')");
    SQLite::Statement bucket(db, "INSERT INTO gpu_metric_buckets VALUES (?, ?, ?, ?, 97, 0.95)");
    for (int s = 0; s < kServers; ++s) {
        for (double t = kNow - 86400 - kPassInterval; t < kNow; t += kPollSeconds) {
            host.bind(1, servers[s]);
            host.bind(2, t);
            host.exec();
            host.reset();
            const std::int64_t hostID = db.getLastInsertRowid();
            for (int g = 0; g < kGPUs; ++g) {
                gpuRow.bind(1, hostID);
                gpuRow.bind(2, servers[s]);
                gpuRow.bind(3, t);
                gpuRow.bind(4, gpuUUID(s, g));
                gpuRow.bind(5, g);
                gpuRow.exec();
                gpuRow.reset();
                process.bind(1, hostID);
                process.bind(2, servers[s]);
                process.bind(3, t);
                process.bind(4, gpuUUID(s, g));
                process.bind(5, g);
                process.bind(6, 100000 + g);
                process.exec();
                process.reset();
            }
        }
        for (double minute = kNow - 604800 - kPassInterval; minute < kNow; minute += 60) {
            for (int g = 0; g < kGPUs; ++g) {
                bucket.bind(1, servers[s]);
                bucket.bind(2, gpuUUID(s, g));
                bucket.bind(3, minute);
                bucket.bind(4, minute + 50);
                bucket.exec();
                bucket.reset();
            }
        }
    }
    transaction.commit();
}

void retentionPassOverADay(benchmark::State& state) {
    BenchFolder folder;
    const fs::path original = folder.path() / "seed.sqlite";
    {
        TelemetryDatabase create(original);
        create.removeAlertState("create the schema");
    }
    std::vector<std::string> servers;
    for (int s = 0; s < kServers; ++s) {
        servers.push_back(halvorin::UUID::random().uuidString());
    }
    seedDay(original, servers);
    state.counters["fileMiB"] = static_cast<double>(fs::file_size(original)) / (1024.0 * 1024.0);

    for (auto _ : state) {
        const fs::path copy = folder.path() / "pass.sqlite";
        fs::copy_file(original, copy, fs::copy_options::overwrite_existing);
        TelemetryDatabase db(copy);
        const auto start = std::chrono::steady_clock::now();
        db.prune(Date{kNow});
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(elapsed.count());
        state.counters["deletesQueued"] = static_cast<double>(db.pendingSyncItems(100000, Date{1e12}).size());
    }
}

BENCHMARK(outboxEnqueue)->Unit(benchmark::kMicrosecond)->Iterations(2000);
BENCHMARK(outboxDrainFifty)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(retentionPassOverADay)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

} // namespace

BENCHMARK_MAIN();
