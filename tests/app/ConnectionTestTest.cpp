/*
 * Tests how raw SSH error text and snapshots become the wording of a connection diagnostic, and
 * how the store runs connection tests per server. The Wording table feeds each message to
 * friendlyError and diagnosticSuggestion, and the ConnectionDiagnostics tests build success and
 * failure diagnostics directly. The ConnectionTest fixture drives the store through the fixture's
 * fake telemetry source: it waits until a host has a pending request, answers with fail or
 * succeed, then pumps the Qt event loop until the server's entry leaves testing.
 * ConnectionTestOverSSH instead runs the real SSHSnapshotCollector against a shared fake GPU host.
 */
#include "ConnectionTest.h"
#include "QtWait.h"
#include "StoreFixture.h"
#include "core/SSHSnapshotCollector.h"
#include "support/CaseName.h"
#include "support/FakeGpuHost.h"
#include "support/SSHValues.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace halvorin {
namespace {

using testsupport::CaseName;
using testsupport::processEventsUntil;
using testsupport::serverAt;
using testsupport::StoreFixture;

// Expected headlines, one per recognised failure kind; every case compares against these exact
// strings.
constexpr const char* kUnresolved = "호스트를 찾을 수 없습니다. SSH 별칭을 확인하세요.";
constexpr const char* kDenied = "SSH 인증에 실패했습니다. 키 또는 SSH config를 확인하세요.";
constexpr const char* kRefused = "SSH 연결이 거부되었습니다.";
constexpr const char* kTimedOut = "연결 시간이 초과되었습니다.";
constexpr const char* kNoTool = "서버에서 nvidia-smi를 찾지 못했습니다.";
// Expected hints; each pairs with the headline of the same failure kind in the table below.
constexpr const char* kConfigHint = "~/.ssh/config의 Host 별칭과 HostName을 확인하세요.";
constexpr const char* kKeyHint = "터미널에서 같은 별칭으로 접속해 SSH 키와 Keychain 등록을 확인하세요.";
constexpr const char* kPortHint = "서버의 SSH 서비스와 포트 번호를 확인하세요.";
constexpr const char* kNetworkHint = "VPN·네트워크 경로와 서버 전원을 확인하세요.";
constexpr const char* kDriverHint = "원격 사용자의 PATH와 NVIDIA 드라이버 설치 상태를 확인하세요.";
// The command hint repeats the server's alias and adds "-p" with the port only when the port is
// not 22, as the 2222 case shows.
constexpr const char* kCommandHint22 = "터미널에서 `ssh gpu-a nvidia-smi`를 실행해 원본 오류를 확인하세요.";
constexpr const char* kCommandHint2222 = "터미널에서 `ssh -p 2222 gpu-a nvidia-smi`를 실행해 원본 오류를 확인하세요.";

// One table row: name labels the instantiated test through CaseName, message is the raw error
// text, and port goes into the server whose alias and port appear in the command hint.
struct WordingCase {
    const char* name;
    const char* message;
    std::int64_t port;
    const char* headline;
    const char* hint;
};

class Wording : public ::testing::TestWithParam<WordingCase> {};

// Headline and hint are checked separately from the same message, so both functions must pick the
// same failure kind.
TEST_P(Wording, theFirstMatchingFragmentDecides) {
    ServerConfiguration server = serverAt("gpu-a", GetParam().port);
    EXPECT_EQ(friendlyError(GetParam().message), GetParam().headline);
    EXPECT_EQ(diagnosticSuggestion(GetParam().message, server), GetParam().hint);
}

// Matching ignores letter case ("Could Not Resolve", "TIMED OUT"). When no fragment matches, the
// headline is the first non-empty line kept exactly as received, spaces included, and the hint is
// the command hint. An empty or line-feed-only message gets a fixed unknown-error headline. The
// driver-failure text keeps its own line as the headline but still gets the driver hint.
INSTANTIATE_TEST_SUITE_P(
    Messages, Wording,
    ::testing::Values(
        WordingCase{"unresolvedWithCapitals", "ssh: Could Not Resolve Hostname gpu-a: Name or service not known", 22,
                    kUnresolved, kConfigHint},
        WordingCase{"permissionDenied", "user@gpu-a: Permission denied (publickey).", 22, kDenied, kKeyHint},
        WordingCase{"connectionRefused", "ssh: connect to host gpu-a port 22: Connection refused", 22, kRefused,
                    kPortHint},
        WordingCase{"timedOutInAnyCase", "ssh: connect to host gpu-a port 22: Operation TIMED OUT", 22, kTimedOut,
                    kNetworkHint},
        WordingCase{"remoteShellLacksTheTool", "bash: nvidia-smi: command not found", 22, kNoTool, kDriverHint},
        WordingCase{"earlierFragmentWins", "Permission denied\nconnection timed out", 22, kDenied, kKeyHint},
        WordingCase{"driverFailureNamesTheToolOnly",
                    "NVIDIA-SMI has failed because it couldn't communicate with the NVIDIA driver.", 22,
                    "NVIDIA-SMI has failed because it couldn't communicate with the NVIDIA driver.", kDriverHint},
        WordingCase{"firstNonEmptyLineAsReceived", "\n  Oops  \nsecond", 22, "  Oops  ", kCommandHint22},
        WordingCase{"singleWordOnTheSecondLine", "\nbroken", 22, "broken", kCommandHint22},
        WordingCase{"otherPortInTheCommand", "broken", 2222, "broken", kCommandHint2222},
        WordingCase{"emptyMessage", "", 22, "알 수 없는 연결 오류", kCommandHint22},
        WordingCase{"onlyLineFeeds", "\n\n", 22, "알 수 없는 연결 오류", kCommandHint22}),
    CaseName{});

// Host name "node1", four default GPUs and 120 ms latency fill the detail "node1 · GPU 4개 · 120
// ms"; a success carries a fixed title and suggestion.
TEST(ConnectionDiagnostics, successNamesTheHostTheGPUsAndTheLatency) {
    const HostSnapshot snapshot(UUID::random(), "node1", Date{0}, 120, std::vector<GPUDevice>(4), {});
    EXPECT_EQ(successDiagnostic(snapshot), (ConnectionDiagnostic{true, "연결 준비 완료", "node1 · GPU 4개 · 120 ms",
                                                                 "SSH 인증과 nvidia-smi 조회가 모두 정상입니다."}));
}

// The failure detail is the server's SSH host as stored, with its surrounding spaces untrimmed.
TEST(ConnectionDiagnostics, failureShowsTheHostAsStored) {
    EXPECT_EQ(failureDiagnostic("broken", serverAt(" gpu-a ", 22)).detail, " gpu-a ");
}

// Equality covers both the kind and the whole diagnostic: flipping isSuccess, or a suggestion of
// an empty string instead of nullopt, makes two results differ.
TEST(ConnectionTestStates, compareByCaseAndDiagnostic) {
    const ConnectionDiagnostic done{true, "t", "d", std::nullopt};
    ConnectionDiagnostic failed = done;
    failed.isSuccess = false;
    EXPECT_EQ(ConnectionTestState::testing(), ConnectionTestState::testing());
    EXPECT_NE(ConnectionTestState::testing(), ConnectionTestState::idle());
    EXPECT_NE(ConnectionTestState::result(done), ConnectionTestState::result(failed));
    EXPECT_NE(ConnectionTestState::result(done),
              ConnectionTestState::result(ConnectionDiagnostic{true, "t", "d", std::string()}));
}

// Two stored servers, A on host-a and B on host-b, are the only fixture data every test here
// starts from.
class ConnectionTest : public StoreFixture {
protected:
    void SetUp() override {
        setStoredServers({server("A", "host-a"), server("B", "host-b")});
        // Both migration settings are set before makeStore builds the store from the stored
        // servers and settings.
        defaults->setBool(SettingsKey::migratedRTX4090Server, true);
        defaults->setBool(SettingsKey::migratedRTX3080TiServer, true);
        makeStore();
    }
    // Gives nullopt when the server has no entry in the map, otherwise a copy of its current
    // state.
    std::optional<ConnectionTestState> entry(const UUID& id) const {
        const auto found = store->connectionTests().find(id);
        return found == store->connectionTests().end() ? std::nullopt : std::optional(found->second);
    }
};

// An id that matches no listed server creates no entry at all.
TEST_F(ConnectionTest, anUnlistedServerLeavesTheMapAlone) {
    store->testConnection(UUID::random());
    EXPECT_TRUE(store->connectionTests().empty());
}

// Both tests start before either answers, and each host holds exactly one pending request. Failing
// host-b settles only B's entry, with the refused wording and its host as the detail, while A
// keeps testing until host-a succeeds.
TEST_F(ConnectionTest, twoServersAreTestedAtOnceEachIntoItsOwnEntry) {
    const UUID a = store->servers()[0].id;
    const UUID b = store->servers()[1].id;
    store->testConnection(a);
    store->testConnection(b);
    EXPECT_EQ(entry(a), ConnectionTestState::testing());
    EXPECT_EQ(entry(b), ConnectionTestState::testing());
    ASSERT_TRUE(processEventsUntil([&] { return source->waiting("host-a") == 1 && source->waiting("host-b") == 1; }));

    source->fail("host-b", "ssh: connect to host host-b port 22: Connection refused");
    ASSERT_TRUE(processEventsUntil([&] { return entry(b) != ConnectionTestState::testing(); }));
    EXPECT_EQ(entry(b), ConnectionTestState::result(ConnectionDiagnostic{false, kRefused, "host-b", kPortHint}));
    EXPECT_EQ(entry(a), ConnectionTestState::testing()) << "the other test is still running";

    source->succeed("host-a", "node1", 2, 35);
    ASSERT_TRUE(processEventsUntil([&] { return entry(a) != ConnectionTestState::testing(); }));
    EXPECT_EQ(entry(a)->diagnostic()->detail, "node1 · GPU 2개 · 35 ms");
    EXPECT_TRUE(coordinator->startCalls.empty()) << "a test does not touch monitoring";
}

// The entry is keyed by id and outlives the server's removal, so the late success still lands.
TEST_F(ConnectionTest, aServerRemovedWhileTestingStillGetsItsResult) {
    const UUID a = store->servers()[0].id;
    store->testConnection(a);
    ASSERT_TRUE(processEventsUntil([&] { return source->waiting("host-a") == 1; }));
    store->removeServer(a);
    source->succeed("host-a", "node1", 1, 5);
    ASSERT_TRUE(processEventsUntil([&] { return entry(a) != ConnectionTestState::testing(); }));
    EXPECT_TRUE(entry(a)->diagnostic()->isSuccess);
}

// The server is captured when the test starts: after renaming the host, the failure detail still
// shows host-a.
TEST_F(ConnectionTest, theServerAsItWasWhenTheTestStartedIsTested) {
    const UUID a = store->servers()[0].id;
    store->testConnection(a);
    ASSERT_TRUE(processEventsUntil([&] { return source->waiting("host-a") == 1; }));
    auto edited = store->servers();
    edited[0].sshHost = "host-renamed";
    store->setServers(edited);
    source->fail("host-a", "broken");
    ASSERT_TRUE(processEventsUntil([&] { return entry(a) != ConnectionTestState::testing(); }));
    EXPECT_EQ(entry(a)->diagnostic()->detail, "host-a");
}

// A port on the loopback interface that nothing listens on.
std::int64_t closedLoopbackPort() {
    // Binding to port 0 lets the kernel pick a free port, getsockname reads it back, and closing
    // the socket leaves nothing listening there.
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // getsockname both reads and rewrites this length.
    socklen_t length = sizeof address;
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);
    // The port comes back in network byte order and is converted before it is returned.
    return ntohs(address.sin_port);
}

