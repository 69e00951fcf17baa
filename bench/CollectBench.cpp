// The hub's own cost of one poll against the fake GPU host (8 GPUs, 64 training processes):
// - collectVersusBareSSH: `collect` next to a bare run of the same remote command through the same ssh wrapper and the
//   same runner; "ratio" is collect time over bare time, and 1.00 is the floor.
// - hubCPUPerPoll: the CPU time the polling thread spends on one `collect` (the ssh client's own time excluded), with
//   the runner looking at the output size on every write of the child ("before", as it once did) and at most once per
//   pause ("now").
// Both run their two sides in every iteration, in alternating order, so drift in the machine's load reaches both
// alike.
#include "core/ProcessRunner.h"
#include "core/SSHCommands.h"
#include "core/SSHSnapshotCollector.h"
#include "support/FakeGpuHost.h"
#include "support/SSHValues.h"
#include "support/TemporaryFolder.h"
#include "support/TrainingProcess.h"

#include <benchmark/benchmark.h>

#include <algorithm>

#include <chrono>
#include <ctime>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

using halvorin::testsupport::FakeGpuHost;
using halvorin::testsupport::FakeGpuState;
using halvorin::testsupport::TemporaryFolder;
using halvorin::testsupport::TrainingProcess;

// The host and what its nvidia-smi reports: eight GPUs, each with eight training ranks.
struct Peer {
    static constexpr int kGPUs = 8;
    static constexpr int kRanksPerGPU = 8;

    TemporaryFolder folder{"halvorin-collect-bench"};
    std::unique_ptr<FakeGpuHost> host = FakeGpuHost::start(folder.path() / "host");
    FakeGpuState state{folder.path() / "gpu-state"};
    std::vector<std::unique_ptr<TrainingProcess>> ranks;

    Peer() {
        std::vector<std::string> gpuRows;
        std::vector<std::string> appRows;
        for (int gpu = 0; gpu < kGPUs; ++gpu) {
            const std::string uuid = "GPU-3f2b8c11-5a7e-4d0f-9b6c-2e8d4a1f7b9" + std::to_string(gpu);
            gpuRows.push_back(std::to_string(gpu) + ", " + uuid +
                              ", NVIDIA H100 80GB HBM3, 97, 78112, 81559, 71, 612.45, 700.00, 550.54.15");
            for (int rank = 0; rank < kRanksPerGPU; ++rank) {
                ranks.push_back(std::make_unique<TrainingProcess>(
                    folder.path() / ("runs/job-" + std::to_string(gpu)),
                    std::vector<std::string>{"--local_rank=" + std::to_string(rank), "--nproc_per_node=8"}));
                appRows.push_back(uuid + ", " + std::to_string(ranks.back()->pid()) + ", /usr/bin/python3, 9052");
            }
        }
        state.setGpuRows(gpuRows);
        state.setComputeAppRows(appRows);
    }
};

Peer* peer = nullptr;

double secondsOf(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void collectVersusBareSSH(benchmark::State& state) {
    const std::string client = peer->host->sshExecutableFor(peer->state).string();
    halvorin::SSHSnapshotCollector collector(client);
    const halvorin::ServerConfiguration server = halvorin::testsupport::serverAt(FakeGpuHost::kHostAlias);
    const std::vector<std::string> bare{FakeGpuHost::kHostAlias, std::string(halvorin::ssh::remoteCommand())};
    double collectSeconds = 0;
    double bareSeconds = 0;
    bool collectFirst = true;
    for (auto _ : state) {
        const auto poll = [&] {
            benchmark::DoNotOptimize(collector.collect(server));
        };
        const auto plain = [&] {
            benchmark::DoNotOptimize(halvorin::ProcessRunner::run(client, bare));
        };
        double collectTime = 0;
        if (collectFirst) {
            collectTime = secondsOf(poll);
            bareSeconds += secondsOf(plain);
        } else {
            bareSeconds += secondsOf(plain);
            collectTime = secondsOf(poll);
        }
        collectFirst = !collectFirst;
        collectSeconds += collectTime;
        state.SetIterationTime(collectTime);
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["collect_ms"] = collectSeconds * 1000 / iterations;
    state.counters["bare_ssh_ms"] = bareSeconds * 1000 / iterations;
    state.counters["ratio"] = collectSeconds / bareSeconds;
}

BENCHMARK(collectVersusBareSSH)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

double threadCPUSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double cpuSecondsOf(const std::function<void()>& work) {
    const double start = threadCPUSeconds();
    work();
    return threadCPUSeconds() - start;
}

void hubCPUPerPoll(benchmark::State& state) {
    const std::string client = peer->host->sshExecutableFor(peer->state).string();
    halvorin::ProcessRunOptions everyWrite;
    everyWrite.checkSizeOnEveryWrite = true;
    halvorin::SSHSnapshotCollector before(client, everyWrite);
    halvorin::SSHSnapshotCollector now(client);
    const halvorin::ServerConfiguration server = halvorin::testsupport::serverAt(FakeGpuHost::kHostAlias);
    std::vector<double> beforeSeconds;
    std::vector<double> nowSeconds;
    bool nowFirst = true;
    for (auto _ : state) {
        const auto pollWith = [&](halvorin::SSHSnapshotCollector& collector) {
            return cpuSecondsOf([&] { benchmark::DoNotOptimize(collector.collect(server)); });
        };
        if (nowFirst) {
            nowSeconds.push_back(pollWith(now));
            beforeSeconds.push_back(pollWith(before));
        } else {
            beforeSeconds.push_back(pollWith(before));
            nowSeconds.push_back(pollWith(now));
        }
        nowFirst = !nowFirst;
        state.SetIterationTime(nowSeconds.back());
    }
    const auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    state.counters["before_cpu_ms"] = median(beforeSeconds) * 1000;
    state.counters["now_cpu_ms"] = median(nowSeconds) * 1000;
    state.counters["ratio"] = median(beforeSeconds) / median(nowSeconds);
}

BENCHMARK(hubCPUPerPoll)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    try {
        Peer started;
        peer = &started;
        benchmark::RunSpecifiedBenchmarks();
        peer = nullptr;
    } catch (const std::exception& error) {
        std::cerr << "CollectBench: " << error.what() << '\n';
        return 1;
    }
    benchmark::Shutdown();
    return 0;
}
