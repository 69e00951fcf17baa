/*
 * Builds unchanging sample data for the detail screen: a server configuration, GPUs, processes, a
 * host snapshot, a runtime with utilisation histories, and experiment runs. Every value comes from
 * index numbers, formulas or constants, and every time is an offset from kNow, so the same
 * arguments give the same data on each call. sampleSnapshot composes sampleGPU and sampleProcess,
 * and sampleRuntime wraps a snapshot with histories drawn from sampleUtilization. The text from
 * gpuUUID ties processes and history series to their device.
 */
#pragma once

#include "core/ExperimentRunSummary.h"
#include "core/Model.h"
#include "core/ServerRuntime.h"
#include "core/UUID.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Servers, snapshots, histories and runs for the detail screen's tests, screenshots and benchmark. Everything is
// derived from the index numbers, so a picture is the same on every run.
namespace halvorin::testsupport::detail {

inline constexpr double kNow = 1'700'000'000; // 2023-11-14 22:13:20 UTC

// n is zero-padded into the last 12-digit group, so each n gives its own ID; the parse result is
// dereferenced without a check, so the text must stay a valid UUID.
inline UUID fixedUUID(int n) {
    char text[37];
    std::snprintf(text, sizeof text, "6F1A2B3C-0000-4000-8000-%012d", n);
    return *UUID::fromString(text);
}

inline ServerConfiguration sampleServer() {
    ServerConfiguration server;
    server.id = fixedUUID(1);
    server.displayName = "연구실 A100";
    server.sshHost = "lab-a100";
    server.accentHex = "62D4C5";
    return server;
}

// The suffix is 1000 + index × 7919, e.g. index 1 → 8919, padded to 12 digits; processes and
// history series repeat this text to point at the GPU.
inline std::string gpuUUID(int index) {
    char text[48];
    std::snprintf(text, sizeof text, "GPU-3f2a9c41-7d1e-4b8a-9c2f-%012d", 1000 + index * 7919);
    return text;
}

inline GPUDevice sampleGPU(int index, double utilization) {
    GPUDevice gpu;
    gpu.index = index;
    gpu.uuid = gpuUUID(index);
    gpu.name = "NVIDIA A100-SXM4-80GB";
    gpu.utilization = utilization;
    gpu.memoryTotalMiB = 81920;
    // Below 5 % the GPU holds just 3 MiB; above it, memory rises with load, e.g. 70 % → 81920 ×
    // 0.7 = 57344 MiB.
    gpu.memoryUsedMiB = utilization < 5 ? 3 : 81920 * (0.2 + utilization / 140);
    // At 100 % this gives 84 °C and 60 + 330 = 390 W, just under the 400 W limit.
    gpu.temperatureCelsius = 34 + utilization * 0.5;
    gpu.powerDrawWatts = 60 + utilization * 3.3;
    gpu.powerLimitWatts = 400;
    gpu.driverVersion = "550.54.15";
    return gpu;
}

inline GPUProcessRecord sampleProcess(int gpuIndex, std::int64_t pid, const std::string& user, const std::string& task,
                                      int rank, double memory) {
    GPUProcessRecord process;
    process.gpuUUID = gpuUUID(gpuIndex);
    process.gpuIndex = gpuIndex;
    process.pid = pid;
    process.processName = "python";
    process.usedMemoryMiB = memory;
    process.user = user;
    // Two hours five minutes plus 11 s per rank, e.g. rank 3 → 7533 s, so the ranks of one job
    // differ slightly.
    process.elapsedSeconds = 3600 * 2 + 300 + rank * 11;
    process.command = "python -m torch.distributed.run train.py --model " + task +
                      " --dataset imagenet --seed 7 "
                      "--local-rank " +
                      std::to_string(rank);
    process.workingDirectory = "/home/" + user + "/projects/" + task;
    return process;
}

// `gpuCount` GPUs with utilisations spread from idle to saturated and `processCount` processes: a four-rank job, a
// two-rank job and single processes of several users.
inline HostSnapshot sampleSnapshot(int gpuCount = 8, int processCount = 6, const UUID& serverID = fixedUUID(1)) {
    static constexpr double kUtilizations[] = {97, 84, 62, 0, 45, 100, 12, 71};
    std::vector<GPUDevice> gpus;
    for (int i = 0; i < gpuCount; ++i) {
        gpus.push_back(sampleGPU(i, kUtilizations[i % 8]));
    }
    std::vector<GPUProcessRecord> processes;
    for (int i = 0; i < processCount; ++i) {
        // Processes go round-robin over the GPUs; the guard avoids i % 0 when there are no GPUs
        // and puts every process on index 0.
        const int gpu = gpuCount > 0 ? i % gpuCount : 0;
        // Indices 0–3 form alice's four-rank job, 4–5 bob's two-rank job, and every later one a
        // single-rank job of carol (odd i) or dave (even i).
        if (i < 4) {
            processes.push_back(sampleProcess(gpu, 41000 + i, "alice", "resnet50", i, 18432 + i * 512));
        } else if (i < 6) {
            processes.push_back(sampleProcess(gpu, 52000 + i, "bob", "vit-large", i - 4, 30720));
        } else {
            processes.push_back(
                sampleProcess(gpu, 60000 + i, i % 2 ? "carol" : "dave", "bert-" + std::to_string(i), 0, 2048 + i * 64));
        }
    }
    return HostSnapshot(serverID, "a100-node-01", Date{kNow - 2}, 87, std::move(gpus), std::move(processes));
}

// A utilisation curve for one GPU: a slow wave with some detail, between 0 and 100.
inline double sampleUtilization(int gpu, int step) {
    // The two sines add at most ±47 around 50, so the sum stays within 3–97 and the clamp only
    // guards the range.
    const double wave = 50 + 38 * std::sin(step / 23.0 + gpu) + 9 * std::sin(step / 3.7 + gpu * 2);
    return std::clamp(wave, 0.0, 100.0);
}

// A runtime online with `snapshot`, `points` points per GPU over the last `seconds`, in both series.
inline std::shared_ptr<ServerRuntime> sampleRuntime(const HostSnapshot& snapshot, int points, double seconds) {
    auto runtime = std::make_shared<ServerRuntime>();
    runtime->phase = ConnectionPhase::online;
    runtime->snapshot = snapshot;
    for (const auto& gpu : snapshot.gpus()) {
        std::vector<GPUHistoryPoint> series;
        for (int i = 0; i < points; ++i) {
            // Points run oldest first and evenly spaced, the last at the snapshot's time kNow − 2;
            // e.g. 1440 points over 86400 s are 60 s apart. A single point gets age 0, avoiding a
            // division by zero.
            const double age = points > 1 ? seconds * (points - 1 - i) / (points - 1) : 0;
            series.push_back({Date{kNow - 2 - age}, sampleUtilization(int(gpu.index), i), 0.5});
        }
        // Both series are keyed by the GPU's UUID and hold identical points.
        runtime->history[gpu.uuid] = HistorySeries(series);
        runtime->longHistory[gpu.uuid] = HistorySeries(series);
    }
    return runtime;
}

inline ExperimentRunSummary sampleRun(int n, ExperimentRunStatus status, const UUID& serverID = fixedUUID(1)) {
    ExperimentRunSummary run;
    run.runID = "run-" + std::to_string(n);
    run.serverID = serverID;
    // Every third run (n = 2, 5, …) has an empty project.
    run.project = n % 3 == 2 ? "" : "vision-" + std::to_string(n);
    run.name = "resnet50-sweep-" + std::to_string(n);
    run.status = status;
    // Ended runs leave progress at its default; succeeded ones read 1.0, others 0.473 + 0.01n,
    // e.g. n = 3 → 0.503.
    if (status != ExperimentRunStatus::ended) {
        run.progress = status == ExperimentRunStatus::succeeded ? 1.0 : 0.473 + n * 0.01;
    }
    run.etaSeconds = 5400;
    run.startedAt = Date{kNow - 7200};
    // Each later n was updated 60 s earlier, starting 42 s before kNow.
    run.updatedAt = Date{kNow - 42 - n * 60};
    run.lastStep = 12000 + n * 100;
    run.metrics = {{"val_loss", 0.2}, {"loss", 0.31234}, {"acc", 0.9}, {"Epoch", 3}, {"lr", 0.0001}};
    return run;
}

} // namespace halvorin::testsupport::detail
