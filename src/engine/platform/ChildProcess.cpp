#include "platform/ChildProcess.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace halvorin {

namespace {

// glibc 2.36 declares pidfd_open without C linkage, so it is reached through syscall().
int openPidfd(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// How often the output size is looked at when the file cannot be watched.
constexpr std::chrono::milliseconds kSizeCheckInterval{100};
// How often a stopped child's group is looked at once the child itself has ended.
constexpr std::chrono::milliseconds kGroupCheckInterval{10};

[[noreturn]] void throwErrno(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

void closeQuietly(int descriptor) {
    if (descriptor >= 0) {
        ::close(descriptor);
    }
}

// A descriptor that is closed when the object ends.
struct OwnedDescriptor {
    int value = -1;

    OwnedDescriptor() = default;
    explicit OwnedDescriptor(int descriptor)
        : value(descriptor) {}
    ~OwnedDescriptor() { closeQuietly(value); }
    OwnedDescriptor(const OwnedDescriptor&) = delete;
    OwnedDescriptor& operator=(const OwnedDescriptor&) = delete;
};

// A descriptor above the standard three for `descriptor`, which is closed when it had to be moved; close-on-exec.
// The child's standard descriptors are built from it, so it must not be one of them itself.
int aboveStandardDescriptors(int descriptor, const std::string& what) {
    if (descriptor > STDERR_FILENO) {
        return descriptor;
    }
    const int moved = ::fcntl(descriptor, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int error = errno;
    ::close(descriptor);
    if (moved < 0) {
        throwErrno(error, what);
    }
    return moved;
}

// `text` in an anonymous in-memory file (no name in any folder, close-on-exec), positioned at its start, for the
// child to read as its standard input. Nothing has to be written while the child runs, so no pipe can fill up.
void writeStandardInput(OwnedDescriptor& input, std::string_view text) {
    const int descriptor = ::memfd_create("halvorin-input", MFD_CLOEXEC);
    if (descriptor < 0) {
        throwErrno(errno, "memfd_create");
    }
    input.value = aboveStandardDescriptors(descriptor, "memfd_create");
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t count = ::write(input.value, text.data() + written, text.size() - written);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            throwErrno(errno, "standard input");
        }
        written += static_cast<std::size_t>(count);
    }
    if (::lseek(input.value, 0, SEEK_SET) != 0) {
        throwErrno(errno, "standard input");
    }
}

// RAII for the posix_spawn attribute objects, which must be destroyed on every way out.
struct SpawnSetup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};

    // `inputDescriptor` below 0: standard input is /dev/null.
    SpawnSetup(int outputDescriptor, int inputDescriptor) {
        if (int error = posix_spawn_file_actions_init(&actions); error != 0) {
            throwErrno(error, "posix_spawn_file_actions_init");
        }
        if (int error = posix_spawnattr_init(&attributes); error != 0) {
            posix_spawn_file_actions_destroy(&actions);
            throwErrno(error, "posix_spawnattr_init");
        }
        try {
            configure(outputDescriptor, inputDescriptor);
        } catch (...) {
            destroy();
            throw;
        }
    }
    ~SpawnSetup() { destroy(); }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

private:
    void configure(int outputDescriptor, int inputDescriptor) {
        if (inputDescriptor < 0) {
            check(posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0));
        } else {
            check(posix_spawn_file_actions_adddup2(&actions, inputDescriptor, STDIN_FILENO));
        }
        check(posix_spawn_file_actions_adddup2(&actions, outputDescriptor, STDOUT_FILENO));
        check(posix_spawn_file_actions_adddup2(&actions, outputDescriptor, STDERR_FILENO));
        check(posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1));
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigfillset(&all);
        check(posix_spawnattr_setsigmask(&attributes, &none));
        check(posix_spawnattr_setsigdefault(&attributes, &all));
        // A group of its own (group id = its pid), so that a stop reaches whatever the child starts.
        check(posix_spawnattr_setpgroup(&attributes, 0));
        check(posix_spawnattr_setflags(&attributes,
                                       POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP));
    }
    static void check(int error) {
        if (error != 0) {
            throwErrno(error, "posix_spawn setup");
        }
    }
    void destroy() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
};

} // namespace

