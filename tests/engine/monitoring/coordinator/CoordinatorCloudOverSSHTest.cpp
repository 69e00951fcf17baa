/*
 * Runs one end-to-end test that pairs the hub through the fake cloud's backend and then polls a
 * fake GPU host over a real SSH collector. It checks that the snapshot reaches the user's
 * Firestore documents through the sync engine and the Firebase REST transport. The harness is
 * built with two replacements: a source factory that makes the SSH collector, and the real
 * transport in place of the fake one. Pairing must succeed before the document checks run, because
 * the sync loop writes nothing for an unpaired hub.
 */
#include "CoordinatorTestSupport.h"

#include "core/SSHSnapshotCollector.h"
#include "engine/sync/FirebaseFakeCloud.h"
#include "support/FakeGpuHost.h"
#include "support/SSHValues.h"
#include "support/WaitUntil.h"
#include "sync/FirebaseRESTSyncTransport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>

namespace halvorin {
namespace {

using testsupport::CoordinatorHarness;
using testsupport::FakeCloud;
using testsupport::FakeCloudTenant;
using testsupport::FakeGpuHost;
using testsupport::FakeGpuState;
using testsupport::TemporaryFolder;
using testsupport::waitUntil;

const std::string kGPU = "GPU-7a0c2f4e-1b3d-4e5f-8a9b-0c1d2e3f4a5b";

// The hub is paired with the phone through the backend and the authentication emulator, then one poll of a real
// server over SSH reaches the user's Firestore documents through the sync engine and the Firebase transport.
TEST(CoordinatorCloudOverSSH, aPairedHubWritesThePolledServerIntoTheUsersDocuments) {
    ::setenv(FakeCloud::kFolderVariable, HALVORIN_FAKE_CLOUD_FIXTURE_DIR, 0);
    // The fake cloud reads its fixture folder from the variable set just above; with overwrite 0,
    // a value already in the environment wins. The tenant's pairing code is stored without dashes
    // in upper case, while the test pairs with a lower-case, dashed form of it and still expects
    // success.
    const FakeCloudTenant cloud;
    cloud.addPairingCode("ABCD1234EFGH", cloud.userID(), "backend-collector");
    // The transport talks to the fake cloud's own client and endpoints, so every request stays on
    // the emulators; each of its two timeouts is 60 seconds.
    auto transport = std::make_shared<FirebaseRESTSyncTransport>(
        FirebaseHubConfiguration{"demo-halvorin", "test-key", cloud.backendURL()},
        std::make_shared<testsupport::InMemoryCredentialStore>(), FakeCloud::shared().client(), cloud.endpoints(),
        FirebaseTimeouts{std::chrono::seconds(60), std::chrono::seconds(60)});

    const FakeGpuHost& host = FakeGpuHost::shared();
    TemporaryFolder folder;
    FakeGpuState state(folder.path() / "gpu-state");
    state.setGpuRows({"0, " + kGPU + ", NVIDIA H100 80GB HBM3, 35, 20480, 81920, 51, 300.00, 700.00, 550.54.15"});
    state.setComputeAppRows({});
    CoordinatorHarness::Setup setup;
    // The factory captures the executable path and run options by value, so it stays valid
    // whenever the harness calls it with its clock.
    setup.makeSource = [executable = host.sshExecutableFor(state).string(),
                        options = testsupport::runOptionsIn(folder)](const Clock& clock) {
        return std::make_shared<SSHSnapshotCollector>(executable, options, clock);
    };
    setup.syncTransport = transport;
    CoordinatorHarness harness(std::move(setup));
    ServerConfiguration server = testsupport::serverAt(FakeGpuHost::kHostAlias, host.port());
    server.displayName = "lab-h100";

    harness.coordinator->start({server}, 3, false);
    std::promise<bool> paired;
    // Pairing answers through the callback; the promise turns it into a blocking wait, and
    // set_value would throw if the callback ran twice.
    harness.coordinator->pairMobile("abcd-1234-efgh", [&](bool result) { paired.set_value(result); });
    // On failure, the message shows the coordinator's cloud diagnostic, if one was set.
    ASSERT_TRUE(paired.get_future().get()) << harness.state()->cloudDiagnosticMessage.value_or("");
    EXPECT_EQ(harness.state()->cloudDiagnosticMessage, "iPhone·Android 계정과 연결되었습니다.");

    const std::vector<std::string> profile{"users", cloud.userID(), "servers", server.id.uuidString()};
    // The server's document lives at users/<user>/servers/<server UUID>; the first wait only
    // proves that it exists.
    ASSERT_TRUE(waitUntil([&] { return cloud.document(profile).has_value(); }, std::chrono::seconds(60)))
        << harness.state()->cloudSyncState.message();
    // The document can exist before the snapshot's fields are merged into it, so a second wait
    // looks for capturedAt and gpuCount.
    EXPECT_TRUE(waitUntil(
        [&] {
            const auto document = cloud.document(profile);
            return document && document->contains("capturedAt") && document->contains("gpuCount");
        },
        std::chrono::seconds(60)))
        << "the latest snapshot joins the server's document";
    EXPECT_TRUE(harness.waitFor([](const MonitoringState& current) { return current.lastCloudSyncAt.has_value(); }));
}

} // namespace
} // namespace halvorin
