// What the coordinator costs the hub while it runs: fleets of 10 to 1,000 servers whose answers (8 GPUs, 64
// processes) are parsed in the process (no ssh child), each polled every 10 seconds with its five seeded alert rules
// (hub CPU per completed poll, alert checks per poll, each server's cycle from poll to poll and the polls completed of
// those due, peak memory; run one count per process for its own peak); the same fleets with and without 100 stored
// experiment runs (the running tenth receiving events) and five experiment alert rules; 100 servers on the fake GPU
// host over real SSH for a minute; and the start-up restore of 20 servers with a day of stored history.
#include "alerts/AlertNotifier.h"
#include "alerts/ExperimentAlertEngine.h"
#include "alerts/SystemNotificationEventSink.h"
#include "core/NVIDIAOutputParser.h"
#include "core/SSHSnapshotCollector.h"
#include "monitoring/MonitoringCoordinator.h"
#include "storage/TelemetryDatabase.h"
#include "support/FakeGpuHost.h"
#include "support/SSHValues.h"
#include "support/TemporaryFolder.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

using namespace halvorin;
using testsupport::FakeGpuHost;
using testsupport::FakeGpuState;
using testsupport::TemporaryFolder;

class QuietCenter final : public NotificationCenter {
public:
    bool requestAuthorization() override { return true; }
    bool add(const NotificationRequest&) override { return true; }
};

class IdleCloud final : public SyncTransport {
public:
    void prepare() override {}
    void apply(const SyncOutboxItem&) override {}
    std::vector<ExperimentAlertRule> fetchAlertRules() override { return {}; }
    void deleteAllData() override {}
    SyncPairingState pairingState() override { return SyncPairingState::paired; }
    void pair(const std::string&, const std::string&, const std::string&) override {}
    void unpair() override {}
};

class NoHostEvents final : public HostEventSource {
public:
    void start(Handler) override {}
};

class NoHold final : public IdleSleepInhibitor {
public:
    std::unique_ptr<IdleSleepHold> holdOffIdleSleep(const std::string&, const std::string&) override { return nullptr; }
};

class Mains final : public PowerSourceInfo {
public:
    std::optional<std::string> providingPowerSourceType() const override { return kACPower; }
};

// Every poll answers at once with the parsed answer of a busy eight-GPU node with eight training processes per GPU.
// The start of every poll is noted per server, for the servers' cycles. Servers given runs have the agent: each
// experiment fetch brings the running ones a new metric (progress and the two metrics moved on) and a heartbeat, as a
// training run's agent would; the others answer without an agent.
class ParsedAnswers final : public TelemetrySource, public ExperimentEventSource {
public:
    static constexpr int kProcessesPerGPU = 8;

    ParsedAnswers() {
        m_answer = "__HALVORIN_HOST__\ndgx-a100\n__HALVORIN_GPU__\n";
        std::string processes = "__HALVORIN_PROCESSES__\n";
        std::string ps = "__HALVORIN_PS__\n";
        for (int gpu = 0; gpu < 8; ++gpu) {
            const std::string uuid = "GPU-0000000" + std::to_string(gpu) + "-8a1b-2c55-0c2d-3f9e7b6a1d10";
            m_answer += std::to_string(gpu) + ", " + uuid +
                        ", NVIDIA A100-SXM4-80GB, 97, 78112, 81920, 71, 380.50, 400.00, 535.104.05\n";
            for (int rank = 0; rank < kProcessesPerGPU; ++rank) {
                const std::string pid = std::to_string(4000 + gpu * kProcessesPerGPU + rank);
                processes += uuid + ", " + pid + ", /opt/conda/bin/python3, 9000 MiB\n";
                ps += pid + " researcher 3725 /opt/conda/bin/python3 train.py --local_rank=" +
                      std::to_string(gpu * kProcessesPerGPU + rank) + "\n";
            }
        }
        m_answer += processes + ps;
    }
    HostSnapshot collect(const ServerConfiguration& server, std::stop_token) override {
        {
            std::lock_guard lock(m_mutex);
            m_starts[server.id].push_back(std::chrono::steady_clock::now());
        }
        HostSnapshot snapshot = m_parser.parse(m_answer, server.id, 12, Date{SystemClock::shared().wallSeconds()}, {},
                                               NVIDIAOutputParser::Encoding::validUTF8);
        m_polls.fetch_add(1);
        return snapshot;
    }
    std::int64_t polls() const { return m_polls.load(); }

