/*
 * Exercises ProcessRunner on local shell scripts: output capture, what the child inherits,
 * standard input, exit and signal failures, the output and time limits, cancellation, and the kill
 * after a grace period. The ProcessLifetime bookkeeping and OutputFile creation beneath the runner
 * are checked on their own. The run's output goes to a "Halvorin-" file in the test's folder, and
 * teardown requires every outcome to remove it. Stop tests drive the run from a second thread and
 * synchronise with the script through marker files it creates, appends to or waits for.
 */
#include "core/ProcessRunner.h"

#include "core/Cancellation.h"
#include "core/SSHCollectorError.h"
#include "platform/ChildProcess.h"
#include "support/CaseName.h"
#include "support/CaseText.h"
#include "support/SSHValues.h"
#include "support/TemporaryFolder.h"
#include "support/WaitUntil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <system_error>
#include <thread>
#include <vector>

#include <unistd.h>

namespace halvorin {
namespace {

using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using testsupport::readFile;
using testsupport::runOptionsIn;
using testsupport::TemporaryFolder;
using testsupport::waitUntil;
using testsupport::writeFile;

constexpr std::uint64_t kMebibyte = 1024 * 1024;

// Runs shell scripts with their output file in a folder of the test's own, which every outcome leaves without a
// "Halvorin-" file.
class ProcessRunnerTest : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_THAT(folder.entriesStartingWith("Halvorin-"), IsEmpty()); }

    // Runs the script with "/bin/sh -c". The token is optional and by default never stops.
    std::string runShell(const std::string& script, std::stop_token stop = {}) const {
        return ProcessRunner::run("/bin/sh", {"-c", script}, std::move(stop), options);
    }
    std::string inFolder(const std::string& name) const { return (folder.path() / name).string(); }

    TemporaryFolder folder;
    ProcessRunOptions options = runOptionsIn(folder);
};

// Both streams go to one capture, so their pieces interleave in the order written.
TEST_F(ProcessRunnerTest, returnsStandardOutputAndErrorInWriteOrder) {
    EXPECT_EQ(runShell("printf 'one '; printf 'two ' >&2; printf three"), "one two three");
}

TEST_F(ProcessRunnerTest, childStartsFromNullInputOnAPrivateFileWithNothingInherited) {
    int leaked[2];
    ASSERT_EQ(::pipe(leaked), 0); // without close-on-exec: only the spawn can keep it from the child
    // SIGTERM is blocked and SIGHUP ignored in this process before the run, so the child's masks
    // show whether the runner resets them rather than passing them on.
    sigset_t blocked;
    sigset_t previousMask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &previousMask), 0);
    const auto previousHangUp = std::signal(SIGHUP, SIG_IGN);

    // In order, the script prints standard input's target, the output file's name, that file's
    // mode, whether the leaked pipe descriptor is open, and its blocked and ignored masks.
    const std::string output = runShell(
        "out=$(readlink /proc/$$/fd/1); readlink /proc/$$/fd/0; basename \"$out\"; stat -c %a \"$out\"; "
        "[ -e /proc/$$/fd/" +
        std::to_string(leaked[0]) +
        " ] && echo leaked || echo closed; "
        // Read by the shell itself: a forked reader could catch the shell with every signal blocked around its fork.
        "while IFS= read -r line; do case \"$line\" in SigBlk*|SigIgn*) printf '%s\\n' \"$line\";; esac; done "
        "< /proc/$$/status");

    // Restores the test process's signal state before any assertion can end the test.
    std::signal(SIGHUP, previousHangUp);
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    ::close(leaked[0]);
    ::close(leaked[1]);
    // Expected: null input, an output file named "Halvorin-" plus an uppercase version-4 UUID and
    // ".log", mode 600, and the pipe closed.
    EXPECT_THAT(output,
                MatchesRegex("/dev/null\n"
                             "Halvorin-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\\.log\n"
                             "600\n"
                             "closed\n"
                             "SigBlk:\t[0-9a-f]{16}\n"
                             "SigIgn:\t[0-9a-f]{16}\n"));
    // Bit n-1 stands for signal n. The C library keeps its own real-time signals (32 and up) as it likes.
    constexpr std::uint64_t kStandardSignals = (1ULL << 31) - 1;
    // at + 8 skips the eight-character label to its 16 hex digits. Every bit for signals 1 to 31
    // must be clear.
    for (const char* mask : {"SigBlk:\t", "SigIgn:\t"}) {
        const std::size_t at = output.find(mask);
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(std::stoull(output.substr(at + 8, 16), nullptr, 16) & kStandardSignals, 0U) << mask;
    }
}

