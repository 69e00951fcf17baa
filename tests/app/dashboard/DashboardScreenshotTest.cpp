// Pictures of the dashboard window in its three layouts with three servers, light and dark, compared with the
// goldens in tests/fixtures/screens. HALVORIN_UPDATE_GOLDENS=1 writes the pictures as new goldens instead; every
// golden is looked at before it is committed. A failing comparison leaves the picture beside the test executable.

#include "DashboardFixture.h"
#include "app/GoldenImage.h"
#include "app/detail/DetailTestEnvironment.h"

#include <QDir>
#include <QImage>

#include <algorithm>
#include <cstdlib>

namespace halvorin::testsupport::dashboard {
namespace {

// A channel may differ by this much (anti-aliasing), and this share of the pixels by more.
constexpr int kChannelTolerance = 24;
constexpr double kPixelShareTolerance = 0.002;

const QString kGoldenFolder = QStringLiteral(HALVORIN_FIXTURES_DIR "/screens");

class DashboardScreens : public DashboardFixture {
protected:
    void TearDown() override {
        detail::applyFixedLook(false);
        DashboardFixture::TearDown();
    }

    // An 8-GPU A100 node and a 4-GPU H100 node online, a 2-GPU workstation offline with its last snapshot, a server
    // not reached yet, and a disabled one.
    void setUpFleet(DashboardLayoutMode mode) {
        auto servers = makeServers(5);
        const char* names[] = {"연구실 A100", "H100 클러스터", "RTX 워크스테이션", "추론 서버", "예비 노드"};
        for (std::size_t i = 0; i < servers.size(); ++i) {
            servers[i].displayName = names[i];
        }
        servers[4].isEnabled = false;
        store->setServers(servers);
        store->setSelectedServerID(servers[0].id);
        store->setLayoutMode(mode);
        makeWindow().show();
        MonitoringState state;
        const int gpus[] = {8, 4, 2};
        const int processes[] = {12, 6, 2};
        for (std::size_t i = 0; i < 3; ++i) {
            auto runtime =
                detail::sampleRuntime(detail::sampleSnapshot(gpus[i], processes[i], servers[i].id), 120, 300);
            if (i == 2) {
                runtime->phase = ConnectionPhase::offline;
                runtime->errorMessage = "SSH 연결이 시간 안에 끝나지 않았어요.";
            }
            state.runtimes[servers[i].id] = runtime;
        }
        auto waiting = std::make_shared<ServerRuntime>();
        waiting->phase = ConnectionPhase::connecting;
        state.runtimes[servers[3].id] = waiting;
        publish(state);
        settle();
    }

    void expectLooksLike(const QString& name) {
        for (const bool dark : {false, true}) {
            detail::applyFixedLook(dark);
            QCoreApplication::processEvents();
            window->refreshNow();
            QCoreApplication::processEvents();
            const QImage shot = window->grab().toImage();
            const QString file = QStringLiteral("%1-%2.png").arg(name, dark ? "dark" : "light");
            expectMatchesGolden(shot, kGoldenFolder, file, kPixelShareTolerance, kChannelTolerance);
        }
        detail::applyFixedLook(false);
        window->refreshNow();
    }
};

TEST_F(DashboardScreens, detailedLayout) {
    setUpFleet(DashboardLayoutMode::detailed);
    expectLooksLike("dashboard-detailed");
}

TEST_F(DashboardScreens, miniLayout) {
    setUpFleet(DashboardLayoutMode::mini);
    expectLooksLike("dashboard-mini");
}

TEST_F(DashboardScreens, microLayout) {
    setUpFleet(DashboardLayoutMode::micro);
    expectLooksLike("dashboard-micro");
}

} // namespace
} // namespace halvorin::testsupport::dashboard
