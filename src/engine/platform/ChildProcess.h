#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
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

// A child process launched with posix_spawn: standard output and standard error both go to one OutputFile,
// standard input is /dev/null, every descriptor above 2 is closed in the child, the signal mask is empty and every
// signal has its default action. Environment and working directory are inherited. The child is tracked through a
// pidfd, so signals never reach a recycled pid.
class ChildProcess {
public:
    struct Termination {
        bool exited = true; // false: ended by a signal
        int status = 0;     // the exit status, or the number of the signal that ended it
    };

    enum class WaitResult { exited, deadlinePassed, outputLimitPassed };

    // `arguments` exclude the program name; the child sees `executable` as its argv[0]. No PATH search.
    // Throws std::system_error when the child cannot be launched.
    ChildProcess(const std::string& executable, const std::vector<std::string>& arguments, const OutputFile& output);
    // A child still running here is killed and reaped, so none outlives its owner.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return m_pid; }

    // Asks the child to terminate (SIGTERM). Safe from any thread at any time; no effect once the child has ended.
    void terminate() const noexcept;

    // Blocks until the child exits, `deadline` passes, or `output` holds more than `outputLimit` bytes, whichever
    // comes first. Once it has returned `exited`, termination() is set and later calls return `exited` at once.
    WaitResult wait(std::optional<std::chrono::steady_clock::time_point> deadline, const OutputFile& output,
                    std::optional<std::uint64_t> outputLimit);

    const std::optional<Termination>& termination() const { return m_termination; }

private:
    void reap();

    pid_t m_pid = -1;
    int m_pidfd = -1;
    std::optional<Termination> m_termination;
};

} // namespace halvorin
