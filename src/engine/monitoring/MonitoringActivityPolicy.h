#pragma once

#include "core/ExperimentRunSummary.h"
#include "core/ServerRuntime.h"
#include "core/UUID.h"
#include "monitoring/SharedMap.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace halvorin {

// Each server's runtime, shared between successive published states.
using RuntimeMap = SharedMap<UUID, std::shared_ptr<const ServerRuntime>>;

// The pure rules behind the polling workers: what counts as work in progress, how long a worker waits, and the
// text shown for a failed poll.
struct MonitoringActivityPolicy {
    static constexpr double kMinimumPollInterval = 1;
    static constexpr double kMaximumPollInterval = 60;
    static constexpr double kFirstBackOffSeconds = 10;
    static constexpr double kMaximumBackOffSeconds = 120;
    static constexpr double kActiveHiddenSeconds = 10;
    static constexpr double kIdleHiddenSeconds = 30;
    static constexpr double kActiveUtilizationPercent = 5;

    // One server has work: a running run of that server, or in its last snapshot a GPU process or a GPU at 5 % or
    // more. Phase, memory and whether the server is enabled do not count.
    static bool hasActiveWork(const UUID& serverID, const RuntimeMap& runtimes,
                              const std::vector<ExperimentRunSummary>& runs);
    // Any server has work: any running run, or any runtime's snapshot as above.
    static bool hasAnyActiveWork(const RuntimeMap& runtimes, const std::vector<ExperimentRunSummary>& runs);
    // The two halves of the rule above: a runtime's snapshot shows work, and any run is running.
    static bool snapshotHasWork(const ServerRuntime& runtime);
    static bool anyRunIsRunning(const std::vector<ExperimentRunSummary>& runs);

    // The interval limited to 1 to 60 seconds; a value that is not a number counts as 1.
    static double clampedPollInterval(double seconds);
    // Seconds before a worker's next poll: after n failures in a row 10 × 2^(n−1), at most 120, whatever the
    // interval and the dashboard; otherwise the interval while the dashboard is visible, else at least 10 seconds
    // for a server with work and at least 30 for one without.
    static double nextDelay(std::int64_t consecutiveFailures, double pollInterval, bool dashboardVisible,
                            bool isActive);

    // The Korean text for a failed poll's error text: a known SSH or tool failure by its fixed message (matched in
    // any letter case), else the first non-empty line exactly as written, else "알 수 없는 연결 오류".
    static std::string friendlyError(std::string_view errorText);
};

} // namespace halvorin