// input is fed to the child's standard input, and output is what the script prints before the
// descriptor listing.
struct InputCase {
    const char* name;
    testsupport::CaseText input;
    const char* script;
    std::string output;
};

class StandardInput : public ProcessRunnerTest, public ::testing::WithParamInterface<InputCase> {};

// The text reaches the child whole, then end of file, and leaves no descriptor but the standard three behind.
TEST_P(StandardInput, childReadsTheTextThenEndOfFile) {
    // $$ is the shell, so the listing shows the shell's descriptors rather than those ls opens
    // itself.
    const std::string script = std::string(GetParam().script) + "; ls /proc/$$/fd";
    EXPECT_EQ(ProcessRunner::run("/bin/sh", {"-c", script}, {}, options, GetParam().input.text()),
              GetParam().output + "0\n1\n2\n");
}

// 4 << 20 bytes (4 MiB) cannot sit in a pipe at once, so the input must flow while the child
// reads. Empty text gives /dev/null rather than an empty pipe.
INSTANTIATE_TEST_SUITE_P(
    Texts, StandardInput,
    ::testing::Values(InputCase{"lineThenEndOfFile", "7F3A\nrest", "read -r line; printf '<%s>' \"$line\"; cat; echo",
                                "<7F3A>rest\n"},
                      InputCase{"largerThanAPipeHolds", {"", 4 << 20, 'x'}, "wc -c", "4194304\n"},
                      InputCase{"noTextIsNullInput", "", "cat; readlink /proc/$$/fd/0", "/dev/null\n"}),
    testsupport::CaseName{});

// The shell ends by signal, so the error's code is the signal number (9), not an exit status.
TEST_F(ProcessRunnerTest, childEndedBySignalFailsWithTheSignalNumber) {
    try {
        runShell("kill -KILL $$");
        FAIL() << "a killed child succeeded";
    } catch (const SSHCollectorError& error) {
        EXPECT_EQ(error.kind(), SSHCollectorError::Kind::commandFailed);
        EXPECT_EQ(error.code(), SIGKILL);
    }
}

TEST_F(ProcessRunnerTest, rawRunKeepsBytesThatAreNotUTF8ButItsFailureTextIsRepaired) {
    // "caf" and a Latin-1 e-acute, which is not UTF-8.
    const std::string script = "printf 'caf\\351\\n'";
    // runRaw returns byte 0xE9 as read, while the failing run's error output has it replaced by
    // U+FFFD.
    EXPECT_EQ(ProcessRunner::runRaw("/bin/sh", {"-c", script}, {}, options), "caf\xE9\n");
    try {
        ProcessRunner::runRaw("/bin/sh", {"-c", script + "; exit 3"}, {}, options);
        FAIL() << "a failing child succeeded";
    } catch (const SSHCollectorError& error) {
        EXPECT_EQ(error.kind(), SSHCollectorError::Kind::commandFailed);
        EXPECT_EQ(error.output(), "caf\xEF\xBF\xBD\n");
    }
}

// A launch failure surfaces as std::system_error with ENOENT, not as SSHCollectorError.
TEST_F(ProcessRunnerTest, missingExecutableFailsWithThePlatformError) {
    try {
        ProcessRunner::run(inFolder("no-such-ssh"), {}, {}, options);
        FAIL() << "a missing executable ran";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
    }
}

