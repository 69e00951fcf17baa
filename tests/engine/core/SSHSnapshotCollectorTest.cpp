#include "core/SSHSnapshotCollector.h"

#include "core/ExperimentEventFetch.h"
#include "core/NVIDIAOutputParser.h"
#include "core/SSHCollectorError.h"
#include "core/SSHCommands.h"
#include "support/CaseName.h"
#include "support/CaseText.h"
#include "support/FakeGpuHost.h"
#include "support/SSHValues.h"
#include "support/TemporaryFolder.h"
#include "support/TrainingProcess.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <vector>

#include <unistd.h>

namespace halvorin {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testsupport::FakeGpuHost;
using testsupport::FakeGpuState;
using testsupport::localHostName;
using testsupport::readFile;
using testsupport::runOptionsIn;
using testsupport::serverAt;
using testsupport::TemporaryFolder;
using testsupport::TrainingProcess;
using testsupport::userNameOf;
using testsupport::writeFile;

// Every expected command line starts with these fixed client options, followed by the case's own
// arguments.
std::vector<std::string> withClientOptions(std::vector<std::string> rest) {
    std::vector<std::string> arguments{"-T",
                                       "-o",
                                       "BatchMode=yes",
                                       "-o",
                                       "ConnectTimeout=8",
                                       "-o",
                                       "ConnectionAttempts=1",
                                       "-o",
                                       "ServerAliveInterval=5",
                                       "-o",
                                       "ServerAliveCountMax=3"};
    arguments.insert(arguments.end(), rest.begin(), rest.end());
    return arguments;
}

struct ArgumentCase {
    const char* name;
    const char* host;
    std::int64_t port;
    std::vector<std::string> expected;
};

class SSHArguments : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(SSHArguments, hostIsPassedAsStoredAfterTheEndOfOptions) {
    const ServerConfiguration server = serverAt(GetParam().host, GetParam().port);
    // The host always comes after "--", so a value starting with "-" stays a host and is not read
    // as an option. Port 22 adds no -p, and blanks around the host are kept as stored.
    EXPECT_EQ(ssh::arguments(server, "uptime"), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Servers, SSHArguments,
                         ::testing::Values(ArgumentCase{"defaultPortIsLeftToTheClient", "gpu-box", 22,
                                                        withClientOptions({"--", "gpu-box", "uptime"})},
                                           ArgumentCase{
                                               "otherPortIsPassed", "ml@gpu.example.org", 2222,
                                               withClientOptions({"-p", "2222", "--", "ml@gpu.example.org", "uptime"})},
                                           ArgumentCase{"blanksAroundTheHostAreKept", " gpu-box ", 22,
                                                        withClientOptions({"--", " gpu-box ", "uptime"})},
                                           ArgumentCase{"hostBeginningWithADashStaysAHost", "-oProxyCommand=sh", 22,
                                                        withClientOptions({"--", "-oProxyCommand=sh", "uptime"})}),
                         testsupport::CaseName{});

struct DescriptionCase {
    const char* name;
    SSHCollectorError error;
    const char* text;
};

class SSHCollectorErrorDescriptions : public ::testing::TestWithParam<DescriptionCase> {};

TEST_P(SSHCollectorErrorDescriptions, textIsTheUserFacingKorean) {
    EXPECT_EQ(GetParam().error.errorDescription(), GetParam().text);
    // errorDescription() and what() must give the same text.
    EXPECT_STREQ(GetParam().error.what(), GetParam().text);
}

// Worked examples: timedOut(1.9) shows 1 second because the fraction is cut off. outputTooLarge of
// exactly 64 MiB is shown in MiB, while 1000 bytes, not a whole number of mebibytes, is shown in
// bytes. Failure output is trimmed of blanks, and blank output falls back to the exit code.
INSTANTIATE_TEST_SUITE_P(
    Kinds, SSHCollectorErrorDescriptions,
    ::testing::Values(DescriptionCase{"timeOutInWholeSeconds", SSHCollectorError::timedOut(30.0),
                                      "SSH 명령이 30초 안에 끝나지 않아 중단했습니다."},
                      DescriptionCase{"fractionalTimeOutIsCut", SSHCollectorError::timedOut(1.9),
                                      "SSH 명령이 1초 안에 끝나지 않아 중단했습니다."},
                      DescriptionCase{
                          "failureShowsTheTrimmedOutput",
                          SSHCollectorError::commandFailed(255, "\n ssh: Could not resolve hostname gpu-box\r\n"),
                          "ssh: Could not resolve hostname gpu-box"},
                      DescriptionCase{"blankFailureShowsTheExitCode", SSHCollectorError::commandFailed(1, " \n\t\n"),
                                      "SSH 명령이 종료 코드 1로 실패했습니다."},
                      DescriptionCase{"emptyHost", SSHCollectorError::emptyHost(), "SSH 호스트가 비어 있습니다."},
                      DescriptionCase{"unsupportedPlatform", SSHCollectorError::unsupportedPlatform(),
                                      "직접 SSH 수집은 macOS 허브에서만 지원됩니다."},
                      DescriptionCase{"tooLargeInMebibytes", SSHCollectorError::outputTooLarge(64ULL * 1024 * 1024),
                                      "SSH 응답이 64MiB를 넘어 중단했습니다."},
                      DescriptionCase{"tooLargeInBytes", SSHCollectorError::outputTooLarge(1000),
                                      "SSH 응답이 1000바이트를 넘어 중단했습니다."}),
    testsupport::CaseName{});

struct FailureTextCase {
    const char* name;
    testsupport::CaseText output;
    std::string description;
};

class CommandFailureTexts : public ::testing::TestWithParam<FailureTextCase> {};

TEST_P(CommandFailureTexts, describeTheStartOfTheOutputOnly) {
    const SSHCollectorError error = SSHCollectorError::commandFailed(255, GetParam().output.text());
    EXPECT_EQ(error.errorDescription(), GetParam().description);
}

// The description keeps at most the first 4096 bytes and never splits a character. Example: 4095
// 'k' followed by a three-byte Hangul syllable would end at byte 4098, so the syllable and the
// rest are dropped. NUL, BEL and ESC each become the three bytes of U+FFFD, CRLF and a lone CR
// become LF, and output with nothing printable falls back to the exit-code text.
INSTANTIATE_TEST_SUITE_P(
    Outputs, CommandFailureTexts,
    ::testing::Values(FailureTextCase{"hugeOutputKeepsItsFirst4KiB", {"\n\n", 60 << 20, 'e'}, std::string(4096, 'e')},
                      FailureTextCase{"cutFallsOnACharacterBoundary", std::string(4095, 'k') + "가나",
                                      std::string(4095, 'k')},
                      FailureTextCase{"controlCharactersAreReplaced", std::string("ssh:\0 bad\x07\x1B[0m key\n", 19),
                                      "ssh:\xEF\xBF\xBD bad\xEF\xBF\xBD\xEF\xBF\xBD[0m key"},
                      FailureTextCase{"openSSHLineEndsBecomeLineFeeds",
                                      "Warning: Permanently added '[127.0.0.1]:2222' (ED25519) to the list of known "
                                      "hosts.\r\nml@127.0.0.1: Permission denied (publickey).\r\n",
                                      "Warning: Permanently added '[127.0.0.1]:2222' (ED25519) to the list of known "
                                      "hosts.\nml@127.0.0.1: Permission denied (publickey)."},
                      FailureTextCase{"loneCarriageReturnEndsALine", "copying 50%\rcopying 100%\r\r\nfailed",
                                      "copying 50%\ncopying 100%\n\nfailed"},
                      FailureTextCase{"nothingPrintableGivesTheExitCode", std::string("\0\x01 \n\x7F", 5),
                                      "SSH 명령이 종료 코드 255로 실패했습니다."}),
    testsupport::CaseName{});

struct FailureOutputCase {
    const char* name;
    testsupport::CaseText output;
    std::string kept;
};

class CommandFailureOutputs : public ::testing::TestWithParam<FailureOutputCase> {};

// output() keeps the raw text up to 64 KiB, repaired to UTF-8 but neither trimmed nor changed in
// line endings; the CRLF in the short case survives.
TEST_P(CommandFailureOutputs, keepAtMost64KiBRepairedToUTF8) {
    EXPECT_EQ(SSHCollectorError::commandFailed(255, GetParam().output.text()).output(), GetParam().kept);
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, CommandFailureOutputs,
    ::testing::Values(
        FailureOutputCase{"shortOutputIsKeptWhole", "ssh: connect to host gpu-box port 22: Connection refused\r\n",
                          "ssh: connect to host gpu-box port 22: Connection refused\r\n"},
        FailureOutputCase{"invalidBytesAreRepaired", "caf\xE9\n", "caf\xEF\xBF\xBD\n"},
        FailureOutputCase{"hugeOutputKeepsItsFirst64KiB", {"", 60 << 20, 'e'}, std::string(64 * 1024, 'e')},
        FailureOutputCase{"cutFallsOnACharacterBoundary", std::string(64 * 1024 - 1, 'k') + "\xEA\xB0\x80",
                          std::string(64 * 1024 - 1, 'k')},
        FailureOutputCase{"repairComesBeforeTheCut", std::string(64 * 1024 - 2, 'k') + "\xFF tail",
                          std::string(64 * 1024 - 2, 'k')}),
    testsupport::CaseName{});

// Hands out the monotonic readings it was given, one per call, and one fixed wall time.
class ScriptedClock final : public Clock {
public:
    // A clock whose monotonic readings and wall time are fixed in advance, so latency and capture
    // time are exact.
    ScriptedClock(std::vector<std::int64_t> monotonic, double wall)
        : m_monotonic(std::move(monotonic))
        , m_wall(wall) {}
    double wallSeconds() const override { return m_wall; }
    std::int64_t monotonicNanoseconds() const override {
        // Readings are handed out in order and the last one repeats once they run out. With
        // readings {t0, t1}, calls return t0, t1, t1 and so on. An empty list makes at() throw.
        return m_monotonic.at(std::min(m_reads++, m_monotonic.size() - 1));
    }

private:
    std::vector<std::int64_t> m_monotonic;
    double m_wall;
    // mutable because the Clock interface reads time through const methods while the count still
    // has to advance.
    mutable std::size_t m_reads = 0;
};

// Stands in for the ssh client: records its arguments (NUL-terminated) and the first line of its standard input, and
// prints a prepared answer. Like the real command, it puts that line, the poll's marker token, into the answer's
// marker lines.
class SSHSnapshotCollectorTest : public ::testing::Test {
protected:
    SSHSnapshotCollectorTest() {
        // The script writes each argument followed by a NUL, reads the first line of standard
        // input as the token and saves it without a newline, then has sed rewrite each exact
        // "__HALVORIN_NAME__" line to "__HALVORIN_NAME_<token>__".
        writeFile(client,
                  "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" + argumentsFile.string() +
                      "'\nIFS= read -r token; printf '%s' \"$token\" > '" + tokenFile.string() +
                      "'\n"
                      "sed \"s/^__HALVORIN_\\([A-Z]*\\)__\\$/__HALVORIN_\\1_${token}__/\" '" +
                      answerFile.string() + "'\n",
                  true);
        // The answer starts empty; emptyAnswerFailsInTheParser relies on that default.
        writeFile(answerFile, "");
    }

