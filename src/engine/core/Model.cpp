/*
 * Classifies GPU readings into activity states, supplies the built-in server list, and derives
 * per-GPU and per-snapshot figures from polled data. GPUDevice::state and
 * HostSnapshot::idleGPUCount both go through gpuActivityStateFrom. Memory and power ratios pass
 * through boundedFraction, so a GPU reporting zero total memory reads as 0 rather than dividing by
 * zero. HostSnapshot orders its lists once, at construction.
 */
#include "core/Model.h"

#include "core/CaseTexts.h"

#include <algorithm>

namespace halvorin {

namespace {

// Maps each state to the text used for it in JSON. rawValue and gpuActivityStateFromRawValue both
// look it up here, and the static_assert stops the build if listsEveryCaseInOrder rejects the
// table.
constexpr CaseTexts<GPUActivityState, 3> kStateRawValues{{
    {GPUActivityState::idle, "IDLE"},
    {GPUActivityState::busy, "BUSY"},
    {GPUActivityState::max, "MAX"},
}};
static_assert(listsEveryCaseInOrder(kStateRawValues));

// 0 to 1; 0 when the denominator is not positive (NaN included).
double boundedFraction(double numerator, double denominator) {
    if (!(denominator > 0)) {
        return 0;
    }
    // Example: 30 used of 40 gives 0.75, and 50 of 40 is clamped to 1. A negative or NaN numerator
    // fails q > 0 and gives 0.
    const double q = numerator / denominator;
    if (q > 1) {
        return 1;
    }
    if (!(q > 0)) {
        return 0;
    }
    return q;
}

} // namespace

// Either reading alone can lift the state, and max is tested first. Utilization 3 with
// memoryFraction 0.96 is max, and utilization 6 with 0.01 is busy. Only both below 5 percent
// (0.05) stays idle.
GPUActivityState gpuActivityStateFrom(double utilization, double memoryFraction) {
    if (memoryFraction >= 0.95 || utilization >= 95.0) {
        return GPUActivityState::max;
    }
    if (memoryFraction >= 0.05 || utilization >= 5.0) {
        return GPUActivityState::busy;
    }
    return GPUActivityState::idle;
}

const char* rawValue(GPUActivityState state) {
    return entryOf(kStateRawValues, state).rawValue;
}

std::optional<GPUActivityState> gpuActivityStateFromRawValue(std::string_view raw) {
    return caseWithRawValue(kStateRawValues, raw);
}

const std::vector<ServerConfiguration>& ServerConfiguration::initialServers() {
    // The lambda runs on the first call only, so the random ids stay fixed for the rest of the
    // process but differ between runs.
    static const std::vector<ServerConfiguration> servers = [] {
        const auto make = [](const char* name, const char* host, const char* accent) {
            ServerConfiguration server;
            server.id = UUID::random();
            server.displayName = name;
            server.sshHost = host;
            server.accentHex = accent;
            return server;
        };
        return std::vector<ServerConfiguration>{
            make("H100", "gpu-h100", "62D4C5"),
            make("RTX PRO 6000", "gpu-rtx-pro-6000", "8AA4FF"),
            make("RTX 4090", "gpu-rtx-4090", "A78BFA"),
            make("RTX 3080 Ti", "gpu-rtx-3080ti", "F59E0B"),
        };
    }();
    return servers;
}

double GPUDevice::memoryFraction() const {
    return boundedFraction(memoryUsedMiB, memoryTotalMiB);
}

std::optional<double> GPUDevice::powerFraction() const {
    // An absent draw, an absent limit or a limit that is not positive gives no fraction rather
    // than 0, so callers can tell unknown power apart from zero draw.
    if (!powerDrawWatts || !powerLimitWatts || !(*powerLimitWatts > 0)) {
        return std::nullopt;
    }
    return boundedFraction(*powerDrawWatts, *powerLimitWatts);
}

GPUActivityState GPUDevice::state() const {
    return gpuActivityStateFrom(utilization, memoryFraction());
}

std::string GPUProcessRecord::id() const {
    return gpuUUID + "-" + std::to_string(pid);
}

HostSnapshot::HostSnapshot(UUID serverID, std::string hostname, Date capturedAt, std::int64_t latencyMilliseconds,
                           std::vector<GPUDevice> gpus, std::vector<GPUProcessRecord> processes)
    : m_serverID(serverID)
    , m_hostname(std::move(hostname))
    , m_capturedAt(capturedAt)
    , m_latencyMilliseconds(latencyMilliseconds)
    , m_gpus(std::move(gpus))
    , m_processes(std::move(processes)) {
    // The parser hands both lists over in order already; a stable sort would still move every record.
    const auto gpuBefore = [](const GPUDevice& a, const GPUDevice& b) {
        return a.index < b.index;
    };
    const auto processBefore = [](const GPUProcessRecord& a, const GPUProcessRecord& b) {
        return a.gpuIndex != b.gpuIndex ? a.gpuIndex < b.gpuIndex : a.pid < b.pid;
    };
    // Processes whose gpuIndex is -1 sort ahead of every attached one.
    if (!std::is_sorted(m_gpus.begin(), m_gpus.end(), gpuBefore)) {
        std::stable_sort(m_gpus.begin(), m_gpus.end(), gpuBefore);
    }
    if (!std::is_sorted(m_processes.begin(), m_processes.end(), processBefore)) {
        std::stable_sort(m_processes.begin(), m_processes.end(), processBefore);
    }
}

double HostSnapshot::averageUtilization() const {
    // Both the average and the maximum give 0 with no GPUs, the same as a host at zero load.
    if (m_gpus.empty()) {
        return 0;
    }
    double sum = 0;
    for (const auto& gpu : m_gpus) {
        sum += gpu.utilization;
    }
    return sum / static_cast<double>(m_gpus.size());
}

double HostSnapshot::maximumUtilization() const {
    if (m_gpus.empty()) {
        return 0;
    }
    double best = m_gpus.front().utilization;
    for (const auto& gpu : m_gpus) {
        best = std::max(best, gpu.utilization);
    }
    return best;
}

std::int64_t HostSnapshot::idleGPUCount() const {
    return std::count_if(m_gpus.begin(), m_gpus.end(),
                         [](const GPUDevice& gpu) { return gpu.state() == GPUActivityState::idle; });
}

double HostSnapshot::maximumMemoryFraction() const {
    // Starting at 0 is safe because memoryFraction never returns below 0. With no GPUs the result
    // is 0.
    double best = 0;
    for (const auto& gpu : m_gpus) {
        best = std::max(best, gpu.memoryFraction());
    }
    return best;
}

double HostSnapshot::totalMemoryUsedMiB() const {
    double sum = 0;
    for (const auto& gpu : m_gpus) {
        sum += gpu.memoryUsedMiB;
    }
    return sum;
}

double HostSnapshot::totalMemoryMiB() const {
    double sum = 0;
    for (const auto& gpu : m_gpus) {
        sum += gpu.memoryTotalMiB;
    }
    return sum;
}

std::optional<double> HostSnapshot::hottestTemperature() const {
    // GPUs without a temperature are skipped, so the result is empty only when no GPU reports one.
    std::optional<double> hottest;
    for (const auto& gpu : m_gpus) {
        if (gpu.temperatureCelsius && (!hottest || *gpu.temperatureCelsius > *hottest)) {
            hottest = gpu.temperatureCelsius;
        }
    }
    return hottest;
}

} // namespace halvorin