// Without its folder the output file cannot be created. The run must throw before launching, which
// the absent marker file shows.
TEST_F(ProcessRunnerTest, unusableTemporaryFolderFailsBeforeAnyLaunch) {
    options.temporaryFolder = inFolder("missing");
    EXPECT_THROW(runShell("touch '" + inFolder("launched") + "'"), std::system_error);
    EXPECT_FALSE(std::filesystem::exists(inFolder("launched")));
}

// An hour-long time limit rules the timeout out, so only the earlier stop request can end the run.
TEST_F(ProcessRunnerTest, tokenStoppedBeforeTheRunStopsTheChildAtOnce) {
    options.timeLimitSeconds = 3600;
    std::stop_source source;
    source.request_stop();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(runShell("exec sleep 60", source.get_token()), CancellationError);
    // A stop that is recorded but never acted on would leave the child its whole minute.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

// Creates the file that a waiting child looks for, at the latest when the scope ends.
struct ReleaseOnExit {
    std::string path;
    void now() const { writeFile(path, ""); }
    // Releasing at scope end keeps the child's wait loop from running forever when an assertion
    // leaves the test early.
    ~ReleaseOnExit() {
        if (!std::filesystem::exists(path)) {
            now();
        }
    }
};

// The child notes each termination request ("term" once per request) and stays until the test lets it go or, with
// `exitOnTerm`, exits 0 at the first request. The run must fail with whichever stop came first.
struct PrecedenceCase {
    const char* name;
    double timeLimitSeconds;
    bool timeLimitFirst;
};

class StopPrecedence : public ProcessRunnerTest, public ::testing::WithParamInterface<PrecedenceCase> {
protected:
    // The script appends one line per trapped TERM, so the count is the number of termination
    // requests delivered.
    std::size_t termCount() const {
        const std::string notes = readFile(inFolder("terms"));
        return static_cast<std::size_t>(std::count(notes.begin(), notes.end(), '\n'));
    }
};

TEST_P(StopPrecedence, firstStopWinsOverLaterStopsAndACleanExit) {
    options.timeLimitSeconds = GetParam().timeLimitSeconds;
    // exitOnTerm is set only when cancellation comes first. The child then exits 0 on the first
    // TERM, and the run must still fail with CancellationError rather than succeed.
    const bool exitOnTerm = !GetParam().timeLimitFirst;
    const std::string script = "trap 'echo term >> \"" + inFolder("terms") + "\"" + (exitOnTerm ? "; exit 0" : "") +
                               "' TERM; touch '" + inFolder("ready") + "'; while [ ! -e '" + inFolder("go") +
                               "' ]; do sleep 0.05; done; exit 0";
    std::stop_source source;
    std::exception_ptr failure;
    bool succeeded = false;
    std::jthread run([&] {
        try {
            runShell(script, source.get_token());
            succeeded = true;
        } catch (...) {
            failure = std::current_exception();
        }
    });

    // Declared after the thread, so it lets the child go before the thread is joined, also when an assertion fails.
    const ReleaseOnExit release{inFolder("go")};
    // When the time limit is first, the test waits for its TERM (limit 0.5 s) before cancelling,
    // so cancellation is the later stop.
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(inFolder("ready")); }));
    if (GetParam().timeLimitFirst) {
        ASSERT_TRUE(waitUntil([&] { return termCount() >= 1; })) << "the time limit sent no request";
    }
    source.request_stop();
    // One TERM when cancellation alone signals. Two when the time limit's request came first,
    // since the cancel signals the child again.
    ASSERT_TRUE(waitUntil([&] { return termCount() >= (GetParam().timeLimitFirst ? 2U : 1U); }));
    // Lets the child exit before joining, so the run can return.
    release.now();
    run.join();

    ASSERT_FALSE(succeeded);
    if (!GetParam().timeLimitFirst) {
        EXPECT_THROW(std::rethrow_exception(failure), CancellationError);
        return;
    }
    // The later cancellation must not replace the timeout: the error reports timedOut with the 0.5
    // s limit.
    try {
        std::rethrow_exception(failure);
    } catch (const SSHCollectorError& error) {
        EXPECT_EQ(error.kind(), SSHCollectorError::Kind::timedOut);
        EXPECT_EQ(error.seconds(), 0.5);
    }
}

