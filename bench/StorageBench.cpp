// Database costs that users feel: queueing one cloud write, draining the outbox in passes of 50, one retention
// pass over a day of polls (10 and 100 servers with 8 GPUs each, polled every 10 s, one GPU process per GPU), with
// its longest transaction, the start-up restore's time (20 servers) and memory (100 servers), and that memory again
// after the coordinator has polled those 100 servers for 30 minutes of capture time. The database
// file lives in a fresh folder under the system's temporary folder, with the program's own settings (write-ahead
// log, normal synchronous writes), so figures include the disk's sync cost.
#include "core/Cancellation.h"
#include "core/CloudRecordFields.h"
#include "core/Model.h"
#include "core/UUID.h"
#include "monitoring/MonitoringCoordinator.h"
#include "platform/MallocArenas.h"
#include "storage/TelemetryDatabase.h"
#include "storage/TelemetryDatabaseDetail.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <malloc.h>
#include <sqlite3.h>
#include <unistd.h>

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
// which a pass finds the file in steady operation. With `keptSeconds`, only that much of what stays after the
// pass is stored beside what expires: the pass reads and deletes the same rows, in shallower trees.
void seedDay(const fs::path& file, const std::vector<std::string>& servers,
             std::optional<double> keptSeconds = std::nullopt) {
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
    const double rawEnd = keptSeconds ? kNow - 86400 + *keptSeconds : kNow;
    const double bucketEnd = keptSeconds ? kNow - 604800 + *keptSeconds : kNow;
    for (std::size_t s = 0; s < servers.size(); ++s) {
        const int server = static_cast<int>(s);
        for (double t = kNow - 86400 - kPassInterval; t < rawEnd; t += kPollSeconds) {
            host.bind(1, servers[s]);
            host.bind(2, t);
            host.exec();
            host.reset();
            const std::int64_t hostID = db.getLastInsertRowid();
            for (int g = 0; g < kGPUs; ++g) {
                gpuRow.bind(1, hostID);
                gpuRow.bind(2, servers[s]);
                gpuRow.bind(3, t);
                gpuRow.bind(4, gpuUUID(server, g));
                gpuRow.bind(5, g);
                gpuRow.exec();
                gpuRow.reset();
                process.bind(1, hostID);
                process.bind(2, servers[s]);
                process.bind(3, t);
                process.bind(4, gpuUUID(server, g));
                process.bind(5, g);
                process.bind(6, 100000 + g);
                process.exec();
                process.reset();
            }
        }
        for (double minute = kNow - 604800 - kPassInterval; minute < bucketEnd; minute += 60) {
            for (int g = 0; g < kGPUs; ++g) {
                bucket.bind(1, servers[s]);
                bucket.bind(2, gpuUUID(server, g));
                bucket.bind(3, minute);
                bucket.bind(4, minute + 50);
                bucket.exec();
                bucket.reset();
            }
        }
    }
    transaction.commit();
}

void syncFile(const fs::path& file) {
    const int descriptor = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0 || fsync(descriptor) != 0) {
        throw std::runtime_error("cannot sync " + file.string());
    }
    close(descriptor);
}

// The whole pass and its longest transaction, in seconds: the time a poll's save may wait behind it.
struct PassTimes {
    double whole = 0;
    double longestTransaction = 0;
    int transactions = 0;
};

PassTimes timedPass(TelemetryDatabase& db) {
    PassTimes times;
    const auto start = std::chrono::steady_clock::now();
    auto stepStart = start;
    halvorin::detail::TelemetryDatabaseAccess::prune(db, Date{kNow}, [&] {
        const auto now = std::chrono::steady_clock::now();
        times.longestTransaction =
            std::max(times.longestTransaction, std::chrono::duration<double>(now - stepStart).count());
        ++times.transactions;
        stepStart = now;
    });
    times.whole = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return times;
}

