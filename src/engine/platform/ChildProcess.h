#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace halvorin {

// A file that collects a child's output. It is created exclusively (an existing file or link at the path is an
// error, and no link is followed), with mode 0600 and close-on-exec, and removed when the object ends; a failure to
// remove it is ignored. Failures are std::system_error with the platform's text.
class OutputFile {
public:
    explicit OutputFile(std::string path);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    const std::string& path() const { return m_path; }
    int descriptor() const { return m_descriptor; }
    std::uint64_t size() const;
    // The file's first `maxBytes` bytes, or all of it when shorter.
    std::string read(std::size_t maxBytes) const;

    // Readable whenever the file has been written since the last drainChanges(); -1 when the system cannot watch it,
    // and then callers look at the size from time to time instead.
    int changeDescriptor() const { return m_watch; }
    void drainChanges() const;

private:
    std::string m_path;
    int m_descriptor = -1;
    int m_watch = -1;
};

// A child process launched with posix_spawn in a process group of its own: standard output and standard error both
// go to one OutputFile, standard input is the text given or else /dev/null, every descriptor above 2 is closed in the
// child, the signal mask is empty and every signal has its default action. Environment and working directory are
// inherited. Signals go to the child's whole group (a wrapper's own children included) and only while the child is not
// reaped, so they never reach a recycled pid.
class ChildProcess {
public:
    struct Termination {
        bool exited = true; // false: ended by a signal
        int status = 0;     // the exit status, or the number of the signal that ended it
    };

    enum class WaitResult { exited, deadlinePassed, outputLimitPassed };

    // How a wait watches and ends the child.
    struct WaitPolicy {
        // After a termination request, the group gets this long to end before it is killed (SIGKILL).
        std::chrono::steady_clock::duration killAfter = std::chrono::seconds(5);
        // After the output has grown, its size is looked at again no sooner than this, so a child that writes often
        // wakes the wait a few times per run, not once per write. Zero: on every write.
        std::chrono::steady_clock::duration sizeCheckPause = std::chrono::milliseconds(20);
    };

    // `arguments` exclude the program name; the child sees `executable` as its argv[0]. No PATH search. The child reads
    // `standardInput` and then end of file; when it is empty, standard input is /dev/null. The text is handed over
    // in an anonymous in-memory file, never in arguments, the environment or a file with a name, so it suits a secret.
    // Throws std::system_error when the child cannot be launched.
    ChildProcess(const std::string& executable, const std::vector<std::string>& arguments, const OutputFile& output,
                 std::string_view standardInput = {});
    // A child still running here is killed with its group and reaped, so none outlives its owner.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return m_pid; }

    // Asks the child's group to terminate (SIGTERM) and starts the time after which wait() kills it. Safe from any
    // thread at any time; no effect once the child has been reaped.
    void terminate() noexcept;

    // Blocks until the child exits, `deadline` passes, or `output` holds more than `outputLimit` bytes; each of the
    // last two is reported once. After a termination request the wait also kills the group once `killAfter` has
    // passed, or at once when the output passes the limit; and when the child exits, it waits for the rest of its
    // group to end, within the same time. Once it has returned `exited`, termination() is set and later calls return
    // `exited` at once.
    WaitResult wait(std::optional<std::chrono::steady_clock::time_point> deadline, const OutputFile& output,
                    std::optional<std::uint64_t> outputLimit, const WaitPolicy& policy);
    // The same with the default policy, for callers that need no other kill delay or size-check pause. An overload
    // rather than a default argument: WaitPolicy's member defaults cannot be used inside this class's own body.
    WaitResult wait(std::optional<std::chrono::steady_clock::time_point> deadline, const OutputFile& output,
                    std::optional<std::uint64_t> outputLimit);

    const std::optional<Termination>& termination() const { return m_termination; }

private:
    using TimePoint = std::chrono::steady_clock::time_point;

    void reap();
    void signalGroup(int signal) noexcept;
    std::optional<TimePoint> terminateRequestedAt() const;
    bool groupIsGone() const noexcept;
    int pollTimeout(TimePoint now, std::optional<TimePoint> deadline, std::optional<TimePoint> killAt,
                    bool sizeOnTimer) const;

    pid_t m_pid = -1;
    int m_pidfd = -1;
    int m_wake = -1; // readable after a termination request
    mutable std::mutex m_mutex;
    bool m_reaped = false;                           // guarded by m_mutex
    std::optional<TimePoint> m_terminateRequestedAt; // guarded by m_mutex
    // The waiting thread's own state.
    bool m_killed = false;
    bool m_deadlineReported = false;
    bool m_limitReported = false;
    std::optional<TimePoint> m_sizeCheckPausedUntil;
    std::optional<Termination> m_termination;
};

} // namespace halvorin