// The 30 s limit keeps the timeout out of the cancellation case.
INSTANTIATE_TEST_SUITE_P(Stops, StopPrecedence,
                         ::testing::Values(PrecedenceCase{"cancelledChildThatExitsZeroStillFails", 30, false},
                                           PrecedenceCase{"timeLimitThenCancelReportsTheTimeOut", 0.5, true}),
                         testsupport::CaseName{});

using Reason = ProcessLifetime::StopReason;

// One step of a run's bookkeeping: a stop request, the launch, or the end of the run.
struct LifetimeStep {
    enum Kind { stop, start, finish } kind;
    // Read only by stop steps.
    Reason reason = Reason::cancelled;
};

// finalReason is finish()'s result, nullopt when no stop applied. terminateRequests counts calls
// of the callback given to didStart.
struct LifetimeCase {
    const char* name;
    std::vector<LifetimeStep> steps;
    std::optional<Reason> finalReason;
    int terminateRequests;
};

class ProcessLifetimeSequences : public ::testing::TestWithParam<LifetimeCase> {};

TEST_P(ProcessLifetimeSequences, keepsTheFirstReasonAndSignalsOnlyALaunchedChild) {
    ProcessLifetime lifetime;
    int requests = 0;
    std::optional<Reason> reason;
    for (const LifetimeStep& step : GetParam().steps) {
        switch (step.kind) {
        case LifetimeStep::stop:
            lifetime.stop(step.reason);
            break;
        case LifetimeStep::start:
            lifetime.didStart([&requests] { ++requests; });
            break;
        case LifetimeStep::finish:
            reason = lifetime.finish();
            break;
        }
    }
    EXPECT_EQ(reason, GetParam().finalReason);
    EXPECT_EQ(requests, GetParam().terminateRequests);
}

constexpr LifetimeStep kStart{LifetimeStep::start};
constexpr LifetimeStep kFinish{LifetimeStep::finish};
constexpr LifetimeStep kCancel{LifetimeStep::stop, Reason::cancelled};
constexpr LifetimeStep kTimeOut{LifetimeStep::stop, Reason::timedOut};
constexpr LifetimeStep kTooLarge{LifetimeStep::stop, Reason::outputTooLarge};

// A stop before launch is remembered and acted on once the child starts, giving one request. Each
// stop after launch sends a request, but only the first reason is kept. A stop after finish
// reaches no child and leaves the returned result as it was.
INSTANTIATE_TEST_SUITE_P(
    Sequences, ProcessLifetimeSequences,
    ::testing::Values(
        LifetimeCase{"undisturbedRun", {kStart, kFinish}, std::nullopt, 0},
        LifetimeCase{"stopBeforeLaunchActsAtLaunch", {kCancel, kStart, kFinish}, Reason::cancelled, 1},
        LifetimeCase{"cancelThenTimeOutKeepsCancel", {kStart, kCancel, kTimeOut, kFinish}, Reason::cancelled, 2},
        LifetimeCase{"timeOutThenCancelKeepsTimeOut", {kStart, kTimeOut, kCancel, kFinish}, Reason::timedOut, 2},
        LifetimeCase{
            "tooLargeThenCancelKeepsTooLarge", {kStart, kTooLarge, kCancel, kFinish}, Reason::outputTooLarge, 2},
        LifetimeCase{"stopAfterTheEndReachesNoChild", {kStart, kFinish, kCancel}, std::nullopt, 0}),
    testsupport::CaseName{});

struct OutputLimitCase {
    const char* name;
    const char* script;
    std::optional<std::size_t> keptBytes; // absent: the run fails as too large
};

class OutputLimit : public ProcessRunnerTest, public ::testing::WithParamInterface<OutputLimitCase> {};

