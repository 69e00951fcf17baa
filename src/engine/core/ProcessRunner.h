#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace halvorin {

struct ProcessRunOptions {
    static constexpr double kDefaultTimeLimitSeconds = 30.0;
    static constexpr std::uint64_t kDefaultOutputLimitBytes = 64ULL * 1024 * 1024;
    static constexpr double kDefaultKillAfterSeconds = 5.0;

    // Seconds from launch after which the child is asked to terminate and the run fails with the time-out.
    double timeLimitSeconds = kDefaultTimeLimitSeconds;
    // Where the run's output file lives; empty: $XDG_RUNTIME_DIR, else $TMPDIR, else /tmp.
    std::filesystem::path temporaryFolder;
    // Combined output beyond this many bytes stops the child and fails the run.
    std::uint64_t outputLimitBytes = kDefaultOutputLimitBytes;
    // Seconds a stopped child's process group is given to end after the termination request before it is killed.
    double killAfterSeconds = kDefaultKillAfterSeconds;
    // For benchmarks only: look at the output size on every write of the child, as the runner once did, instead of
    // at most once per pause.
    bool checkSizeOnEveryWrite = false;
};

// What one run, its stop callback and its limits share. The first stop reason is kept; every stop request asks a
// launched child to terminate, and a request that comes before the launch is acted on at the launch. The lock is
// never held while the child is signalled, and a stop request allocates nothing and throws nothing, since it runs
// inside a stop callback.
class ProcessLifetime {
public:
    enum class StopReason { cancelled, timedOut, outputTooLarge };

    // `terminate` asks the launched child to end; it may be called from any thread, any number of times. What it
    // refers to (the child) is kept alive by it until the lifetime finishes and the last stop request has returned.
    void didStart(std::function<void()> terminate);
    void stop(StopReason reason) noexcept;
    // Ends the bookkeeping and gives the first stop reason; later requests reach no child.
    std::optional<StopReason> finish();

private:
    std::mutex m_mutex;
    std::shared_ptr<const std::function<void()>> m_terminate;
    bool m_started = false;
    std::optional<StopReason> m_reason;
};

// Runs one child process to its end and returns its combined output.
class ProcessRunner {
public:
    // Launches `executable` (a full path; `arguments` exclude the program name) with standard output and standard
    // error on one fresh temporary file, and blocks the calling thread until the child exits. The child reads
    // `standardInput` and then end of file (/dev/null when it is empty); it never appears in any process's arguments.
    // Returns the output, repaired to valid UTF-8, when the child exits with status 0. Thread-safe; runs are
    // independent.
    //
    // The child runs in a process group of its own. A stop request on `stop` or the time limit asks the group to
    // terminate (SIGTERM) and kills it (SIGKILL) when it is still there after killAfterSeconds; output beyond the
    // limit ends the group at once. The run waits for the child's exit and, after a stop, for the rest of its group.
    // The first of these to happen decides the failure, whatever the child's status: CancellationError,
    // SSHCollectorError::timedOut or SSHCollectorError::outputTooLarge. A token already stopped still launches the
    // child and stops it at once. Otherwise a non-zero status fails with SSHCollectorError::commandFailed. File and
    // launch failures are std::system_error. The output file is removed on every way out.
    static std::string run(const std::string& executable, const std::vector<std::string>& arguments,
                           std::stop_token stop = {}, const ProcessRunOptions& options = {},
                           std::string_view standardInput = {});

    // As run(), but a successful run returns the output bytes as written, for readers that judge the encoding line
    // by line. The output carried by SSHCollectorError::commandFailed is repaired all the same.
    static std::string runRaw(const std::string& executable, const std::vector<std::string>& arguments,
                              std::stop_token stop = {}, const ProcessRunOptions& options = {},
                              std::string_view standardInput = {});
};

} // namespace halvorin
