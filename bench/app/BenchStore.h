#pragma once

// What the face's benchmarks stand on: one store over a fake coordinator, as the application composes it, and the
// offscreen application with the tests' fixed look around the benchmarks.

#include "DashboardStore.h"
#include "GuiExecutor.h"
#include "app/AppFakes.h"
#include "app/detail/DetailSamples.h"
#include "app/detail/DetailTestEnvironment.h"
#include "platform/Clock.h"
#include "storage/TelemetryDatabase.h"
#include "support/TemporaryFolder.h"

#include <QApplication>
#include <benchmark/benchmark.h>

#include <memory>

namespace halvorin::testsupport {

struct BenchStore {
    BenchStore() {
        store = std::make_unique<DashboardStore>(
            std::make_shared<CountingSettingsDomain>(), std::make_shared<GatedTelemetrySource>(),
            std::make_shared<TelemetryDatabase>(folder.path() / "halvorin.sqlite", clock),
            [this](const MonitoringCoordinatorInputs& inputs) {
                auto made = std::make_unique<FakeMonitoringCoordinator>(inputs.executor);
                coordinator = made.get();
                return made;
            },
            std::make_shared<FakeLoginItemManager>(), executor, clock);
    }

    TemporaryFolder folder{"halvorin-face-bench"};
    ManualClock clock{detail::kNow};
    GuiExecutor executor;
    FakeMonitoringCoordinator* coordinator = nullptr;
    std::unique_ptr<DashboardStore> store;
};

// The benchmark program's main: an offscreen application in the light scheme, then every registered benchmark.
inline int runFaceBenchmarks(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    detail::prepareProcessEnvironment();
    QApplication application(argc, argv);
    detail::applyFixedLook(false);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

} // namespace halvorin::testsupport