    // A run the server's agent reports; `nextSequence` follows the events already stored for it.
    void addRun(const UUID& serverID, std::string runID, bool running, std::int64_t nextSequence) {
        std::lock_guard lock(m_mutex);
        std::vector<LiveRun>& runs = m_runs[serverID];
        if (running) {
            runs.push_back({std::move(runID), nextSequence});
        }
    }
    ExperimentEventBatch collectExperimentEvents(const ServerConfiguration& server,
                                                 const std::optional<std::string>& since, std::stop_token) override {
        const double now = SystemClock::shared().wallSeconds();
        std::lock_guard lock(m_mutex);
        const auto found = m_runs.find(server.id);
        if (found == m_runs.end()) {
            return {};
        }
        ExperimentEventBatch batch;
        batch.isAgentAvailable = true;
        batch.cursor = since;
        for (LiveRun& run : found->second) {
            for (const char* type : {"metric", "heartbeat"}) {
                ExperimentEvent event;
                event.runID = run.runID;
                event.sequence = run.nextSequence++;
                event.eventID = run.runID + "-" + std::to_string(event.sequence);
                event.type = type;
                event.timestamp = Date{now};
                event.project = "llm-sft";
                event.name = "llama-7b lr3e-4 " + run.runID;
                if (event.type == "metric") {
                    event.step = 1000 * event.sequence;
                    event.progress = std::min(0.99, 0.5 + 0.001 * static_cast<double>(event.sequence));
                    event.metrics = ExperimentValue::Object{
                        {"accuracy", ExperimentValue::double_(0.8 + 0.0001 * static_cast<double>(event.sequence))},
                        {"loss", ExperimentValue::double_(1.0 / static_cast<double>(event.sequence))}};
                }
                batch.events.push_back(std::move(event));
            }
            batch.cursor = "journal:" + run.runID + ":" + std::to_string(run.nextSequence);
        }
        m_fetchesWithEvents += found->second.empty() ? 0 : 1;
        return batch;
    }
    std::int64_t fetchesWithEvents() const {
        std::lock_guard lock(m_mutex);
        return m_fetchesWithEvents;
    }

    // The mean and the longest of the servers' cycles, in seconds: each server's time from the first to the last of
    // its polls that started within [from, to], divided by the polls in between. Servers with fewer than two such
    // polls are left out.
    std::pair<double, double> cycles(std::chrono::steady_clock::time_point from,
                                     std::chrono::steady_clock::time_point to) const {
        std::lock_guard lock(m_mutex);
        double sum = 0;
        double longest = 0;
        int counted = 0;
        for (const auto& [id, starts] : m_starts) {
            std::vector<std::chrono::steady_clock::time_point> inside;
            std::ranges::copy_if(starts, std::back_inserter(inside), [&](auto at) { return at >= from && at <= to; });
            if (inside.size() < 2) {
                continue;
            }
            const double cycle =
                std::chrono::duration<double>(inside.back() - inside.front()).count() / double(inside.size() - 1);
            sum += cycle;
            longest = std::max(longest, cycle);
            ++counted;
        }
        return {counted > 0 ? sum / counted : 0, longest};
    }

private:
    struct LiveRun {
        std::string runID;
        std::int64_t nextSequence = 0;
    };

    NVIDIAOutputParser m_parser;
    std::string m_answer;
    std::atomic<std::int64_t> m_polls = 0;
    mutable std::mutex m_mutex;
    std::unordered_map<UUID, std::vector<std::chrono::steady_clock::time_point>> m_starts;
    // By server; a server with an entry has the agent, and its running runs receive events.
    std::unordered_map<UUID, std::vector<LiveRun>> m_runs;
    std::int64_t m_fetchesWithEvents = 0;
};

// The hub's own infrastructure alerts, counted.
class CountedAlerts final : public AlertNotifying {
public:
    CountedAlerts(const std::shared_ptr<SnapshotRepository>& persistence,
                  const std::shared_ptr<NotificationCenter>& center)
        : m_notifier(persistence, std::make_shared<SystemNotificationEventSink>(center), SystemClock::shared(),
                     center) {}
    void requestAuthorization() override { m_notifier.requestAuthorization(); }
    void evaluate(const ServerConfiguration& server, const HostSnapshot& snapshot) override {
        m_notifier.evaluate(server, snapshot);
        m_evaluations.fetch_add(1);
    }
    void notifyConnectionLost(const ServerConfiguration& server) override { m_notifier.notifyConnectionLost(server); }
    void notifyConnectionRestored(const ServerConfiguration& server) override {
        m_notifier.notifyConnectionRestored(server);
    }
    void forgetStates() override { m_notifier.forgetStates(); }
    std::int64_t evaluations() const { return m_evaluations.load(); }

private:
    AlertNotifier m_notifier;
    std::atomic<std::int64_t> m_evaluations = 0;
};