// Runs the store with the real SSH collector instead of the fake source, so the diagnostic wording
// comes from real ssh output.
class ConnectionTestOverSSH : public StoreFixture {
protected:
    // Builds the collector around the SSH executable prepared for this state, stores one server at
    // the fake host's alias on the given port, starts the test, waits for a result and copies its
    // diagnostic. An ASSERT failure here returns only from this helper.
    void testThroughTheRealCollector(std::int64_t port) {
        const auto& host = testsupport::FakeGpuHost::shared();
        telemetrySource = std::make_shared<SSHSnapshotCollector>(host.sshExecutableFor(state).string());
        setStoredServers({serverAt(testsupport::FakeGpuHost::kHostAlias, port)});
        defaults->setBool(SettingsKey::migratedRTX4090Server, true);
        defaults->setBool(SettingsKey::migratedRTX3080TiServer, true);
        makeStore();
        const UUID id = store->servers()[0].id;
        store->testConnection(id);
        ASSERT_TRUE(processEventsUntil([&] {
            const auto found = store->connectionTests().find(id);
            return found->second.kind() == ConnectionTestState::Kind::result;
        }));
        diagnostic = *store->connectionTests().at(id).diagnostic();
    }

    // GPU state kept in the fixture's folder; a test sets its rows before calling
    // testThroughTheRealCollector.
    testsupport::FakeGpuState state{folder.path() / "gpu-state"};
    ConnectionDiagnostic diagnostic;
};

