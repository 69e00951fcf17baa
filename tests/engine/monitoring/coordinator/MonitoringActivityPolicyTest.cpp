/*
 * Table-driven tests of MonitoringActivityPolicy's static functions: the delay before the next
 * poll, the message shown for a connection error, and whether a server has active work. Each row
 * runs as one gtest case named from its name field by CaseName. The delay rows fix these rules:
 * after failures the delay starts at 10 s, doubles, caps at 120 s and ignores the interval.
 * Otherwise the interval, clamped to 1–60 s, is used as is when the dashboard is visible. When it
 * is hidden, the interval is raised to at least 30 s for an idle server or 10 s for an active one.
 */
#include "monitoring/MonitoringActivityPolicy.h"

#include "CoordinatorTestSupport.h"
#include "support/CaseName.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace halvorin {
namespace {

using testsupport::makeSnapshot;

// One row: consecutive failures, configured interval in seconds, dashboard visibility, whether the
// server has active work, and the delay the policy must return.
struct DelayCase {
    const char* name;
    std::int64_t failures;
    double interval;
    bool visible;
    bool active;
    double expected;
};

class NextDelay : public ::testing::TestWithParam<DelayCase> {};

TEST_P(NextDelay, followsBackOffThenDashboardThenActivity) {
    const DelayCase& row = GetParam();
    // The doubles are compared exactly, so the policy must return these values with no rounding
    // error.
    EXPECT_EQ(MonitoringActivityPolicy::nextDelay(row.failures, row.interval, row.visible, row.active), row.expected);
}

// The largest failure count. Doubling 10 s that many times would overflow any integer, so the
// result must still be the 120 s cap.
constexpr std::int64_t kMostFailures = std::numeric_limits<std::int64_t>::max();

// Worked values: the third failure gives 10·2² = 40, and the fifth gives 160, cut to 120. With no
// failures, 0.5 rises to 1, 90 and infinity fall to 60, and negative or NaN intervals become 1. A
// hidden idle server takes max(30, interval), so 45 beats 30.
INSTANTIATE_TEST_SUITE_P(Delays, NextDelay,
                         ::testing::Values(DelayCase{"firstFailureWaitsTenSeconds", 1, 3, true, false, 10},
                                           DelayCase{"secondFailureDoubles", 2, 3, true, false, 20},
                                           DelayCase{"thirdFailure", 3, 3, false, true, 40},
                                           DelayCase{"fourthFailure", 4, 3, false, false, 80},
                                           DelayCase{"fifthFailureReachesTheCap", 5, 3, true, false, 120},
                                           DelayCase{"sixthFailureStaysAtTheCap", 6, 3, true, false, 120},
                                           DelayCase{"seventiethFailureDoesNotOverflow", 70, 3, true, false, 120},
                                           DelayCase{"mostFailuresDoNotOverflow", kMostFailures, 3, true, false, 120},
                                           DelayCase{"backOffIgnoresALongInterval", 1, 60, true, false, 10},
                                           DelayCase{"visibleDashboardUsesTheInterval", 0, 3, true, false, 3},
                                           DelayCase{"visibleDashboardOutranksActivity", 0, 3, true, true, 3},
                                           DelayCase{"hiddenIdleServerWaitsHalfAMinute", 0, 3, false, false, 30},
                                           DelayCase{"hiddenActiveServerWaitsTenSeconds", 0, 3, false, true, 10},
                                           DelayCase{"hiddenIdleLongerIntervalWins", 0, 45, false, false, 45},
                                           DelayCase{"hiddenActiveLongerIntervalWins", 0, 15, false, true, 15},
                                           DelayCase{"intervalBelowOneBecomesOne", 0, 0.5, true, false, 1},
                                           DelayCase{"intervalAboveSixtyBecomesSixty", 0, 90, true, false, 60},
                                           DelayCase{"negativeIntervalBecomesOne", 0, -5, true, false, 1},
                                           DelayCase{"notANumberIntervalBecomesOne", 0, std::nan(""), true, false, 1},
                                           DelayCase{"infiniteIntervalBecomesSixty", 0,
                                                     std::numeric_limits<double>::infinity(), true, false, 60}),
                         testsupport::CaseName{});

// The raw error text and the message the policy must show for it.
struct ErrorCase {
    const char* name;
    std::string text;
    std::string expected;
};

class FriendlyError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(FriendlyError, translatesKnownFailuresAndKeepsTheFirstLineOfOthers) {
    EXPECT_EQ(MonitoringActivityPolicy::friendlyError(GetParam().text), GetParam().expected);
}

// Matching ignores case, as the mixed-case resolve and timed-out rows show. When several patterns
// match, table order decides, so refused beats timed out. Text matching no pattern shows its first
// non-empty line, leading spaces kept. The collector's own timeout text is not matched and is
// shown unchanged. Empty or line-feed-only text gets the fixed unknown-error message.
INSTANTIATE_TEST_SUITE_P(
    Texts, FriendlyError,
    ::testing::Values(
        ErrorCase{"unresolvableHostInAnyCase", "ssh: Could Not Resolve Hostname gpu-box: Name or service not known",
                  "호스트를 찾을 수 없습니다. SSH 별칭을 확인하세요."},
        ErrorCase{"permissionDenied", "ml@gpu: Permission denied (publickey).",
                  "SSH 인증에 실패했습니다. 키 또는 SSH config를 확인하세요."},
        ErrorCase{"connectionRefused", "ssh: connect to host 127.0.0.1 port 2222: Connection refused",
                  "SSH 연결이 거부되었습니다."},
        ErrorCase{"timedOutInAnyCase", "ssh: connect to host gpu port 22: Operation TIMED OUT",
                  "연결 시간이 초과되었습니다."},
        ErrorCase{"missingTool", "bash: nvidia-smi: command not found", "서버에서 nvidia-smi를 찾지 못했습니다."},
        ErrorCase{"firstPatternInTheTableWins", "connection refused; timed out", "SSH 연결이 거부되었습니다."},
        ErrorCase{"unknownTextKeepsItsFirstLineUntrimmed", "\n\n   broken pipe\nsecond", "   broken pipe"},
        ErrorCase{"collectorsOwnTimeoutTextIsShownAsIs", "SSH 명령이 30초 안에 끝나지 않아 중단했습니다.",
                  "SSH 명령이 30초 안에 끝나지 않아 중단했습니다."},
        ErrorCase{"emptyTextIsUnknown", "", "알 수 없는 연결 오류"},
        ErrorCase{"onlyLineFeedsAreUnknown", "\n\n", "알 수 없는 연결 오류"}),
    testsupport::CaseName{});

// Utilization percent passed to makeSnapshot, whether the snapshot carries a process, the optional
// status of a run on this server, and the expected activity.
struct ActivityCase {
    const char* name;
    double utilization;
    bool withProcess;
    std::optional<ExperimentRunStatus> runOfThisServer;
    bool expected;
};

class ServerActivity : public ::testing::TestWithParam<ActivityCase> {};

// The runtime is marked offline, so the expected answer rests only on the snapshot and the runs,
// not on the connection. With one server in the map, the per-server and any-server answers must
// agree. A random id absent from the map, with no runs, is never active.
TEST_P(ServerActivity, countsRunningRunsProcessesAndBusyGPUs) {
    const ActivityCase& row = GetParam();
    const UUID id = UUID::random();
    auto runtime = std::make_shared<ServerRuntime>();
    runtime->snapshot = makeSnapshot(id, Date{0}, row.utilization, 40, row.withProcess);
    runtime->phase = ConnectionPhase::offline;
    std::vector<ExperimentRunSummary> runs;
    if (row.runOfThisServer) {
        ExperimentRunSummary run;
        run.runID = "run-1";
        run.serverID = id;
        run.status = *row.runOfThisServer;
        runs.push_back(run);
    }
    const RuntimeMap runtimes{{id, runtime}};

    EXPECT_EQ(MonitoringActivityPolicy::hasActiveWork(id, runtimes, runs), row.expected);
    EXPECT_EQ(MonitoringActivityPolicy::hasAnyActiveWork(runtimes, runs), row.expected);
    EXPECT_FALSE(MonitoringActivityPolicy::hasActiveWork(UUID::random(), runtimes, {}));
}

// 5.0 percent is the inclusive threshold; 4.9 is idle. A process counts even at zero utilization.
// A running run counts; a succeeded one does not.
INSTANTIATE_TEST_SUITE_P(
    Servers, ServerActivity,
    ::testing::Values(ActivityCase{"justBelowFivePercentIsIdle", 4.9, false, std::nullopt, false},
                      ActivityCase{"fivePercentIsActive", 5.0, false, std::nullopt, true},
                      ActivityCase{"aProcessIsActiveEvenAtZeroPercent", 0, true, std::nullopt, true},
                      ActivityCase{"aRunningRunIsActive", 0, false, ExperimentRunStatus::running, true},
                      ActivityCase{"aFinishedRunIsNot", 0, false, ExperimentRunStatus::succeeded, false}),
    testsupport::CaseName{});

} // namespace
} // namespace halvorin
