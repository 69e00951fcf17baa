#pragma once

#include "app/QtWait.h"
#include "app/StoreFixture.h"
#include "app/detail/DetailSamples.h"
#include "views/dashboard/DashboardWindow.h"

#include <QSignalSpy>

#include <memory>
#include <vector>

namespace halvorin::testsupport::dashboard {

using halvorin::dashboard::DashboardWindow;

// A dashboard window over a store with a fake coordinator and short sizing delays; tests set servers and publish
// runtimes through it.
class DashboardFixture : public StoreFixture {
protected:
    static constexpr std::chrono::milliseconds kSettle{80};
    static constexpr std::chrono::milliseconds kSave{40};

    void SetUp() override { makeStore(); }
    void TearDown() override { window.reset(); }

    DashboardWindow& makeWindow() {
        window = std::make_unique<DashboardWindow>(
            *store, clock, halvorin::dashboard::DashboardWindowOptions{{kSettle, saveDebounce, answerWait}});
        return *window;
    }

    // Servers named "GPU 1" …, with ids fixedUUID(1) …
    std::vector<ServerConfiguration> makeServers(int count) {
        std::vector<ServerConfiguration> servers;
        for (int i = 1; i <= count; ++i) {
            auto made = server(("GPU " + std::to_string(i)).c_str(), ("host-" + std::to_string(i)).c_str());
            made.id = detail::fixedUUID(i);
            servers.push_back(made);
        }
        store->setServers(servers);
        return servers;
    }

    void publish(MonitoringState state) {
        QSignalSpy relayed(store.get(), &DashboardStore::changed);
        coordinator->publish(std::move(state));
        ASSERT_TRUE(processEventsUntil([&relayed] { return relayed.count() > 0; }));
        window->refreshNow();
    }

    // Has the window read the frame set apart on its answers (frameMargins) now, so that a fit it starts has begun
    // before the test waits for it to settle.
    void answerAgain() {
        window->controller().answers().askAgain();
        QCoreApplication::processEvents(); // the queued reading
    }

    // Waits until the window's own resize has settled, the window has acted on the answers it has had, and its frame
    // has been saved; answers still on their way from the X server are given the save delay a few times over to come.
    void settle() {
        const auto settled = [this] {
            return !window->controller().isSettling();
        };
        ASSERT_TRUE(processEventsUntil(settled));
        processEventsFor(saveDebounce * 3);
        ASSERT_TRUE(processEventsUntil(settled));
    }

    // How long the window waits for the window manager to carry out a geometry it asked for.
    std::chrono::milliseconds answerWait = kSettle * 8;
    // How long the window waits before it remembers the last frame of a burst of resizes and moves.
    std::chrono::milliseconds saveDebounce = kSave;
    std::unique_ptr<DashboardWindow> window;
};

} // namespace halvorin::testsupport::dashboard
