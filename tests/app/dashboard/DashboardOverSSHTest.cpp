// The whole dashboard on live data: the real coordinator polls the fake GPU host over real SSH into a real database,
// and the window shows it in each layout. The pictures are written beside the test executable to be looked at; live
// times and readings make them unfit for goldens.

#include "EngineSeam.h"
#include "app/QtWait.h"
#include "app/StoreFixture.h"
#include "app/detail/DetailTestEnvironment.h"
#include "core/SSHSnapshotCollector.h"
#include "support/FakeGpuHost.h"
#include "support/SSHValues.h"
#include "views/dashboard/DashboardWindow.h"
#include "views/dashboard/MicroDashboard.h"
#include "views/dashboard/MiniDashboard.h"
#include "views/dashboard/ServerSidebar.h"

#include <QDir>
#include <QImage>

namespace halvorin::testsupport::dashboard {
namespace {

using halvorin::dashboard::DashboardWindow;
using halvorin::dashboard::ServerListModel;

// The four rows are the fake host's GPU readings; their utilizations 97, 64, 12 and 0 average
// 43.25, the 43% the sidebar is expected to show below.
const std::string kRows[] = {
    "0, GPU-5a1c0e2e-0000-4000-8000-000000000001, NVIDIA A100-SXM4-80GB, 97, 71680, 81920, 83, 380.20, 400.00, 550.54",
    "1, GPU-5a1c0e2e-0000-4000-8000-000000000002, NVIDIA A100-SXM4-80GB, 64, 40960, 81920, 71, 290.00, 400.00, 550.54",
    "2, GPU-5a1c0e2e-0000-4000-8000-000000000003, NVIDIA A100-SXM4-80GB, 12, 8192, 81920, 45, 110.50, 400.00, 550.54",
    "3, GPU-5a1c0e2e-0000-4000-8000-000000000004, NVIDIA A100-SXM4-80GB, 0, 3, 81920, 34, 60.00, 400.00, 550.54",
};

class DashboardOverSSH : public StoreFixture {
protected:
    // The window is built from *store, so it is dropped before the store; the light look is
    // restored so the next test starts from it.
    void TearDown() override {
        window.reset();
        store.reset();
        detail::applyFixedLook(false);
    }

    // Kept in the fixture's folder; the collector below runs the SSH executable the fake host
    // gives for this state.
    FakeGpuState state{folder.path() / "gpu-state"};
    std::unique_ptr<DashboardWindow> window;
};

TEST_F(DashboardOverSSH, theWindowShowsLiveServersInEachLayout) {
    const auto& host = FakeGpuHost::shared();
    state.setGpuRows({kRows[0], kRows[1], kRows[2], kRows[3]});
    // One process, on the GPU whose UUID is in the first row.
    state.setComputeAppRows({"GPU-5a1c0e2e-0000-4000-8000-000000000001, 4242, python, 61440"});
    std::vector<ServerConfiguration> servers;
    // Both servers point at the same fake host alias, so both are polled for the same four GPUs
    // and the sidebar gets two rows.
    for (const char* name : {"lab-a100", "lab-a100-b"}) {
        ServerConfiguration server = serverAt(FakeGpuHost::kHostAlias);
        server.displayName = name;
        servers.push_back(server);
    }
    setStoredServers(servers);
    defaults->setBool(SettingsKey::migratedRTX4090Server, true);
    defaults->setBool(SettingsKey::migratedRTX3080TiServer, true);
    // The store polls through a real SSH collector running the fake host's executable and writes
    // into the fixture's database.
    store = std::make_unique<DashboardStore>(
        defaults, std::make_shared<SSHSnapshotCollector>(host.sshExecutableFor(state).string()), database,
        makeMonitoringCoordinator, loginItem, executor);
    store->startMonitoring();
    window = std::make_unique<DashboardWindow>(*store);
    window->show();
    // Runs the event loop for up to 60 s until every configured server has a published runtime
    // with a snapshot; a missing runtime or one without a snapshot keeps it waiting.
    ASSERT_TRUE(processEventsUntil(
        [&] {
            const auto published = store->monitoring().state();
            for (const auto& server : servers) {
                const auto found = published->runtimes.find(server.id);
                if (found == published->runtimes.end() || !found->second->snapshot) {
                    return false;
                }
            }
            return true;
        },
        std::chrono::seconds(60)));
    processEventsFor(std::chrono::milliseconds(900)); // the window's own resize settles
    // Pulls the published state into the views before the sidebar model is read.
    window->refreshNow();
    const auto& model = window->sidebar()->model();
    ASSERT_EQ(model.rowCount(), 2);
    EXPECT_EQ(model.data(model.index(0), ServerListModel::secondLineRole).toString(), "4 GPU  •  43%");

    // Each layout gets 900 ms to settle its resize and is then grabbed in the light and the dark
    // look; the events processed around refreshNow let the changed look reach the widgets before
    // the grab.
    for (const auto mode : kAllDashboardLayoutModes) {
        store->setLayoutMode(mode);
        window->refreshNow();
        processEventsFor(std::chrono::milliseconds(900));
        for (const bool dark : {false, true}) {
            detail::applyFixedLook(dark);
            QCoreApplication::processEvents();
            window->refreshNow();
            QCoreApplication::processEvents();
            // Saved in the working directory as live-<mode>-<look>.png; a failed save fails the
            // expectation and names the file.
            const QString file = QStringLiteral("live-%1-%2.png").arg(rawValue(mode), dark ? "dark" : "light");
            EXPECT_TRUE(window->grab().toImage().save(QDir::current().filePath(file))) << file.toStdString();
        }
    }
}

} // namespace
} // namespace halvorin::testsupport::dashboard