// Per repetition: a fresh copy of the seeded file, one pass over it. The manual time is the whole pass; the
// counters give its longest transaction (the median and range over the repetitions are in the per-repetition rows).
void retentionPass(benchmark::State& state, int serverCount, std::optional<double> keptSeconds) {
    BenchFolder folder;
    const fs::path original = folder.path() / "seed.sqlite";
    {
        TelemetryDatabase create(original);
        create.removeAlertState("create the schema");
    }
    std::vector<std::string> servers;
    for (int s = 0; s < serverCount; ++s) {
        servers.push_back(halvorin::UUID::random().uuidString());
    }
    seedDay(original, servers, keptSeconds);
    state.counters["fileMiB"] = static_cast<double>(fs::file_size(original)) / (1024.0 * 1024.0);

    for (auto _ : state) {
        const fs::path copy = folder.path() / "pass.sqlite";
        fs::copy_file(original, copy, fs::copy_options::overwrite_existing);
        // Written out before the pass starts: its own syncs would otherwise write the whole fresh copy.
        syncFile(copy);
        TelemetryDatabase db(copy);
        const PassTimes times = timedPass(db);
        state.SetIterationTime(times.whole);
        state.counters["longestTransactionMs"] = times.longestTransaction * 1000;
        state.counters["transactions"] = times.transactions;
        state.counters["deletesQueued"] = static_cast<double>(db.pendingSyncItems(100000, Date{1e12}).size());
    }
}

void retentionPassOverADay(benchmark::State& state) {
    retentionPass(state, kServers, std::nullopt);
}

// 100 servers: the polls and minutes that expire, and an hour of each that stays (about 165,000 rows deleted).
void retentionPassOverADayOfAHundredServers(benchmark::State& state) {
    retentionPass(state, 100, 3600);
}

constexpr int kBusyGPUs = 8;
constexpr int kProcessesPerGPU = 8;

// One poll of an 8-GPU server running 64 GPU processes, with the field sizes of a real training node.
halvorin::HostSnapshot busyPoll(const halvorin::UUID& serverID, double capturedAt) {
    std::vector<halvorin::GPUDevice> gpus;
    std::vector<halvorin::GPUProcessRecord> processes;
    for (int g = 0; g < kBusyGPUs; ++g) {
        gpus.push_back({g, gpuUUID(0, g), "NVIDIA H100 80GB HBM3", 97, 78112, 81559, 71.0, 612.45, 700.0, "550.54.15"});
        for (int p = 0; p < kProcessesPerGPU; ++p) {
            std::string command = "python3 -m torch.distributed.run --nproc_per_node=8 train.py --config llama.yaml";
            command.append(" --rank ").append(std::to_string(p));
            processes.push_back({gpuUUID(0, g), g, 100000 + g * kProcessesPerGPU + p, "python3", 9052, "researcher",
                                 3725, std::move(command), "/data/experiments/llama-7b"});
        }
    }
    return halvorin::HostSnapshot(serverID, "gpu-node-07", Date{capturedAt}, 180, std::move(gpus),
                                  std::move(processes));
}

// One file for all repetitions, so that each repetition is one more poll of the same server, 10 s of capture
// time after the last, as the coordinator stores them; the retention pass starts every 90th poll, as in use.
struct BusyServerFile {
    BenchFolder folder;
    TelemetryDatabase db{folder.path() / "halvorin.sqlite"};
    halvorin::ServerConfiguration server;
    double capturedAt = kNow;

    BusyServerFile() {
        server.id = halvorin::UUID::random();
        server.displayName = "gpu-node-07";
        server.sshHost = "researcher@gpu-node-07";
        db.saveServers({server});
    }
};

// Per repetition: one saveSnapshot call, timed alone; the median aggregate is the median per call.
void saveSnapshotEightGPUsSixtyFourProcesses(benchmark::State& state) {
    static BusyServerFile file;
    for (auto _ : state) {
        file.capturedAt += kPollSeconds;
        const halvorin::HostSnapshot snapshot = busyPoll(file.server.id, file.capturedAt);
        const auto start = std::chrono::steady_clock::now();
        file.db.saveSnapshot(snapshot, file.server);
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(elapsed.count());
    }
}

constexpr int kRestoreServers = 20;

// One poll of an 8-GPU server running one training process per GPU, with values that change from poll to poll.
halvorin::HostSnapshot trainingPoll(const halvorin::UUID& serverID, double capturedAt, std::int64_t poll) {
    std::vector<halvorin::GPUDevice> gpus;
    std::vector<halvorin::GPUProcessRecord> processes;
    for (int g = 0; g < kGPUs; ++g) {
        const double utilization = static_cast<double>((poll * 7 + g * 13) % 101);
        const double used = static_cast<double>(60000 + (poll * 131 + g * 977) % 20000);
        gpus.push_back(
            {g, gpuUUID(0, g), "NVIDIA H100 80GB HBM3", utilization, used, 81559, 71.0, 612.45, 700.0, "550.54.15"});
        processes.push_back({gpuUUID(0, g), g, 100000 + g, "python3", used - 512, "researcher", poll * 10,
                             "python3 -m torch.distributed.run --nproc_per_node=8 train.py --config llama.yaml",
                             "/data/experiments/llama-7b"});
    }
    return halvorin::HostSnapshot(serverID, "gpu-node-07", Date{capturedAt}, 180, std::move(gpus),
                                  std::move(processes));
}