// Kept cases check the returned size. The rest must fail with outputTooLarge, whose description
// names the 1 MiB limit.
TEST_P(OutputLimit, answerBeyondTheLimitFailsAndNothingIsReadPastIt) {
    options.outputLimitBytes = kMebibyte;
    if (GetParam().keptBytes) {
        EXPECT_EQ(runShell(GetParam().script).size(), *GetParam().keptBytes);
        return;
    }
    try {
        runShell(GetParam().script);
        FAIL() << "an oversized answer was returned";
    } catch (const SSHCollectorError& error) {
        EXPECT_EQ(error.kind(), SSHCollectorError::Kind::outputTooLarge);
        EXPECT_EQ(error.errorDescription(), "SSH 응답이 1MiB를 넘어 중단했습니다.");
    }
}

// 1048577 bytes fail even though the child ends by itself, while exactly 1048576 are returned
// whole, so reaching the limit is allowed and passing it is not.
INSTANTIATE_TEST_SUITE_P(
    Sizes, OutputLimit,
    ::testing::Values(OutputLimitCase{"endlessOutputStopsTheChild", "exec yes", std::nullopt},
                      OutputLimitCase{"oneByteOverAtExit", "head -c 1048577 /dev/zero", std::nullopt},
                      OutputLimitCase{"exactlyTheLimitIsKept", "head -c 1048576 /dev/zero", 1048576}),
    testsupport::CaseName{});

// Defaults: a 30 s time limit, a 64 MiB output limit, 5 s between the termination request and the
// kill, and no size check on every write.
TEST(ProcessRunOptionsDefaults, areTheShippedLimits) {
    const ProcessRunOptions options;
    EXPECT_EQ(options.timeLimitSeconds, 30.0);
    EXPECT_EQ(options.outputLimitBytes, 64 * kMebibyte);
    EXPECT_EQ(options.killAfterSeconds, 5.0);
    EXPECT_FALSE(options.checkSizeOnEveryWrite);
}

// stop is noexcept, so a throwing terminate callback is swallowed, and the reason is still kept
// for finish.
TEST(ProcessLifetimeStop, neverThrowsIntoTheStopCallback) {
    static_assert(noexcept(std::declval<ProcessLifetime&>().stop(ProcessLifetime::StopReason::cancelled)));
    ProcessLifetime lifetime;
    lifetime.didStart([] { throw std::runtime_error("signal failed"); });
    EXPECT_NO_THROW(lifetime.stop(ProcessLifetime::StopReason::cancelled));
    EXPECT_EQ(lifetime.finish(), ProcessLifetime::StopReason::cancelled);
}

