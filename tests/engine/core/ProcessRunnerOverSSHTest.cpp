/*
 * Runs commands through the real SSH client against a shared fake GPU host, using the argument
 * list the collector builds with ssh::arguments. Each test checks which SSHCollectorError or
 * CancellationError ProcessRunner raises, or which text it returns. A loopback socket that refuses
 * connections or never answers drives the connection-failure and time-limit cases. Each test has
 * its own temporary folder for the run's output file, and teardown expects no "Halvorin-" file to
 * remain there.
 */
#include "core/Cancellation.h"
#include "core/ProcessRunner.h"
#include "core/SSHCollectorError.h"
#include "core/SSHCommands.h"
#include "core/SSHSnapshotCollector.h"
#include "support/FakeGpuHost.h"
#include "support/SSHValues.h"
#include "support/TemporaryFolder.h"
#include "support/WaitUntil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stop_token>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace halvorin {
namespace {

using ::testing::IsEmpty;
using testsupport::FakeGpuHost;
using testsupport::runOptionsIn;
using testsupport::serverAt;
using testsupport::TemporaryFolder;
using testsupport::waitUntil;

// A TCP port on 127.0.0.1 held for the test: bound only, so connections are refused, or listening without ever
// accepting, so a client connects and then hears nothing.
class LoopbackPort {
public:
    // The zeroed address asks for port 0, so the kernel picks a free port, which getsockname reads
    // back. Any failing step throws. When listening, the backlog of 16 lets the client's TCP
    // handshake complete even though nothing ever calls accept.
    explicit LoopbackPort(bool listening)
        : m_socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        auto* generic = reinterpret_cast<sockaddr*>(&address);
        if (m_socket < 0 || ::bind(m_socket, generic, length) != 0 || ::getsockname(m_socket, generic, &length) != 0 ||
            (listening && ::listen(m_socket, 16) != 0)) {
            throw std::runtime_error("cannot hold a loopback port");
        }
        m_port = ntohs(address.sin_port);
    }
    // The object owns the descriptor and closes it here, which is why copying is deleted.
    ~LoopbackPort() { ::close(m_socket); }
    LoopbackPort(const LoopbackPort&) = delete;
    LoopbackPort& operator=(const LoopbackPort&) = delete;

    int port() const { return m_port; }

private:
    int m_socket;
    int m_port = 0;
};

// Commands run on the fake GPU host through the real client, with the collector's own argument list.
class ProcessRunnerOverSSH : public ::testing::Test {
protected:
    // Every outcome, failures included, must remove the run's output file.
    void TearDown() override { EXPECT_THAT(folder.entriesStartingWith("Halvorin-"), IsEmpty()); }

    // Runs the fake host's ssh wrapper with the collector's real argument list for the current
    // server. The default token never requests a stop.
    std::string runRemote(const std::string& command, std::stop_token stop = {}) const {
        return ProcessRunner::run(host.sshWrapper().string(), ssh::arguments(server, command), std::move(stop),
                                  options);
    }

    // Returns the SSHCollectorError that run throws. A run that succeeds throws logic_error, and
    // any other exception type passes through, so the test fails either way.
    static SSHCollectorError failureOf(const std::function<void()>& run) {
        try {
            run();
        } catch (const SSHCollectorError& error) {
            return error;
        }
        throw std::logic_error("the run did not fail with an SSHCollectorError");
    }

    // The host is shared by all tests. options place the output file in this test's folder. server
    // starts at the fake host's alias, and tests may retarget it.
    const FakeGpuHost& host = FakeGpuHost::shared();
    TemporaryFolder folder;
    ProcessRunOptions options = runOptionsIn(folder);
    ServerConfiguration server = serverAt(FakeGpuHost::kHostAlias);
};

// A bound but non-listening port refuses the connection. The client exits 255, and its own stderr
// line becomes the error description.
TEST_F(ProcessRunnerOverSSH, refusedPortGivesTheClientsOwnMessage) {
    const LoopbackPort closed(false);
    server.sshHost = "127.0.0.1";
    server.port = closed.port();
    const SSHCollectorError error = failureOf([&] { runRemote("true"); });
    EXPECT_EQ(error.kind(), SSHCollectorError::Kind::commandFailed);
    EXPECT_EQ(error.code(), 255);
    EXPECT_EQ(error.errorDescription(),
              "ssh: connect to host 127.0.0.1 port " + std::to_string(closed.port()) + ": Connection refused");
}

