/*
 * Checks CoordinatorActiveWork after one of two servers stops showing work. A scripted source
 * answers polls for the busy server with high or zero utilisation, or throws an SSH error,
 * according to an atomic the test switches after the first round. Each case applies a change
 * through the coordinator, waits until the published state shows it, and then compares
 * `hasActiveWork` with what the case expects.
 */
#include "CoordinatorTestSupport.h"

#include "support/CaseName.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>

namespace halvorin {
namespace {

using testsupport::CoordinatorHarness;
using testsupport::makeServer;
using testsupport::makeSnapshot;

enum class NextAnswers { busy, idle, failing };

// What happens to the one busy server of two after both were polled once, and when the change has shown.
struct ActiveWorkCase {
    const char* name;
    // How the busy server answers from then on.
    NextAnswers answers;
    // Applies the change through the coordinator; `shown` tells when the resulting state has been
    // published.
    std::function<void(CoordinatorHarness&, const ServerConfiguration& busy, const ServerConfiguration& quiet)> act;
    std::function<bool(const MonitoringState&, const UUID& busy)> shown;
    bool stillActive;
};

// Returns null when the state holds no runtime for `id`, so callers can test for it before using
// it.
std::shared_ptr<const ServerRuntime> runtimeIn(const MonitoringState& state, const UUID& id) {
    const auto found = state.runtimes.find(id);
    return found == state.runtimes.end() ? nullptr : found->second;
}

class CoordinatorActiveWork : public ::testing::TestWithParam<ActiveWorkCase> {};

TEST_P(CoordinatorActiveWork, followsTheBusyServersRuntime) {
    const ActiveWorkCase& row = GetParam();
    const ServerConfiguration busy = makeServer("gpu-busy");
    const ServerConfiguration quiet = makeServer("gpu-quiet");
    // Read from the source's script on the coordinator's workers, so it is atomic.
    std::atomic<NextAnswers> answers = NextAnswers::busy;
    CoordinatorHarness harness; // ends before what its source's script uses
    harness.source->script(busy.id, [&](const ServerConfiguration&, std::stop_token) {
        if (answers.load() == NextAnswers::failing) {
            throw std::runtime_error("ssh: connect to host gpu-busy port 22: Connection refused");
        }
        // A busy answer reports 90 for utilisation and an idle one reports 0, which is what the
        // `busyServerAnswersIdle` check reads back.
        return makeSnapshot(busy.id, Date{harness.clock.wallSeconds()}, answers.load() == NextAnswers::busy ? 90 : 0, 60);
    });
    harness.coordinator->start({busy, quiet}, 3, false);
    // Both servers have a snapshot and no refresh is still running, so the first round is complete
    // before the answers change.
    ASSERT_TRUE(harness.waitFor([&](const MonitoringState& state) {
        const auto a = runtimeIn(state, busy.id);
        const auto b = runtimeIn(state, quiet.id);
        return a && a->snapshot && b && b->snapshot && state.refreshingServerIDs.empty();
    }));
    ASSERT_TRUE(harness.coordinator->hasActiveWork());

    // Switched only after the first round, so that round always saw the busy answer.
    answers = row.answers;
    row.act(harness, busy, quiet);
    ASSERT_TRUE(harness.waitFor([&](const MonitoringState& state) { return row.shown(state, busy.id); }));
    EXPECT_EQ(harness.coordinator->hasActiveWork(), row.stillActive);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, CoordinatorActiveWork,
    ::testing::Values(
        ActiveWorkCase{"busyServerRemoved", NextAnswers::busy,
                       [](CoordinatorHarness& h, const ServerConfiguration&, const ServerConfiguration& quiet) {
                           // Dropping the busy server removes its runtime, and its work with it.
                           h.coordinator->updateServers({quiet});
                       },
                       [](const MonitoringState& state, const UUID& busy) { return !state.runtimes.contains(busy); },
                       false},
        ActiveWorkCase{"busyServerAnswersIdle", NextAnswers::idle,
                       [](CoordinatorHarness& h, const ServerConfiguration&, const ServerConfiguration&) {
                           h.coordinator->refreshAll();
                       },
                       [](const MonitoringState& state, const UUID& busy) {
                           const auto runtime = runtimeIn(state, busy);
                           return runtime && runtime->snapshot && runtime->snapshot->gpus().front().utilization == 0;
                       },
                       false},
        // A failed poll keeps the last snapshot, and with it the work it shows.
        ActiveWorkCase{"busyServerFails", NextAnswers::failing,
                       [](CoordinatorHarness& h, const ServerConfiguration&, const ServerConfiguration&) {
                           h.coordinator->refreshAll();
                       },
                       [](const MonitoringState& state, const UUID& busy) {
                           const auto runtime = runtimeIn(state, busy);
                           // The failed poll sets the phase to offline, while the snapshot with 90
                           // utilisation stays, so work still counts as active.
                           return runtime && runtime->phase == ConnectionPhase::offline;
                       },
                       true},
        // The workers start again after the deletion; their polls fail, so the server gets no snapshot back.
        ActiveWorkCase{"allDataDeleted", NextAnswers::failing,
                       [](CoordinatorHarness& h, const ServerConfiguration&, const ServerConfiguration&) {
                           h.coordinator->deleteAllStoredData();
                       },
                       [](const MonitoringState& state, const UUID& busy) {
                           const auto runtime = runtimeIn(state, busy);
                           // No snapshot is left after the deletion, and the failing polls give
                           // none back, so no work remains.
                           return runtime && !runtime->snapshot;
                       },
                       false}),
    testsupport::CaseName{});

} // namespace
} // namespace halvorin