// Copies the snapshot rows captured at or after `rawSince` and every one-minute bucket of `from` to `to`, GPU uuids
// suffixed to stay apart.
void cloneServerRows(SQLite::Database& db, const std::string& from, const std::string& to, const std::string& suffix,
                     double rawSince) {
    const char* statements[] = {
        "INSERT INTO host_snapshots (server_id, captured_at, hostname, latency_ms) "
        "SELECT ?1, captured_at, hostname, latency_ms FROM host_snapshots WHERE server_id = ?2 AND captured_at >= ?4",
        "INSERT INTO gpu_snapshots (host_snapshot_id, server_id, captured_at, gpu_uuid, gpu_index, name, utilization, "
        "memory_used_mib, memory_total_mib, temperature_celsius, power_draw_watts, power_limit_watts, driver_version) "
        "SELECT h.id, ?1, g.captured_at, g.gpu_uuid || ?3, g.gpu_index, g.name, g.utilization, g.memory_used_mib, "
        "g.memory_total_mib, g.temperature_celsius, g.power_draw_watts, g.power_limit_watts, g.driver_version "
        "FROM gpu_snapshots g JOIN host_snapshots h ON h.server_id = ?1 AND h.captured_at = g.captured_at "
        "WHERE g.server_id = ?2 AND g.captured_at >= ?4",
        "INSERT INTO process_snapshots (host_snapshot_id, server_id, captured_at, gpu_uuid, gpu_index, pid, "
        "process_name, used_memory_mib, user_name, elapsed_seconds, command, working_directory) "
        "SELECT h.id, ?1, p.captured_at, p.gpu_uuid || ?3, p.gpu_index, p.pid, p.process_name, p.used_memory_mib, "
        "p.user_name, p.elapsed_seconds, p.command, p.working_directory "
        "FROM process_snapshots p JOIN host_snapshots h ON h.server_id = ?1 AND h.captured_at = p.captured_at "
        "WHERE p.server_id = ?2 AND p.captured_at >= ?4",
        "INSERT INTO gpu_metric_buckets (server_id, gpu_uuid, bucket_at, sample_at, utilization, memory_fraction) "
        "SELECT ?1, gpu_uuid || ?3, bucket_at, sample_at, utilization, memory_fraction FROM gpu_metric_buckets "
        "WHERE server_id = ?2",
    };
    for (const char* text : statements) {
        SQLite::Statement statement(db, text);
        statement.bind(1, to);
        statement.bind(2, from);
        // Unused numbers below the highest take a value without effect; the minutes have no ?4.
        statement.bind(3, suffix);
        if (statement.getBindParameterCount() >= 4) {
            statement.bind(4, rawSince);
        }
        statement.exec();
    }
}

// A day of polls every 10 s of one 8-GPU server, stored poll by poll through saveSnapshot, then copied row for row
// to the other servers: storing them all through saveSnapshot would take minutes of disk syncs, and the restore
// reads the same rows either way. The copies hold the polls of the last `copiedRawSeconds` and every minute: the
// restore reads no older poll.
struct RestoreFile {
    BenchFolder folder;
    fs::path file = folder.path() / "halvorin.sqlite";
    std::vector<halvorin::ServerConfiguration> servers;
    double lastCapture = kNow;
    double bytesPerServerDay = 0;
    double secondsPerServerDay = 0; // storing one server-day through saveSnapshot

