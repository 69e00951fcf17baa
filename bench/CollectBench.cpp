// The hub's own cost of one poll: `collect` against the fake GPU host next to a bare run of the same remote command
// through the same ssh wrapper and the same runner. Both run in every iteration, in alternating order, so drift in
// the machine's load reaches both alike; "ratio" is collect time over bare time, and 1.00 is the floor.
#include "core/ProcessRunner.h"
#include "core/SSHSnapshotCollector.h"
#include "support/FakeGpuHost.h"
#include "support/SSHValues.h"
#include "support/TemporaryFolder.h"
#include "support/TrainingProcess.h"

#include <benchmark/benchmark.h>

#include <chrono>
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

// The host and what its nvidia-smi reports: two GPUs, each with one training rank.
struct Peer {
    TemporaryFolder folder{"halvorin-collect-bench"};
    std::unique_ptr<FakeGpuHost> host = FakeGpuHost::start(folder.path() / "host");
    FakeGpuState state{folder.path() / "gpu-state"};
    TrainingProcess rank0{folder.path() / "runs/llama-7b", {"--local_rank=0", "--nproc_per_node=2"}};
    TrainingProcess rank1{folder.path() / "runs/llama-7b", {"--local_rank=1", "--nproc_per_node=2"}};

    Peer() {
        state.setGpuRows({"0, GPU-3f2b8c11-5a7e-4d0f-9b6c-2e8d4a1f7b90, NVIDIA A100-SXM4-80GB, 97, 78112, 81920, 71, "
                          "380.50, 400.00, 535.104.05",
                          "1, GPU-7c1f6a2e-9d3b-4c55-8e21-0a6b3f9d1c42, NVIDIA A100-SXM4-80GB, 95, 77020, 81920, 69, "
                          "371.25, 400.00, 535.104.05"});
        state.setComputeAppRows(
            {"GPU-3f2b8c11-5a7e-4d0f-9b6c-2e8d4a1f7b90, " + std::to_string(rank0.pid()) + ", /usr/bin/python3, 76000",
             "GPU-7c1f6a2e-9d3b-4c55-8e21-0a6b3f9d1c42, " + std::to_string(rank1.pid()) + ", /usr/bin/python3, 75000"});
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
    const std::vector<std::string> bare{FakeGpuHost::kHostAlias,
                                        std::string(halvorin::SSHSnapshotCollector::remoteCommand())};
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
