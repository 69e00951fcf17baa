#pragma once

#include "DetailSamples.h"
#include "app/QtWait.h"
#include "app/StoreFixture.h"
#include "views/detail/ServerDetailView.h"

#include <QSignalSpy>

#include <memory>

namespace halvorin::testsupport::detail {

// A detail screen over a store with a fake coordinator; tests publish runtimes and runs through it.
class DetailViewFixture : public StoreFixture {
protected:
    void SetUp() override {
        makeStore();
        view = std::make_unique<ServerDetailView>(*store, clock);
        view->setServer(server);
    }
    void TearDown() override { view.reset(); }

    // Publishes the runtime (none: the server has no runtime) and the runs, and waits until the screen has redrawn.
    void publish(std::shared_ptr<ServerRuntime> runtime, std::vector<ExperimentRunSummary> runs = {}) {
        MonitoringState state;
        if (runtime) {
            state.runtimes[server.id] = runtime;
        }
        state.experimentRuns = std::move(runs);
        QSignalSpy relayed(store.get(), &DashboardStore::changed);
        coordinator->publish(std::move(state));
        // The store relays the change through the event loop; the screen would redraw at the turn after, which
        // the test does at once.
        ASSERT_TRUE(processEventsUntil([&relayed] { return relayed.count() > 0; }));
        view->refreshNow();
    }

    template <typename T> T* find(const QString& name) const { return view->findChild<T*>(name); }

    ServerConfiguration server = sampleServer();
    std::unique_ptr<ServerDetailView> view;
};

} // namespace halvorin::testsupport::detail
