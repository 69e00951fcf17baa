// What a change of the published state costs the whole dashboard window with 20 servers of 8 GPUs each, in each
// layout: the store relays the change, the window refreshes and repaints. Runs offscreen; the figure that matters
// is the CPU time of the GUI thread per change, against the one change a second that polling brings.

#include "BenchStore.h"
#include "views/dashboard/DashboardWindow.h"

#include <QApplication>
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace halvorin {
namespace {

using namespace testsupport;
using namespace testsupport::detail;

constexpr int kServers = 20;
constexpr int kGPUs = 8;

struct Composition : BenchStore {
    Composition() {
        std::vector<ServerConfiguration> servers;
        for (int i = 1; i <= kServers; ++i) {
            ServerConfiguration server = sampleServer();
            server.id = fixedUUID(i);
            server.displayName = "GPU " + std::to_string(i);
            servers.push_back(server);
        }
        store->setServers(servers);
    }

    // One poll's worth of change on every server.
    void publish(int poll) {
        MonitoringState state;
        for (const ServerConfiguration& server : store->servers()) {
            state.runtimes[server.id] = sampleRuntime(sampleSnapshot(kGPUs, 8 + poll % 3, server.id), 60, 300);
        }
        coordinator->publish(std::move(state));
    }
};

void BM_DashboardRefresh(benchmark::State& state) {
    Composition composition;
    const auto mode = static_cast<DashboardLayoutMode>(state.range(0));
    composition.store->setLayoutMode(mode);
    dashboard::DashboardWindow window(*composition.store, composition.clock);
    window.show();
    composition.publish(0);
    QCoreApplication::processEvents();
    int poll = 1;
    for (auto _ : state) {
        state.PauseTiming();
        composition.publish(poll++);
        state.ResumeTiming();
        QCoreApplication::processEvents(); // the store relays, the window refreshes
        QCoreApplication::processEvents();
        window.repaint();
    }
    state.SetLabel(rawValue(mode));
}
BENCHMARK(BM_DashboardRefresh)
    ->Arg(static_cast<int>(DashboardLayoutMode::detailed))
    ->Arg(static_cast<int>(DashboardLayoutMode::mini))
    ->Arg(static_cast<int>(DashboardLayoutMode::micro))
    ->Unit(benchmark::kMillisecond);

} // namespace
} // namespace halvorin

int main(int argc, char** argv) {
    return halvorin::testsupport::runFaceBenchmarks(argc, argv);
}