    // The arguments of the last run of the client.
    std::vector<std::string> recordedArguments() const {
        std::vector<std::string> arguments;
        std::string recorded = readFile(argumentsFile);
        // Every argument ends in a NUL, so splitting at each NUL yields the arguments exactly,
        // with no empty piece after the last one.
        for (std::size_t start = 0, end; (end = recorded.find('\0', start)) != std::string::npos; start = end + 1) {
            arguments.push_back(recorded.substr(start, end - start));
        }
        return arguments;
    }
    // The marker token that the last poll handed the client on its standard input.
    std::string recordedToken() const { return readFile(tokenFile); }
    void TearDown() override { EXPECT_THAT(folder.entriesStartingWith("Halvorin-"), IsEmpty()); }

    // Tests that do not care about timing get the system clock.
    SSHSnapshotCollector collector(const Clock& clock = SystemClock::shared()) const {
        return SSHSnapshotCollector(client.string(), runOptionsIn(folder), clock);
    }

    TemporaryFolder folder;
    std::filesystem::path client = folder.path() / "ssh";
    std::filesystem::path argumentsFile = folder.path() / "arguments";
    std::filesystem::path tokenFile = folder.path() / "token";
    std::filesystem::path answerFile = folder.path() / "answer";
};

TEST_F(SSHSnapshotCollectorTest, pollRunsTheClientOnceAndTimesItOnTheInjectedClock) {
    writeFile(answerFile, "__HALVORIN_HOST__\ngpu-box\n__HALVORIN_GPU__\n"
                          "0, GPU-1, NVIDIA H100 80GB HBM3, 12, 1024, 81559, 40, 120.5, 700.00, 550.54.15\n");
    // The two readings are 1'234'999'999 ns apart, and the latency comes out as 1234 ms, so it is
    // truncated, not rounded. The wall reading becomes capturedAt.
    const ScriptedClock clock({7'000'000'000, 7'000'000'000 + 1'234'999'999}, 1'700'000'000.25);
    const ServerConfiguration server = serverAt("gpu-box", 2222);

    const HostSnapshot snapshot = collector(clock).collect(server);

    const std::string token = recordedToken();
    EXPECT_THAT(token, ::testing::MatchesRegex("[0-9A-F]{32}"));
    EXPECT_EQ(recordedArguments(), ssh::arguments(server, ssh::remoteCommand()));
    // The token reaches the client only on standard input; other processes can see command-line
    // arguments.
    for (const std::string& argument : recordedArguments()) {
        EXPECT_THAT(argument, ::testing::Not(::testing::HasSubstr(token))) << "any user can read arguments in /proc";
    }
    EXPECT_EQ(snapshot.latencyMilliseconds(), 1234);
    EXPECT_EQ(snapshot.capturedAt(), Date::fromSecondsSince1970(1'700'000'000.25));
    EXPECT_EQ(snapshot.serverID(), server.id);
    EXPECT_EQ(snapshot.hostname(), "gpu-box");
    ASSERT_EQ(snapshot.gpus().size(), 1U);
}

TEST_F(SSHSnapshotCollectorTest, everyPollCarriesAFreshTokenAndPlainMarkersOpenNothing) {
    writeFile(answerFile, "__HALVORIN_GPU__\n0, GPU-1, NVIDIA H100 80GB HBM3, 12, 1024, 81559, 40, 120.5, 700.00, 1\n");
    collector().collect(serverAt("gpu-box"));
    const std::string first = recordedToken();
    collector().collect(serverAt("gpu-box"));
    // Two polls in a row must hand the client different tokens.
    EXPECT_NE(recordedToken(), first);

    // A server that prints markers without the poll's token has printed no section at all.
    writeFile(client, "#!/bin/sh\ncat '" + answerFile.string() + "'\n", true);
    try {
        collector().collect(serverAt("gpu-box"));
        FAIL() << "markers without the token opened a section";
    } catch (const NVIDIAOutputParserError& error) {
        EXPECT_EQ(error.kind(), NVIDIAOutputParserError::Kind::missingSection);
    }
}

TEST_F(SSHSnapshotCollectorTest, fetchRunsTheClientWithTheAgentExportCommand) {
    writeFile(answerFile, "{\"type\":\"export.cursor\",\"cursor\":\"journal:000012\"}\n");
    const ServerConfiguration server = serverAt("gpu-box", 2222);

    const ExperimentEventBatch batch = collector().collectExperimentEvents(server, "journal:000009");

    std::string expected;
    // The export command is built from the cursor, and the recorded NUL-separated arguments must
    // match it byte for byte.
    for (const std::string& argument : ssh::arguments(server, agentExportCommand("journal:000009"))) {
        expected += argument + '\0';
    }
    EXPECT_EQ(readFile(argumentsFile), expected);
    // One cursor line and no events give an empty event list together with the new cursor.
    EXPECT_EQ(batch, (ExperimentEventBatch{{}, "journal:000012", true}));
}

TEST_F(SSHSnapshotCollectorTest, emptyAnswerFailsInTheParser) {
    try {
        collector().collect(serverAt("gpu-box"));
        FAIL() << "an empty answer made a snapshot";
    } catch (const NVIDIAOutputParserError& error) {
        EXPECT_EQ(error.kind(), NVIDIAOutputParserError::Kind::missingSection);
    }
}

struct EmptyHostCase {
    const char* name;
    const char* host;
};

class EmptyHost : public SSHSnapshotCollectorTest, public ::testing::WithParamInterface<EmptyHostCase> {};

// The script creates argumentsFile on every run, so its absence shows the client was never
// started.
TEST_P(EmptyHost, failsWithoutStartingTheClient) {
    try {
        collector().collect(serverAt(GetParam().host));
        FAIL() << "a blank host was polled";
    } catch (const SSHCollectorError& error) {
        EXPECT_EQ(error.kind(), SSHCollectorError::Kind::emptyHost);
    }
    EXPECT_FALSE(std::filesystem::exists(argumentsFile));
}

TEST_P(EmptyHost, fetchFailsWithoutStartingTheClient) {
    try {
        collector().collectExperimentEvents(serverAt(GetParam().host), "journal:000009");
        FAIL() << "a blank host was asked for events";
    } catch (const SSHCollectorError& error) {
        EXPECT_EQ(error.kind(), SSHCollectorError::Kind::emptyHost);
    }
    EXPECT_FALSE(std::filesystem::exists(argumentsFile));
}

// A no-break space, given in UTF-8, counts as blank just like spaces and tabs.
INSTANTIATE_TEST_SUITE_P(Hosts, EmptyHost,
                         ::testing::Values(EmptyHostCase{"nothing", ""}, EmptyHostCase{"threeSpaces", "   "},
                                           EmptyHostCase{"spacesAndTabs", " \t \t"},
                                           EmptyHostCase{"noBreakSpace", "\xC2\xA0"}),
                         testsupport::CaseName{});

// Builds the GPUDevice that one A100 row below should parse into; name, total memory, power limit
// and driver are the same in every row.
GPUDevice a100(std::int64_t index, std::string uuid, double utilization, double used, double temperature,
               double powerDraw) {
    return GPUDevice{.index = index,
                     .uuid = std::move(uuid),
                     .name = "NVIDIA A100-SXM4-80GB",
                     .utilization = utilization,
                     .memoryUsedMiB = used,
                     .memoryTotalMiB = 81920,
                     .temperatureCelsius = temperature,
                     .powerDrawWatts = powerDraw,
                     .powerLimitWatts = 400,
                     .driverVersion = "535.104.05"};
}

// Polls the private sshd through the real client; its nvidia-smi reports what the test wrote.
class SSHSnapshotCollectorOverSSH : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_THAT(folder.entriesStartingWith("Halvorin-"), IsEmpty()); }

    SSHSnapshotCollector collector(const std::filesystem::path& client) const {
        return SSHSnapshotCollector(client.string(), runOptionsIn(folder));
    }

    const FakeGpuHost& host = FakeGpuHost::shared();
    TemporaryFolder folder;
    FakeGpuState state{folder.path() / "gpu-state"};
};

TEST_F(SSHSnapshotCollectorOverSSH, pollReadsGPUsAndTrainingProcessesAsTheServerSeesThem) {
    const std::string uuid0 = "GPU-3f2b8c11-5a7e-4d0f-9b6c-2e8d4a1f7b90";
    const std::string uuid1 = "GPU-7c1f6a2e-9d3b-4c55-8e21-0a6b3f9d1c42";
    const auto startedAt = std::chrono::steady_clock::now();
    const TrainingProcess rank0(folder.path() / "runs/llama-7b",
                                {"--local_rank=0", "--nproc_per_node=2", "--config", "configs/llama-7b.yaml"});
    const TrainingProcess eval(folder.path() / "runs/vit-eval", {"--local_rank=0", "--checkpoint", "ckpt/step-1200"});
    // The rows are written with GPU 1 first, yet the expectations below list GPU 0 first, so in
    // this case the snapshot's GPUs and processes come out in GPU index order.
    state.setGpuRows({"1, " + uuid1 + ", NVIDIA A100-SXM4-80GB, 100, 80190, 81920, 71, 412.35, 400.00, 535.104.05",
                      "0, " + uuid0 + ", NVIDIA A100-SXM4-80GB, 45, 40960, 81920, 58, 250.10, 400.00, 535.104.05"});
    state.setComputeAppRows({uuid1 + ", " + std::to_string(eval.pid()) + ", /usr/bin/python3, 79000",
                             uuid0 + ", " + std::to_string(rank0.pid()) + ", /usr/bin/python3, 40000"});
    const ServerConfiguration server = serverAt(FakeGpuHost::kHostAlias, host.port());

    // Wall readings taken before and after the poll bound capturedAt, and the steady-clock poll
    // time bounds the reported latency.
    const double wallBefore = SystemClock::shared().wallSeconds();
    const auto pollStart = std::chrono::steady_clock::now();
    const HostSnapshot snapshot = collector(host.sshExecutableFor(state)).collect(server);
    const auto pollTime = std::chrono::steady_clock::now() - pollStart;
    const double wallAfter = SystemClock::shared().wallSeconds();

    EXPECT_EQ(snapshot.serverID(), server.id);
    EXPECT_EQ(snapshot.hostname(), localHostName());
    EXPECT_GT(snapshot.latencyMilliseconds(), 0);
    EXPECT_LE(snapshot.latencyMilliseconds(), std::chrono::duration_cast<std::chrono::milliseconds>(pollTime).count());
    EXPECT_GE(snapshot.capturedAt().secondsSince1970, wallBefore);
    EXPECT_LE(snapshot.capturedAt().secondsSince1970, wallAfter);

    EXPECT_THAT(snapshot.gpus(),
                ElementsAre(a100(0, uuid0, 45, 40960, 58, 250.10), a100(1, uuid1, 100, 80190, 71, 412.35)));
    ASSERT_EQ(snapshot.gpus().size(), 2U);
    // 40960 of 81920 MiB used gives exactly 0.5.
    EXPECT_EQ(snapshot.gpus()[0].memoryFraction(), 0.5);
    EXPECT_EQ(snapshot.gpus()[0].state(), GPUActivityState::busy);
    EXPECT_EQ(snapshot.gpus()[1].state(), GPUActivityState::max);

    // Rounding the time since the children started up to whole seconds gives an upper bound for
    // each process's elapsed time.
    const auto aliveSeconds = std::chrono::ceil<std::chrono::seconds>(std::chrono::steady_clock::now() - startedAt);
    ASSERT_EQ(snapshot.processes().size(), 2U);
    // Each process must be joined to its GPU's index through the UUID and filled in with user,
    // elapsed time, command line and resolved working directory.
    const auto expectProcess = [&](const GPUProcessRecord& record, const std::string& uuid, std::int64_t gpuIndex,
                                   const TrainingProcess& process, double memory, const char* folderName) {
        SCOPED_TRACE(folderName);
        EXPECT_EQ(record.gpuUUID, uuid);
        EXPECT_EQ(record.gpuIndex, gpuIndex);
        EXPECT_EQ(record.pid, process.pid());
        EXPECT_EQ(record.processName, "/usr/bin/python3");
        EXPECT_EQ(record.usedMemoryMiB, memory);
        EXPECT_EQ(record.user, userNameOf(::geteuid()));
        ASSERT_TRUE(record.elapsedSeconds.has_value());
        EXPECT_GE(*record.elapsedSeconds, 0);
        EXPECT_LE(*record.elapsedSeconds, aliveSeconds.count());
        EXPECT_EQ(record.command, process.commandLine());
        EXPECT_EQ(record.workingDirectory, std::filesystem::canonical(folder.path() / "runs" / folderName).string());
    };
    expectProcess(snapshot.processes()[0], uuid0, 0, rank0, 40000, "llama-7b");
    expectProcess(snapshot.processes()[1], uuid1, 1, eval, 79000, "vit-eval");
}

// A co-tenant who reads the poll's token in /proc can print markers with it and empty a section. While the poll runs,
// the server's nvidia-smi records every process's arguments on the machine (the client's included, since the server
// is this machine); the token, learnt from the answer itself, is in none of them.
TEST_F(SSHSnapshotCollectorOverSSH, pollTokenStandsInNoProcessArguments) {
    const TrainingProcess rank0(folder.path() / "runs/llama-7b", {"--local_rank=0"});
    state.setGpuRows({"0, GPU-0aa1, NVIDIA A100-SXM4-80GB, 45, 40960, 81920, 58, 250.10, 400.00, 535.104.05"});
    state.setComputeAppRows({"GPU-0aa1, " + std::to_string(rank0.pid()) + ", /usr/bin/python3, 40000"});
    // From here on, the fake nvidia-smi records the arguments of every process on the machine
    // while it runs.
    state.recordCommandLines();
    const std::filesystem::path answer = folder.path() / "answer";
    const std::filesystem::path client = folder.path() / "ssh-keeping-the-answer";
    // The wrapper passes its arguments on to the real client, copies the answer into a file, and
    // exits with the client's status through PIPESTATUS, since the pipeline's own status would be
    // tee's.
    writeFile(client,
              "#!/bin/bash\n'" + host.sshExecutableFor(state).string() + "' \"$@\" | tee '" + answer.string() +
                  "'\nexit \"${PIPESTATUS[0]}\"\n",
              true);

    const HostSnapshot snapshot = collector(client).collect(serverAt(FakeGpuHost::kHostAlias, host.port()));

    std::smatch marker;
    const std::string text = readFile(answer);
    // The token is learnt from the GPU marker in the answer, because the collector hands it over
    // only on standard input.
    ASSERT_TRUE(std::regex_search(text, marker, std::regex("__HALVORIN_GPU_([0-9A-F]{32})__")));
    const std::string token = marker[1];
    const std::string commandLines = state.recordedCommandLines();
    // If the recording never captured the remote command, the token check below would pass without
    // showing anything.
    ASSERT_THAT(commandLines, ::testing::HasSubstr("__HALVORIN_PROCESSES")) << "the remote command was not seen";
    EXPECT_EQ(commandLines.find(token), std::string::npos) << "the poll's token stands in a process's arguments";
    ASSERT_EQ(snapshot.processes().size(), 1U);
    EXPECT_EQ(snapshot.processes()[0].pid, rank0.pid());
    EXPECT_EQ(snapshot.processes()[0].command, rank0.commandLine());
}

} // namespace
} // namespace halvorin
