// What a user waits for on the server detail screen: building it and painting it the first time, and redrawing it
// for a new poll, for a server of 8 GPUs with 300 history points each, 64 processes and 8 experiment runs. Runs
// offscreen; the numbers are wall time of the GUI thread.

#include "BenchStore.h"
#include "views/detail/ServerDetailView.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <benchmark/benchmark.h>

#include <memory>

namespace halvorin {
namespace {

using namespace testsupport;
using namespace testsupport::detail;

constexpr int kGPUs = 8;
constexpr int kPoints = 300;
constexpr int kProcesses = 64;
constexpr int kRuns = 8;

// The bench store with one server's state published.
struct Composition : BenchStore {
    Composition() {
        for (int i = 0; i < kRuns; ++i) {
            runs.push_back(sampleRun(i, kAllExperimentRunStatuses[std::size_t(i) % kAllExperimentRunStatuses.size()]));
        }
        publish(0);
    }

    // A poll's worth of change: every GPU's utilisation moves and its history gains a point.
    void publish(int poll) {
        HostSnapshot base = sampleSnapshot(kGPUs, kProcesses);
        std::vector<GPUDevice> gpus = base.gpus();
        for (auto& gpu : gpus) {
            gpu.utilization = sampleUtilization(int(gpu.index), poll);
        }
        const HostSnapshot snapshot(base.serverID(), base.hostname(), base.capturedAt().adding(poll), 87, gpus,
                                    base.processes());
        MonitoringState state;
        state.runtimes[server.id] = sampleRuntime(snapshot, kPoints, 300);
        state.experimentRuns = runs;
        coordinator->publish(std::move(state));
    }

    ServerConfiguration server = sampleServer();
    std::vector<ExperimentRunSummary> runs;
};

// Lays out what changed (the posted layout requests) and paints the whole screen once.
void paint(QWidget& widget, QImage& canvas) {
    QCoreApplication::sendPostedEvents();
    QPainter painter(&canvas);
    widget.render(&painter);
}

void BM_DetailScreenBuildAndFirstPaint(benchmark::State& state) {
    Composition composition;
    QImage canvas(1240, 900, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        ServerDetailView view(*composition.store, composition.clock);
        view.resize(1240, 900);
        view.setServer(composition.server);
        view.show();
        paint(view, canvas);
        benchmark::DoNotOptimize(canvas.bits());
    }
}
BENCHMARK(BM_DetailScreenBuildAndFirstPaint)->Unit(benchmark::kMillisecond);

void BM_DetailScreenRefresh(benchmark::State& state) {
    Composition composition;
    ServerDetailView view(*composition.store, composition.clock);
    view.resize(1240, 900);
    view.setServer(composition.server);
    view.show();
    QImage canvas(1240, 900, QImage::Format_ARGB32_Premultiplied);
    paint(view, canvas);
    if (const QString keep = qEnvironmentVariable("HALVORIN_BENCH_PICTURE"); !keep.isEmpty()) {
        canvas.save(keep); // to look at what is measured
    }
    int poll = 1;
    for (auto _ : state) {
        state.PauseTiming();
        composition.publish(poll++);
        state.ResumeTiming();
        view.refreshNow();
        paint(view, canvas);
        benchmark::DoNotOptimize(canvas.bits());
    }
}
BENCHMARK(BM_DetailScreenRefresh)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace halvorin

int main(int argc, char** argv) {
    return halvorin::testsupport::runFaceBenchmarks(argc, argv);
}