TEST_F(ConnectionTestOverSSH, aReachableServerIsReady) {
    // One GPU row, so the detail must report one GPU.
    state.setGpuRows({"0, GPU-1111, NVIDIA A100-SXM4-80GB, 10, 1000, 81920, 40, 100.0, 400.00, 535.104.05"});
    testThroughTheRealCollector(testsupport::FakeGpuHost::shared().port());
    EXPECT_TRUE(diagnostic.isSuccess) << diagnostic.title;
    EXPECT_EQ(diagnostic.title, "연결 준비 완료");
    // rfind from position 0 checks for a prefix; the latency varies between runs, so only the "
    // ms" ending is checked after it.
    EXPECT_EQ(diagnostic.detail.rfind(testsupport::localHostName() + " · GPU 1개 · ", 0), 0u) << diagnostic.detail;
    EXPECT_EQ(diagnostic.detail.substr(diagnostic.detail.size() - 3), " ms");
}

TEST_F(ConnectionTestOverSSH, aClosedPortIsWordedAsRefused) {
    // Connecting to a port with no listener makes ssh report a refused connection, which must get
    // the refused headline and the port hint.
    testThroughTheRealCollector(closedLoopbackPort());
    EXPECT_FALSE(diagnostic.isSuccess);
    EXPECT_EQ(diagnostic.title, kRefused);
    EXPECT_EQ(diagnostic.suggestion, kPortHint);
}

} // namespace
} // namespace halvorin