// Output that is only white space counts as no message, so the description falls back to a fixed
// text carrying exit code 1.
TEST_F(ProcessRunnerOverSSH, nonZeroExitWithBlankOutputGivesTheExitCode) {
    const SSHCollectorError error = failureOf([&] { runRemote("printf '\\n  \\n\\t\\n'; exit 1"); });
    EXPECT_EQ(error.kind(), SSHCollectorError::Kind::commandFailed);
    EXPECT_EQ(error.code(), 1);
    EXPECT_EQ(error.errorDescription(), "SSH 명령이 종료 코드 1로 실패했습니다.");
}

// The listening port completes TCP but never sends a greeting. With a one-second limit, the runner
// must end the client itself and report timedOut.
TEST_F(ProcessRunnerOverSSH, silentServerIsStoppedAtTheTimeLimit) {
    const LoopbackPort silent(true);
    server.sshHost = "127.0.0.1";
    server.port = silent.port();
    options.timeLimitSeconds = 1.0;
    const auto start = std::chrono::steady_clock::now();
    const SSHCollectorError error = failureOf([&] { runRemote("true"); });
    // The client would wait 8 seconds for the server's greeting before giving up on its own.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    EXPECT_EQ(error.kind(), SSHCollectorError::Kind::timedOut);
    EXPECT_EQ(error.errorDescription(), "SSH 명령이 1초 안에 끝나지 않아 중단했습니다.");
}

TEST_F(ProcessRunnerOverSSH, stopRequestEndsARunningCommand) {
    // The remote loop ends once the test's folder is gone, so nothing outlives the test on the host either.
    const std::string ready = (folder.path() / "ready").string();
    std::stop_source source;
    std::exception_ptr failure;
    // The run blocks on its own thread, so the test can request the stop once the remote loop has
    // created the ready file.
    std::jthread run([&] {
        try {
            runRemote("touch '" + ready + "'; while [ -e '" + ready + "' ]; do sleep 0.1; done", source.get_token());
        } catch (...) {
            failure = std::current_exception();
        }
    });
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(ready); }));
    source.request_stop();
    // Joining first ensures failure has been written before it is rethrown.
    run.join();
    EXPECT_THROW(std::rethrow_exception(failure), CancellationError);
}

// Octal 351 and 377 are not valid UTF-8 here, and run replaces each with U+FFFD, encoded EF BF BD.
TEST_F(ProcessRunnerOverSSH, bytesThatAreNotUTF8BecomeReplacementCharacters) {
    EXPECT_EQ(runRemote("printf 'caf\\351 ok \\377\\n'"), "caf\xEF\xBF\xBD ok \xEF\xBF\xBD\n");
}

// yes never ends on its own, so the runner must stop it at 1 MiB and report that limit.
TEST_F(ProcessRunnerOverSSH, endlessAnswerIsCutOffAtTheLimit) {
    options.outputLimitBytes = 1024 * 1024;
    const SSHCollectorError error = failureOf([&] { runRemote("exec yes"); });
    EXPECT_EQ(error.kind(), SSHCollectorError::Kind::outputTooLarge);
    EXPECT_EQ(error.limitBytes(), 1024U * 1024U);
}

TEST_F(ProcessRunnerOverSSH, hostBeginningWithADashIsNeverReadAsAnOption) {
    // Read as an option, this host would make the client run the proxy command and take "uptime" for the host.
    const auto injected = folder.path() / "injected";
    // The host names a file in the test folder. The client must take the whole value as a host, so
    // it fails with 255 and the file is never created.
    server.sshHost = "-oProxyCommand=touch " + injected.string();
    const SSHCollectorError error = failureOf([&] { runRemote("uptime"); });
    EXPECT_EQ(error.kind(), SSHCollectorError::Kind::commandFailed);
    EXPECT_EQ(error.code(), 255);
    EXPECT_FALSE(std::filesystem::exists(injected));
}

} // namespace
} // namespace halvorin
