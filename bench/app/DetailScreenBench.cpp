// What a user waits for on the server detail screen: building it and painting it the first time, and redrawing it
// for a new poll, for a server of 8 GPUs with 300 history points each, 64 processes and 8 experiment runs. Runs
// offscreen; the numbers are wall time of the GUI thread.

#include "DashboardStore.h"
#include "GuiExecutor.h"
#include "app/AppFakes.h"
#include "app/detail/DetailSamples.h"
#include "app/detail/DetailTestEnvironment.h"
#include "platform/Clock.h"
#include "storage/TelemetryDatabase.h"
#include "support/TemporaryFolder.h"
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

// One store over a fake coordinator, as the application composes it, with the server's state published.
struct Composition {
    Composition() {
        store = std::make_unique<DashboardStore>(
            std::make_shared<CountingSettingsDomain>(), std::make_shared<GatedTelemetrySource>(),
            std::make_shared<TelemetryDatabase>(folder.path() / "halvorin.sqlite", clock),
            [this](const MonitoringCoordinatorInputs& inputs) {
                auto made = std::make_unique<FakeMonitoringCoordinator>(inputs.executor);
                coordinator = made.get();
                return made;
            },
            std::make_shared<FakeLoginItemManager>(), executor, clock);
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

    TemporaryFolder folder{"halvorin-detail-bench"};
    ManualClock clock{kNow};
    GuiExecutor executor;
    FakeMonitoringCoordinator* coordinator = nullptr;
    std::unique_ptr<DashboardStore> store;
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
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    halvorin::testsupport::detail::prepareProcessEnvironment();
    QApplication application(argc, argv);
    halvorin::testsupport::detail::applyFixedLook(false);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