    RestoreFile(int serverCount, double copiedRawSeconds) {
        for (int s = 0; s < serverCount; ++s) {
            halvorin::ServerConfiguration server;
            server.id = halvorin::UUID::random();
            server.displayName = "gpu-node-";
            server.displayName += std::to_string(s);
            server.sshHost = "researcher@" + server.displayName;
            servers.push_back(server);
        }
        // Sizes are taken with the database closed, so that a write-ahead log has been folded into the file.
        {
            TelemetryDatabase db(file);
            db.saveServers(servers);
        }
        const auto emptySize = static_cast<double>(fs::file_size(file));
        {
            TelemetryDatabase db(file);
            const auto start = std::chrono::steady_clock::now();
            std::int64_t poll = 0;
            for (double at = kNow - 86400 + kPollSeconds; at <= kNow; at += kPollSeconds, ++poll) {
                db.saveSnapshot(trainingPoll(servers[0].id, at, poll), servers[0]);
            }
            secondsPerServerDay = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
        bytesPerServerDay = static_cast<double>(fs::file_size(file)) - emptySize;
        SQLite::Database db(file.string(), SQLite::OPEN_READWRITE);
        SQLite::Transaction transaction(db);
        for (int s = 1; s < serverCount; ++s) {
            std::string suffix = "-";
            suffix += std::to_string(s);
            cloneServerRows(db, servers[0].id.uuidString(), servers[s].id.uuidString(), suffix,
                            lastCapture - copiedRawSeconds);
        }
        transaction.commit();
    }
};

// Per repetition: a freshly opened database restores all twenty runtimes at the time of their last poll.
void loadRuntimesTwentyServersOfADay(benchmark::State& state) {
    static const RestoreFile seeded(kRestoreServers, 86400);
    for (auto _ : state) {
        TelemetryDatabase db(seeded.file);
        const auto start = std::chrono::steady_clock::now();
        const auto runtimes = db.loadRuntimes(seeded.servers, Date{seeded.lastCapture});
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(elapsed.count());
        double points = 0;
        for (const auto& [id, runtime] : runtimes) {
            for (const auto* history : {&runtime.history, &runtime.longHistory}) {
                for (const auto& [gpu, series] : *history) {
                    points += static_cast<double>(series.size());
                }
            }
        }
        state.counters["pointsRestored"] = points;
    }
    state.counters["fileMiBPerServerDay"] = seeded.bytesPerServerDay / (1024.0 * 1024.0);
    state.counters["saveSecondsPerServerDay"] = seeded.secondsPerServerDay;
}

double residentMiB() {
    std::ifstream statm("/proc/self/statm");
    double pages = 0;
    double resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// A line of /proc/self/status in MiB, e.g. "VmHWM:" (the peak resident set); -1 when it cannot be read.
double statusMiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) {
            return std::strtod(line.c_str() + std::strlen(field), nullptr) / 1024.0;
        }
    }
    return -1;
}

// Starts VmHWM again from the resident set of now; false when the kernel refuses.
bool resetPeakResident() {
    const int descriptor = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    if (descriptor < 0) {
        return false;
    }
    const bool written = ::write(descriptor, "5", 1) == 1;
    return ::close(descriptor) == 0 && written;
}

// One repetition: the growth of the resident set from before the database opens until after 100 servers with 8
// GPUs each are restored from a day of polls, the runtimes still held. The heap is trimmed first, so that memory
// freed by seeding or by earlier benchmarks is not reused and hidden.
void restoreResidentMemoryHundredServersOfADay(benchmark::State& state) {
    const RestoreFile seeded(100, 3600);
    for (auto _ : state) {
        malloc_trim(0);
        const double before = residentMiB();
        const auto start = std::chrono::steady_clock::now();
        TelemetryDatabase db(seeded.file);
        const auto runtimes = db.loadRuntimes(seeded.servers, Date{seeded.lastCapture});
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(elapsed.count());
        state.counters["restoreMiB"] = residentMiB() - before;
        double points = 0;
        for (const auto& [id, runtime] : runtimes) {
            for (const auto* history : {&runtime.history, &runtime.longHistory}) {
                for (const auto& [gpu, series] : *history) {
                    points += static_cast<double>(series.size());
                }
            }
        }
        state.counters["pointsMiB"] = points * sizeof(halvorin::GPUHistoryPoint) / (1024.0 * 1024.0);
    }
}

// What the polling memory benchmark leaves out: notifications, the cloud, host events, the sleep hold and the
// infrastructure alert checks.
class QuietCenter final : public halvorin::NotificationCenter {
public:
    bool requestAuthorization() override { return true; }
    bool add(const halvorin::NotificationRequest&) override { return true; }
};

class IdleCloud final : public halvorin::SyncTransport {
public:
    void prepare() override {}
    void apply(const SyncOutboxItem&) override {}
    std::vector<halvorin::ExperimentAlertRule> fetchAlertRules() override { return {}; }
    void deleteAllData() override {}
    halvorin::SyncPairingState pairingState() override { return halvorin::SyncPairingState::paired; }
    void pair(const std::string&, const std::string&, const std::string&) override {}
    void unpair() override {}
};