OutputFile::OutputFile(std::string path)
    : m_path(std::move(path)) {
    const int descriptor = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor < 0) {
        throwErrno(errno, m_path);
    }
    try {
        m_descriptor = aboveStandardDescriptors(descriptor, m_path);
    } catch (const std::system_error&) {
        ::unlink(m_path.c_str());
        throw;
    }
    m_watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_watch >= 0 && ::inotify_add_watch(m_watch, m_path.c_str(), IN_MODIFY) < 0) {
        closeQuietly(m_watch);
        m_watch = -1;
    }
}

OutputFile::~OutputFile() {
    closeQuietly(m_watch);
    closeQuietly(m_descriptor);
    ::unlink(m_path.c_str());
}

std::uint64_t OutputFile::size() const {
    struct stat status {};
    if (::fstat(m_descriptor, &status) != 0) {
        throwErrno(errno, m_path);
    }
    return static_cast<std::uint64_t>(status.st_size);
}

std::string OutputFile::read(std::size_t maxBytes) const {
    std::string bytes(static_cast<std::size_t>(std::min<std::uint64_t>(size(), maxBytes)), '\0');
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t count =
            ::pread(m_descriptor, bytes.data() + filled, bytes.size() - filled, static_cast<off_t>(filled));
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            throwErrno(errno, m_path);
        }
        if (count == 0) {
            break;
        }
        filled += static_cast<std::size_t>(count);
    }
    bytes.resize(filled);
    return bytes;
}

void OutputFile::drainChanges() const {
    if (m_watch < 0) {
        return;
    }
    alignas(inotify_event) std::array<char, 4096> events{};
    while (::read(m_watch, events.data(), events.size()) > 0) {
    }
}

ChildProcess::ChildProcess(const std::string& executable, const std::vector<std::string>& arguments,
                           const OutputFile& output, std::string_view standardInput) {
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(executable.c_str()));
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);

    OwnedDescriptor input;
    if (!standardInput.empty()) {
        writeStandardInput(input, standardInput);
    }
    m_wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_wake < 0) {
        throwErrno(errno, "eventfd");
    }
    SpawnSetup setup(output.descriptor(), input.value);
    if (int error = posix_spawn(&m_pid, executable.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
        error != 0) {
        closeQuietly(m_wake);
        throwErrno(error, executable);
    }
    // Until this process reaps it, the child's pid cannot be recycled, so the pidfd names this very child, and the
    // group of that number is the child's.
    m_pidfd = openPidfd(m_pid);
    if (m_pidfd < 0) {
        const int error = errno;
        ::kill(-m_pid, SIGKILL);
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        closeQuietly(m_wake);
        throwErrno(error, "pidfd_open");
    }
}

ChildProcess::~ChildProcess() {
    if (!m_termination) {
        signalGroup(SIGKILL);
        try {
            reap();
        } catch (const std::system_error&) {
            // The child is gone or was reaped elsewhere; nothing more can be done here.
        }
    }
    closeQuietly(m_pidfd);
    closeQuietly(m_wake);
}

void ChildProcess::signalGroup(int signal) noexcept {
    ::kill(-m_pid, signal);
}

void ChildProcess::terminate() noexcept {
    try {
        std::lock_guard lock(m_mutex);
        if (m_reaped) {
            return;
        }
        signalGroup(SIGTERM);
        if (!m_terminateRequestedAt) {
            m_terminateRequestedAt = std::chrono::steady_clock::now();
        }
    } catch (const std::system_error&) {
        // Only a broken mutex throws here; the request is then lost, never the process.
        return;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_wake, &one, sizeof one);
}

std::optional<ChildProcess::TimePoint> ChildProcess::terminateRequestedAt() const {
    std::lock_guard lock(m_mutex);
    return m_terminateRequestedAt;
}

bool ChildProcess::groupIsGone() const noexcept {
    return ::kill(-m_pid, 0) != 0 && errno == ESRCH;
}