std::unique_ptr<MonitoringCoordinator> makeCoordinator(std::shared_ptr<TelemetrySource> source,
                                                       std::shared_ptr<TelemetryDatabase> database,
                                                       const std::filesystem::path& folder,
                                                       std::shared_ptr<AlertNotifying> notifier = nullptr) {
    MonitoringCoordinatorParts parts;
    parts.source = std::move(source);
    parts.persistence = std::move(database);
    parts.notifier = std::move(notifier);
    parts.notificationCenter = std::make_shared<QuietCenter>();
    parts.historyArchiveStore = std::make_unique<HistoryArchiveStore>(folder / "history-v1.json");
    parts.environmentMonitor = std::make_unique<HubEnvironmentMonitor>(std::make_unique<NoHostEvents>());
    parts.sleepActivityController =
        std::make_unique<SleepActivityController>(std::make_unique<NoHold>(), std::make_unique<Mains>());
    parts.syncTransport = std::make_shared<IdleCloud>();
    parts.collectorID = "bench";
    parts.executor = std::make_shared<SerialQueue>();
    return std::make_unique<MonitoringCoordinator>(std::move(parts));
}

double cpuSeconds(const rusage& usage) {
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void hundredServersForAMinute(benchmark::State& state) {
    TemporaryFolder folder("halvorin-coordinator-bench");
    const auto host = FakeGpuHost::start(folder.path() / "host");
    FakeGpuState gpus(folder.path() / "gpu-state");
    gpus.setGpuRows({"0, GPU-3f2b8c11-5a7e-4d0f-9b6c-2e8d4a1f7b90, NVIDIA A100-SXM4-80GB, 97, 78112, 81920, 71, "
                     "380.50, 400.00, 535.104.05"});
    gpus.setComputeAppRows({});
    std::vector<ServerConfiguration> servers;
    for (int index = 0; index < 100; ++index) {
        ServerConfiguration server = testsupport::serverAt(FakeGpuHost::kHostAlias);
        server.displayName = "gpu-" + std::to_string(index);
        servers.push_back(server);
    }
    for (auto _ : state) {
        auto database = std::make_shared<TelemetryDatabase>(folder.path() / "halvorin.sqlite");
        auto coordinator = makeCoordinator(
            std::make_shared<SSHSnapshotCollector>(host->sshExecutableFor(gpus).string()), database, folder.path());
        coordinator->setDashboardVisible(true);
        rusage before{};
        getrusage(RUSAGE_SELF, &before);
        const auto start = std::chrono::steady_clock::now();
        coordinator->start(servers, 10, false);
        std::this_thread::sleep_for(std::chrono::seconds(60));
        rusage after{};
        getrusage(RUSAGE_SELF, &after);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::int64_t online = 0;
        for (const auto& [id, runtime] : coordinator->state()->runtimes) {
            online += runtime->phase == ConnectionPhase::online ? 1 : 0;
        }
        coordinator.reset();
        state.SetIterationTime(wall);
        state.counters["hub_cpu_s"] = cpuSeconds(after) - cpuSeconds(before);
        state.counters["hub_cpu_pct"] = 100 * (cpuSeconds(after) - cpuSeconds(before)) / wall;
        state.counters["peak_rss_MiB"] = static_cast<double>(after.ru_maxrss) / 1024;
        state.counters["online"] = static_cast<double>(online);
    }
}

// The experiment side of a busy hub: 100 runs spread over the fleet, a tenth of them still running (a heartbeat half
// a minute ago, an hour left), the others finished, half of those failed, each with an accuracy; and one rule of
// each kind users set most: succeeded, failed, accuracy at or above 0.9, silent for ten minutes, ending within ten;
// evaluated once, and the cloud given everything queued. The source's agents report the same runs.
void storeExperimentRunsAndRules(TelemetryDatabase& database, ParsedAnswers& source,
                                 const std::vector<ServerConfiguration>& servers, double now) {
    constexpr int kRuns = 100;
    for (int index = 0; index < kRuns; ++index) {
        const bool active = index % 10 == 0;
        const std::string runID = "run-" + std::to_string(index);
        ExperimentEventBatch batch;
        batch.isAgentAvailable = true;
        const auto event = [&](const char* type, double at, std::optional<double> progress) {
            ExperimentEvent item;
            item.runID = runID;
            item.sequence = static_cast<std::int64_t>(batch.events.size()) + 1;
            item.eventID = runID + "-" + std::to_string(item.sequence);
            item.type = type;
            item.timestamp = Date{at};
            item.project = "llm-sft";
            item.name = "llama-7b lr3e-4 #" + std::to_string(index);
            item.step = 1000 * item.sequence;
            item.progress = progress;
            item.metrics =
                ExperimentValue::Object{{"accuracy", ExperimentValue::double_(0.8 + 0.2 * (index % 7) / 6.0)},
                                        {"loss", ExperimentValue::double_(1.0 / (1 + index))}};
            batch.events.push_back(std::move(item));
        };
        const double started = now - 7200 - index * 60.0;
        event("run.start", started, 0.0);
        if (active) {
            event("metric", now - 60, 0.5);
            event("heartbeat", now - 30, std::nullopt);
        } else {
            event("metric", started + 3000, 0.9);
            event(index % 2 == 0 ? "run.finish" : "run.fail", started + 3600, std::nullopt);
        }
        const ServerConfiguration& server = servers[static_cast<std::size_t>(index) % servers.size()];
        database.ingestExperimentBatch(batch, server);
        source.addRun(server.id, runID, active, static_cast<std::int64_t>(batch.events.size()) + 1);
    }
    const auto rule = [&](const char* id, ExperimentAlertRuleKind kind) {
        ExperimentAlertRule made;
        made.id = id;
        made.kind = kind;
        made.cooldownSeconds = 600;
        made.updatedAt = Date{now};
        return made;
    };
    ExperimentAlertRule accuracy = rule("bench-accuracy", ExperimentAlertRuleKind::metricAbove);
    accuracy.metricName = "accuracy";
    accuracy.threshold = 0.9;
    ExperimentAlertRule silent = rule("bench-stalled", ExperimentAlertRuleKind::stalled);
    silent.durationSeconds = 600;
    ExperimentAlertRule ending = rule("bench-eta", ExperimentAlertRuleKind::etaWithin);
    ending.durationSeconds = 600;
    for (const ExperimentAlertRule& made :
         {rule("bench-succeeded", ExperimentAlertRuleKind::succeeded),
          rule("bench-failed", ExperimentAlertRuleKind::failed), accuracy, silent, ending}) {
        database.saveAlertRule(made);
    }
    // A hub that has run for a while: the rules have fired for the finished runs and the cloud has everything.
    ExperimentAlertEngine(std::shared_ptr<AlertRulePersistence>(&database, [](AlertRulePersistence*) {}), nullptr)
        .evaluate(database.loadExperimentRuns(kRuns), database.loadAlertRules(), Date{now});
    for (const SyncOutboxItem& item : database.pendingSyncItems(1'000'000, Date{now + 1})) {
        database.markSyncItemCompleted(item);
    }
}

// N servers polled every 10 seconds over a fresh database, without (0) or with (1) the experiment runs and rules
// above, the running runs receiving events on every fetch: 10 seconds to settle (the first polls and the rule
// seeding), then 65 seconds measured. The window is no whole number of intervals, so it cannot hold whole bursts of
// polls only; the share of due polls completed comes from the servers' cycles (the interval plus each server's wait),
// not from a count.
void fleetPolledEveryTenSeconds(benchmark::State& state) {
    constexpr double kInterval = 10;
    constexpr auto kSettle = std::chrono::seconds(10);
    constexpr auto kWindow = std::chrono::seconds(65);
    const auto count = static_cast<int>(state.range(0));
    const bool withExperiments = state.range(1) != 0;
    std::vector<ServerConfiguration> servers;
    for (int index = 0; index < count; ++index) {
        ServerConfiguration server = testsupport::serverAt("gpu-" + std::to_string(index));
        server.displayName = "gpu-" + std::to_string(index);
        servers.push_back(server);
    }
    for (auto _ : state) {
        TemporaryFolder folder("halvorin-coordinator-bench");
        auto database = std::make_shared<TelemetryDatabase>(folder.path() / "halvorin.sqlite");
        auto source = std::make_shared<ParsedAnswers>();
        if (withExperiments) {
            storeExperimentRunsAndRules(*database, *source, servers, SystemClock::shared().wallSeconds());
        }
        auto alerts = std::make_shared<CountedAlerts>(database, std::make_shared<QuietCenter>());
        auto coordinator = makeCoordinator(source, database, folder.path(), alerts);
        coordinator->setDashboardVisible(true);
        coordinator->start(servers, kInterval, false);
        std::this_thread::sleep_for(kSettle);

        rusage before{};
        getrusage(RUSAGE_SELF, &before);
        const std::int64_t pollsBefore = source->polls();
        const std::int64_t evaluationsBefore = alerts->evaluations();
        const std::int64_t eventFetchesBefore = source->fetchesWithEvents();
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(kWindow);
        rusage after{};
        getrusage(RUSAGE_SELF, &after);
        const auto end = std::chrono::steady_clock::now();
        const double wall = std::chrono::duration<double>(end - start).count();
        const auto polls = static_cast<double>(source->polls() - pollsBefore);
        const auto evaluations = static_cast<double>(alerts->evaluations() - evaluationsBefore);
        const auto runs = static_cast<double>(coordinator->state()->experimentRuns.size());
        const auto eventFetches = static_cast<double>(source->fetchesWithEvents() - eventFetchesBefore);
        coordinator.reset();
        const auto [cycle, longestCycle] = source->cycles(start, end);

        const double cpu = cpuSeconds(after) - cpuSeconds(before);
        state.SetIterationTime(wall);
        state.counters["servers"] = count;
        state.counters["runs"] = runs;
        state.counters["event_fetches"] = eventFetches;
        state.counters["hub_ms_per_poll"] = polls > 0 ? 1000 * cpu / polls : 0;
        state.counters["hub_cpu_pct"] = 100 * cpu / wall;
        state.counters["evals_per_poll"] = polls > 0 ? evaluations / polls : 0;
        state.counters["cycle_s"] = cycle;
        state.counters["cycle_max_s"] = longestCycle;
        state.counters["polls_per_due"] = cycle > 0 ? kInterval / cycle : 0;
        state.counters["peak_rss_MiB"] = static_cast<double>(after.ru_maxrss) / 1024;
    }
}

// 20 servers, one stored poll a minute for the last day (1,440 each), restored at start.
void startupLoadWithADayOfHistory(benchmark::State& state) {
    TemporaryFolder folder("halvorin-coordinator-bench");
    auto database = std::make_shared<TelemetryDatabase>(folder.path() / "halvorin.sqlite");
    std::vector<ServerConfiguration> servers;
    const double now = SystemClock::shared().wallSeconds();
    for (int index = 0; index < 20; ++index) {
        ServerConfiguration server = testsupport::serverAt("gpu-" + std::to_string(index));
        server.isEnabled = false; // restored, never polled
        servers.push_back(server);
    }
    database->saveServers(servers);
    for (const ServerConfiguration& server : servers) {
        for (int minute = 1440; minute >= 1; --minute) {
            GPUDevice gpu{.index = 0,
                          .uuid = "GPU-" + server.id.uuidString(),
                          .name = "A100",
                          .utilization = 50,
                          .memoryUsedMiB = 1024,
                          .memoryTotalMiB = 81920,
                          .temperatureCelsius = 60,
                          .powerDrawWatts = 250,
                          .powerLimitWatts = 400,
                          .driverVersion = "535"};
            database->saveSnapshot(HostSnapshot(server.id, "gpu", Date{now - minute * 60.0}, 10, {gpu}, {}), server);
        }
    }
    for (auto _ : state) {
        auto coordinator = makeCoordinator(std::make_shared<SSHSnapshotCollector>(), database, folder.path());
        const auto start = std::chrono::steady_clock::now();
        coordinator->start(servers, 3, false);
        while (true) {
            const auto current = coordinator->state();
            std::size_t restored = 0;
            for (const auto& [id, runtime] : current->runtimes) {
                restored += runtime->snapshot ? 1 : 0;
            }
            if (restored == servers.size()) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        coordinator.reset();
    }
}

BENCHMARK(fleetPolledEveryTenSeconds)
    ->ArgsProduct({{10, 100, 300, 1000}, {0, 1}})
    ->ArgNames({"servers", "experiments"})
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);
BENCHMARK(hundredServersForAMinute)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(startupLoadWithADayOfHistory)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

BENCHMARK_MAIN();