class NoHostEvents final : public halvorin::HostEventSource {
public:
    void start(Handler) override {}
};

class NoHold final : public halvorin::IdleSleepInhibitor {
public:
    std::unique_ptr<halvorin::IdleSleepHold> holdOffIdleSleep(const std::string&, const std::string&) override {
        return nullptr;
    }
};

class Mains final : public halvorin::PowerSourceInfo {
public:
    std::optional<std::string> providingPowerSourceType() const override { return kACPower; }
};

class NoAlerts final : public halvorin::AlertNotifying {
public:
    void requestAuthorization() override {}
    void evaluate(const halvorin::ServerConfiguration&, const halvorin::HostSnapshot&) override {}
    void notifyConnectionLost(const halvorin::ServerConfiguration&) override {}
    void notifyConnectionRestored(const halvorin::ServerConfiguration&) override {}
};

// The polls of the restored servers, in capture time: a server's n-th poll is captured n times 10 s after the last
// restored poll and names the same GPUs as its restored series. Every server's first poll waits until released, so
// the restored state can be measured, and the poll after the last waits until stopped.
class SimulatedPolls final : public halvorin::TelemetrySource {
public:
    SimulatedPolls(const std::vector<halvorin::ServerConfiguration>& servers, double lastCapture, int polls)
        : m_lastCapture(lastCapture)
        , m_polls(polls) {
        for (std::size_t s = 0; s < servers.size(); ++s) {
            m_indexes.emplace(servers[s].id, static_cast<int>(s));
            m_arrivals.emplace(servers[s].id, 0);
        }
    }

    halvorin::HostSnapshot collect(const halvorin::ServerConfiguration& server, std::stop_token stop) override {
        std::unique_lock lock(m_mutex);
        const int poll = ++m_arrivals.at(server.id);
        const int index = m_indexes.at(server.id);
        m_changed.notify_all();
        if (poll == 1) {
            m_changed.wait(lock, stop, [&] { return m_released; });
        }
        if (poll > m_polls) {
            m_changed.wait(lock, stop, [] { return false; });
        }
        if (stop.stop_requested()) {
            throw halvorin::CancellationError();
        }
        lock.unlock();
        return pollOf(server.id, index, m_lastCapture + poll * kPollSeconds, poll);
    }

    void release() {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }
    // Waits until every server's poll number `poll` has begun, so every earlier poll of it has been applied.
    bool waitForEveryServerAt(int poll) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::minutes(10), [&] {
            return std::ranges::all_of(m_arrivals, [&](const auto& entry) { return entry.second >= poll; });
        });
    }

private:
    // The same shape as the stored polls; server s > 0 has the GPU uuids its copied rows were given.
    static halvorin::HostSnapshot pollOf(const halvorin::UUID& id, int server, double capturedAt, std::int64_t poll) {
        const halvorin::HostSnapshot base = trainingPoll(id, capturedAt, poll);
        std::vector<halvorin::GPUDevice> gpus = base.gpus();
        std::vector<halvorin::GPUProcessRecord> processes = base.processes();
        if (server > 0) {
            const std::string suffix = "-" + std::to_string(server);
            for (auto& gpu : gpus) {
                gpu.uuid += suffix;
            }
            for (auto& process : processes) {
                process.gpuUUID += suffix;
            }
        }
        return {
            id, base.hostname(), base.capturedAt(), base.latencyMilliseconds(), std::move(gpus), std::move(processes)};
    }

    const double m_lastCapture;
    const int m_polls;
    std::mutex m_mutex;
    std::condition_variable_any m_changed;
    std::unordered_map<halvorin::UUID, int> m_indexes;
    std::unordered_map<halvorin::UUID, int> m_arrivals;
    bool m_released = false;
};

// The series' points and their allocated room, in MiB, over every runtime of the state.
std::pair<double, double> historyMiB(const halvorin::MonitoringState& state) {
    double points = 0;
    double room = 0;
    for (const auto& [id, runtime] : state.runtimes) {
        for (const auto* history : {&runtime->history, &runtime->longHistory}) {
            for (const auto& [gpu, series] : *history) {
                points += static_cast<double>(series.size());
                room += static_cast<double>(series.capacity());
            }
        }
    }
    constexpr double kMiB = 1024.0 * 1024.0;
    return {points * sizeof(halvorin::GPUHistoryPoint) / kMiB, room * sizeof(halvorin::GPUHistoryPoint) / kMiB};
}