void ChildProcess::reap() {
    siginfo_t info{};
    while (::waitid(P_PIDFD, static_cast<id_t>(m_pidfd), &info, WEXITED) != 0) {
        if (errno != EINTR) {
            throwErrno(errno, "waitid");
        }
    }
    {
        std::lock_guard lock(m_mutex);
        m_reaped = true;
    }
    m_termination = Termination{info.si_code == CLD_EXITED, info.si_status};
}

int ChildProcess::pollTimeout(TimePoint now, std::optional<TimePoint> deadline, std::optional<TimePoint> killAt,
                              bool sizeOnTimer) const {
    using namespace std::chrono;
    std::optional<steady_clock::duration> wait;
    const auto atMost = [&](steady_clock::duration limit) {
        wait = wait ? std::min(*wait, limit) : limit;
    };
    if (deadline && !m_termination && !m_deadlineReported) {
        atMost(*deadline - now);
    }
    if (killAt) {
        atMost(*killAt - now);
    }
    if (m_termination) {
        atMost(kGroupCheckInterval);
    }
    if (sizeOnTimer) {
        atMost(kSizeCheckInterval);
    } else if (m_sizeCheckPausedUntil) {
        atMost(*m_sizeCheckPausedUntil - now);
    }
    if (!wait) {
        return -1;
    }
    return static_cast<int>(std::clamp<milliseconds::rep>(ceil<milliseconds>(*wait).count(), 0, 60'000));
}

ChildProcess::WaitResult ChildProcess::wait(std::optional<std::chrono::steady_clock::time_point> deadline,
                                            const OutputFile& output, std::optional<std::uint64_t> outputLimit) {
    return wait(deadline, output, outputLimit, WaitPolicy{});
}

ChildProcess::WaitResult ChildProcess::wait(std::optional<std::chrono::steady_clock::time_point> deadline,
                                            const OutputFile& output, std::optional<std::uint64_t> outputLimit,
                                            const WaitPolicy& policy) {
    using namespace std::chrono;
    const bool watching = outputLimit && output.changeDescriptor() >= 0;
    for (;;) {
        const auto now = steady_clock::now();
        const auto stopAt = terminateRequestedAt();
        const bool overLimit = outputLimit && output.size() > *outputLimit;
        if (overLimit && !m_limitReported) {
            m_limitReported = true;
            return WaitResult::outputLimitPassed;
        }
        // The limit holds while the group is given its time: output past it ends the group at once.
        if (stopAt && !m_killed && (overLimit || now - *stopAt >= policy.killAfter)) {
            signalGroup(SIGKILL);
            m_killed = true;
        }
        if (m_termination) {
            // Without a stop, what the child left running is its own affair; after one, the rest of the group is
            // waited for, then killed.
            if (!stopAt || m_killed || groupIsGone()) {
                return WaitResult::exited;
            }
        } else if (deadline && !m_deadlineReported && now >= *deadline) {
            m_deadlineReported = true;
            return WaitResult::deadlinePassed;
        }
        if (m_sizeCheckPausedUntil && now >= *m_sizeCheckPausedUntil) {
            m_sizeCheckPausedUntil.reset();
        }
        const std::optional<TimePoint> killAt =
            stopAt && !m_killed ? std::optional<TimePoint>(*stopAt + policy.killAfter) : std::nullopt;
        const int timeout = pollTimeout(now, deadline, killAt, outputLimit && !watching);
        std::array<pollfd, 3> descriptors{
            pollfd{m_termination ? -1 : m_pidfd, POLLIN, 0}, pollfd{m_wake, POLLIN, 0},
            pollfd{watching && !m_sizeCheckPausedUntil ? output.changeDescriptor() : -1, POLLIN, 0}};
        if (::poll(descriptors.data(), descriptors.size(), timeout) < 0) {
            if (errno == EINTR) {
                continue;
            }
            throwErrno(errno, "poll");
        }
        if (descriptors[0].revents != 0) {
            reap();
        }
        if (descriptors[1].revents != 0) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t read = ::read(m_wake, &count, sizeof count);
        }
        if (descriptors[2].revents != 0) {
            output.drainChanges();
            if (policy.sizeCheckPause > steady_clock::duration::zero()) {
                m_sizeCheckPausedUntil = steady_clock::now() + policy.sizeCheckPause;
            }
        }
    }
}

} // namespace halvorin
