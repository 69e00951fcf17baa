/*
 * Answers three kinds of question for the polling workers, all as static functions with no shared
 * state. Work tests combine running experiment runs with each runtime's last snapshot, the delay
 * rule switches between failure back-off and visibility-based intervals, and raw error text
 * becomes Korean text through a fixed pattern table with a first-line fallback.
 */
#include "monitoring/MonitoringActivityPolicy.h"

#include "core/Text.h"

#include <algorithm>
#include <array>
#include <utility>

namespace halvorin {

// A runtime with no snapshot yet counts as idle. A single GPU process is enough, whatever the
// utilisation.
bool MonitoringActivityPolicy::snapshotHasWork(const ServerRuntime& runtime) {
    if (!runtime.snapshot) {
        return false;
    }
    if (!runtime.snapshot->processes().empty()) {
        return true;
    }
    return std::ranges::any_of(runtime.snapshot->gpus(), [](const GPUDevice& gpu) {
        return gpu.utilization >= MonitoringActivityPolicy::kActiveUtilizationPercent;
    });
}

namespace {

// Patterns are lowercase because they are compared with the lowercased error text. They are tried
// in this order and the first match wins.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kKnownFailures{{
    {"could not resolve hostname", "호스트를 찾을 수 없습니다. SSH 별칭을 확인하세요."},
    {"permission denied", "SSH 인증에 실패했습니다. 키 또는 SSH config를 확인하세요."},
    {"connection refused", "SSH 연결이 거부되었습니다."},
    {"timed out", "연결 시간이 초과되었습니다."},
    {"nvidia-smi: command not found", "서버에서 nvidia-smi를 찾지 못했습니다."},
}};

} // namespace

bool MonitoringActivityPolicy::hasActiveWork(const UUID& serverID, const RuntimeMap& runtimes,
                                             const std::vector<ExperimentRunSummary>& runs) {
    const bool running = std::ranges::any_of(runs, [&](const ExperimentRunSummary& run) {
        return run.serverID == serverID && run.status == ExperimentRunStatus::running;
    });
    if (running) {
        return true;
    }
    const auto found = runtimes.find(serverID);
    return found != runtimes.end() && found->second && snapshotHasWork(*found->second);
}

bool MonitoringActivityPolicy::anyRunIsRunning(const std::vector<ExperimentRunSummary>& runs) {
    return std::ranges::any_of(runs,
                               [](const ExperimentRunSummary& run) { return run.status == ExperimentRunStatus::running; });
}

bool MonitoringActivityPolicy::hasAnyActiveWork(const RuntimeMap& runtimes,
                                                const std::vector<ExperimentRunSummary>& runs) {
    const bool running = std::ranges::any_of(
        runs, [](const ExperimentRunSummary& run) { return run.status == ExperimentRunStatus::running; });
    return running || std::ranges::any_of(
                          runtimes, [](const auto& entry) { return entry.second && snapshotHasWork(*entry.second); });
}

double MonitoringActivityPolicy::clampedPollInterval(double seconds) {
    // Written as a negated comparison so that NaN, for which every comparison is false, also falls
    // to the minimum.
    if (!(seconds >= kMinimumPollInterval)) {
        return kMinimumPollInterval;
    }
    return std::min(seconds, kMaximumPollInterval);
}

double MonitoringActivityPolicy::nextDelay(std::int64_t consecutiveFailures, double pollInterval, bool dashboardVisible,
                                           bool isActive) {
    if (consecutiveFailures >= 1) {
        // 10, 20, 40, 80, then the cap from the fifth failure on; the doubling never runs far enough to overflow.
        double delay = kFirstBackOffSeconds;
        // Trace for 3 failures: 10, then 20 at n=1, 40 at n=2, and the loop ends with 40. For 5
        // failures it reaches 160, and the min below gives 120. The delay check ends the loop
        // early for huge counts.
        for (std::int64_t n = 1; n < consecutiveFailures && delay < kMaximumBackOffSeconds; ++n) {
            delay *= 2;
        }
        return std::min(delay, kMaximumBackOffSeconds);
    }
    const double interval = clampedPollInterval(pollInterval);
    if (dashboardVisible) {
        return interval;
    }
    // For example, an interval of 5 s gives 10 s with work and 30 s without, while an interval of
    // 45 s stays 45 s either way.
    return std::max(interval, isActive ? kActiveHiddenSeconds : kIdleHiddenSeconds);
}

std::string MonitoringActivityPolicy::friendlyError(std::string_view errorText) {
    const std::string lowered = asciiLowercased(errorText);
    for (const auto& [pattern, text] : kKnownFailures) {
        if (lowered.find(pattern) != std::string::npos) {
            return std::string(text);
        }
    }
    // Returns the first non-empty line, cut from the original text so its case is kept. For
    // "\n\nssh: x\ny" the empty lines at 0 and 1 are skipped, and "ssh: x" is returned.
    std::size_t start = 0;
    while (start < errorText.size()) {
        // When there is no further newline, find returns npos, and the min turns it into the end
        // of the text, so the last line is handled too.
        const std::size_t end = std::min(errorText.find('\n', start), errorText.size());
        if (end > start) {
            return std::string(errorText.substr(start, end - start));
        }
        start = end + 1;
    }
    return "알 수 없는 연결 오류";
}

} // namespace halvorin