// Whether the process `pid` has ended (gone, or a zombie that nothing will run again).
bool hasEnded(const std::string& pid) {
    const std::string stat = readFile("/proc/" + pid + "/stat");
    // The name in /proc/pid/stat is parenthesised and may itself hold ')', so the state letter is
    // read two characters after the last ')'. An empty read or a missing ')' counts as ended.
    const std::size_t close = stat.rfind(')');
    return stat.empty() || close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

// Children that ignore the termination request, the shell's own children among them: the stopped run ends them all
// by the kill, and nothing of the run's group runs on after it returns.
struct StubbornCase {
    const char* name;
    bool cancel;             // else the time limit stops the run
    std::string extraScript; // runs in the foreground after the background writer has started
};

class StubbornChildren : public ProcessRunnerTest, public ::testing::WithParamInterface<StubbornCase> {};

TEST_P(StubbornChildren, areKilledAfterTheGraceAndLeaveNothingBehind) {
    // In cancel cases the hour-long limit leaves cancellation as the only stop; otherwise the
    // limit is 0.2 s. killAfterSeconds is the 0.3 s grace before the kill.
    options.timeLimitSeconds = GetParam().cancel ? 3600 : 0.2;
    options.killAfterSeconds = 0.3;
    // The shell ignores TERM, starts a background writer that inherits the ignored signal, records
    // the writer's pid, signals readiness, runs the extra step and waits.
    const std::string script = "trap '' TERM; (while :; do echo tick >> '" + inFolder("ticks") +
                               "'; sleep 0.02; done) & echo $! > '" + inFolder("writer") + "'; touch '" +
                               inFolder("ready") + "'; " + GetParam().extraScript + "; wait";
    std::stop_source source;
    std::jthread canceller;
    if (GetParam().cancel) {
        // Cancels only after the ready file appears, so the writer is already running when the
        // stop arrives.
        canceller = std::jthread([&] {
            if (waitUntil([&] { return std::filesystem::exists(inFolder("ready")); })) {
                source.request_stop();
            }
        });
    }
    const auto start = std::chrono::steady_clock::now();
    try {
        runShell(script, source.get_token());
        FAIL() << "a stopped run succeeded";
    } catch (const CancellationError&) {
        EXPECT_TRUE(GetParam().cancel);
    } catch (const SSHCollectorError& error) {
        EXPECT_EQ(error.kind(), SSHCollectorError::Kind::timedOut);
        EXPECT_FALSE(GetParam().cancel);
    }
    // At least 300 ms shows the kill waited out the grace; under 20 s shows it did come.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    // Takes the writer's pid up to the newline. The writer must be gone or a zombie within 2 s of
    // the run returning.
    const std::string writer = readFile(inFolder("writer")).substr(0, readFile(inFolder("writer")).find('\n'));
    ASSERT_FALSE(writer.empty());
    EXPECT_TRUE(waitUntil([&] { return hasEnded(writer); }, std::chrono::seconds(2)));
}

// The third case resets the shell's TERM trap, so the shell dies at the request while the writer,
// still ignoring TERM, stays until the kill.
INSTANTIATE_TEST_SUITE_P(Stops, StubbornChildren,
                         ::testing::Values(StubbornCase{"timeLimit", false, "sleep 60"},
                                           StubbornCase{"cancellation", true, "sleep 60"},
                                           StubbornCase{"shellExitsButItsChildStays", true, "trap - TERM; sleep 60"}),
                         testsupport::CaseName{});

// After the time limit's request, a child that ignores it and writes without end is ended by the output limit at
// once, not after the grace.
TEST_F(ProcessRunnerTest, outputLimitHoldsWhileAStoppedChildIsGivenItsGrace) {
    // The child ignores the time limit's request at 0.2 s and writes endlessly from 0.5 s. With an
    // hour-long grace only the output limit can end it, yet the error still names the time limit
    // as the first stop.
    options.timeLimitSeconds = 0.2;
    options.killAfterSeconds = 3600;
    options.outputLimitBytes = kMebibyte;
    try {
        runShell("trap '' TERM; sleep 0.5; exec yes");
        FAIL() << "a stopped run succeeded";
    } catch (const SSHCollectorError& error) {
        EXPECT_EQ(error.kind(), SSHCollectorError::Kind::timedOut);
    }
}

struct OccupiedPathCase {
    const char* name;
    bool asLink;
};

class OutputFileCreation : public ::testing::TestWithParam<OccupiedPathCase> {};

// An existing file or a dangling link at the path must make OutputFile fail with EEXIST. The
// file's content stays as it was, and the link's target is never created.
TEST_P(OutputFileCreation, neverOpensWhatIsAlreadyThereNorFollowsALink) {
    const TemporaryFolder folder;
    const auto path = folder.path() / "Halvorin-taken.log";
    const auto target = folder.path() / "target";
    if (GetParam().asLink) {
        std::filesystem::create_symlink(target, path);
    } else {
        writeFile(path, "kept");
    }
    try {
        OutputFile file(path.string());
        FAIL() << "an occupied path was opened";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::file_exists);
    }
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_TRUE(GetParam().asLink ? std::filesystem::is_symlink(path) : readFile(path) == "kept");
}

INSTANTIATE_TEST_SUITE_P(Paths, OutputFileCreation,
                         ::testing::Values(OccupiedPathCase{"existingFile", false},
                                           OccupiedPathCase{"danglingLink", true}),
                         testsupport::CaseName{});

} // namespace
} // namespace halvorin
