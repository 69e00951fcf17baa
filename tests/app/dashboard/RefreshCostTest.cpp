// What a store change costs the whole window with 20 servers of 8 GPUs each, in each layout: the figure is printed
// (and recorded as a test property); the bound only catches a refresh that rebuilds everything on every change.

#include "DashboardFixture.h"

#include <QElapsedTimer>

#include <ctime>
#include <iostream>

namespace halvorin::testsupport::dashboard {
namespace {

double threadCPUMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

class RefreshCost : public DashboardFixture {};

TEST_F(RefreshCost, aChangeEverySecondWithTwentyServersOfEightGPUsCostsAFewMilliseconds) {
    const auto servers = makeServers(20);
    makeWindow().show();
    settle();
    for (const auto mode : kAllDashboardLayoutModes) {
        store->setLayoutMode(mode);
        window->refreshNow();
        settle();
        constexpr int kRounds = 20;
        double cpu = 0;
        for (int round = 0; round < kRounds; ++round) {
            MonitoringState state;
            for (const auto& server : servers) {
                auto runtime = detail::sampleRuntime(detail::sampleSnapshot(8, 8 + round % 3, server.id), 60, 300);
                state.runtimes[server.id] = runtime;
            }
            coordinator->publish(std::move(state));
            const double start = threadCPUMilliseconds();
            QCoreApplication::processEvents(); // the store relays, the window refreshes and repaints
            QCoreApplication::processEvents();
            window->repaint();
            cpu += threadCPUMilliseconds() - start;
        }
        const double perChange = cpu / kRounds;
        std::cout << "refresh of the " << rawValue(mode) << " layout: " << perChange << " ms of CPU per change\n";
        RecordProperty(std::string("cpu_ms_per_change_") + rawValue(mode), std::to_string(perChange));
        EXPECT_LT(perChange, 250.0) << rawValue(mode); // a quarter of a core at one change a second
    }
}

} // namespace
} // namespace halvorin::testsupport::dashboard