// One repetition: the growth of the resident set from before the database opens, first when the coordinator has
// restored 100 servers with 8 GPUs each from a day of polls, then after it has polled each of them 180 times (30
// minutes of capture time at 10 s; the waits between polls are skipped), every poll stored. The runtimes are those
// the coordinator publishes. Beside the growth, the whole process: its peak resident set from the start of the
// repetition (VmHWM, reset then; `peakSinceProcessStart` is 1 when the kernel refused the reset), its resident set
// after the polls and malloc's arenas then.
void restoreThenHalfAnHourOfPollingResidentMemory(benchmark::State& state) {
    constexpr int kPolls = 180;
    const RestoreFile seeded(100, 3600);
    for (auto _ : state) {
        malloc_trim(0);
        state.counters["peakSinceProcessStart"] = resetPeakResident() ? 0 : 1;
        const double before = residentMiB();
        const auto start = std::chrono::steady_clock::now();
        const halvorin::ManualClock clock(seeded.lastCapture, 0);
        auto source = std::make_shared<SimulatedPolls>(seeded.servers, seeded.lastCapture, kPolls);
        halvorin::MonitoringCoordinatorParts parts;
        parts.source = source;
        parts.persistence = std::make_shared<TelemetryDatabase>(seeded.file);
        parts.notifier = std::make_shared<NoAlerts>();
        parts.notificationCenter = std::make_shared<QuietCenter>();
        parts.historyArchiveStore = std::make_unique<halvorin::HistoryArchiveStore>(seeded.folder.path() / "none.json");
        parts.environmentMonitor = std::make_unique<halvorin::HubEnvironmentMonitor>(std::make_unique<NoHostEvents>());
        parts.sleepActivityController =
            std::make_unique<halvorin::SleepActivityController>(std::make_unique<NoHold>(), std::make_unique<Mains>());
        parts.syncTransport = std::make_shared<IdleCloud>();
        parts.collectorID = "bench";
        parts.executor = std::make_shared<halvorin::SerialQueue>();
        halvorin::MonitoringCoordinatorOptions options;
        options.clock = &clock;
        options.workerSleep = [](double, std::stop_token stop) {
            return !stop.stop_requested();
        };
        auto coordinator = std::make_unique<halvorin::MonitoringCoordinator>(std::move(parts), std::move(options));
        coordinator->setDashboardVisible(true);
        coordinator->start(seeded.servers, kPollSeconds, false);

        if (!source->waitForEveryServerAt(1)) {
            state.SkipWithError("the restore did not finish");
            return;
        }
        state.counters["restoreMiB"] = residentMiB() - before;
        state.counters["restoredHistoryRoomMiB"] = historyMiB(*coordinator->state()).second;
        source->release();
        if (!source->waitForEveryServerAt(kPolls + 1)) {
            state.SkipWithError("the polls did not finish");
            return;
        }
        state.counters["afterPollingMiB"] = residentMiB() - before;
        state.counters["peakResidentMiB"] = statusMiB("VmHWM:");
        state.counters["residentMiB"] = statusMiB("VmRSS:");
        state.counters["mallocArenas"] = halvorin::mallocArenaCount();
        // SQLite's heap (the connection's page cache among it), which every stored poll fills up to its bound.
        state.counters["sqliteHeapMiB"] = static_cast<double>(sqlite3_memory_used()) / (1024.0 * 1024.0);
        const auto [points, room] = historyMiB(*coordinator->state());
        state.counters["pointsMiB"] = points;
        state.counters["historyRoomMiB"] = room;
        coordinator.reset();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}

BENCHMARK(outboxEnqueue)->Unit(benchmark::kMicrosecond)->Iterations(2000);
BENCHMARK(outboxDrainFifty)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(retentionPassOverADay)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);
BENCHMARK(retentionPassOverADayOfAHundredServers)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(7);
BENCHMARK(restoreResidentMemoryHundredServersOfADay)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(restoreThenHalfAnHourOfPollingResidentMemory)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);
BENCHMARK(loadRuntimesTwentyServersOfADay)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);
BENCHMARK(saveSnapshotEightGPUsSixtyFourProcesses)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(400)
    ->ReportAggregatesOnly(true);

} // namespace

BENCHMARK_MAIN();
