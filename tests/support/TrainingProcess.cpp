/*
 * Starts a python3 process that sleeps until killed, for tests that look for training jobs among
 * the system's processes. The constructor writes the script and spawns it, optionally through
 * setpriv to change user. It then polls /proc/<pid>/cmdline until that reads as commandLine(),
 * while the destructor kills and reaps the same pid. accountWithLongName scans the password
 * database for a user to pass as the account.
 */
#include "support/TrainingProcess.h"

#include "support/TemporaryFolder.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace halvorin::testsupport {

namespace {

// Sleeps until killed. It asks for the parent-death signal itself, after any change of user (which clears it), and
// leaves at once if its parent is already gone.
constexpr const char* kTrainingScript = R"(import ctypes, os, signal, sys, time
PR_SET_PDEATHSIG = 1
ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
if os.getppid() != int(os.environ["HALVORIN_TRAINING_PARENT"]):
    sys.exit(0)
while True:
    time.sleep(3600)
)";

// How long the constructor waits for the child's command line before killing it and throwing.
constexpr std::chrono::seconds kStartLimit{20};

// Arguments that each end in a NUL become one line with single blanks, so python3, train.py and -x
// read as "/usr/bin/python3 train.py -x".
std::string commandLineOf(pid_t pid) {
    std::string raw = readFile("/proc/" + std::to_string(pid) + "/cmdline");
    if (!raw.empty() && raw.back() == '\0') {
        raw.pop_back();
    }
    for (char& c : raw) {
        c = c == '\0' ? ' ' : c;
    }
    return raw;
}

} // namespace

TrainingProcess::TrainingProcess(const std::filesystem::path& workingFolder, std::vector<std::string> arguments,
                                 std::optional<Account> account) {
    std::filesystem::create_directories(workingFolder);
    writeFile(workingFolder / "train.py", kTrainingScript);
    // m_argv holds only the python command without setpriv, because that is the line the process
    // shows once setpriv has handed over to python.
    m_argv = {"/usr/bin/python3", "train.py"};
    m_argv.insert(m_argv.end(), arguments.begin(), arguments.end());

    std::vector<std::string> launch;
    if (account) {
        launch = {"/usr/bin/setpriv", "--reuid=" + std::to_string(account->uid),
                  "--regid=" + std::to_string(account->gid), "--clear-groups"};
    }
    launch.insert(launch.end(), m_argv.begin(), m_argv.end());
    std::vector<char*> argv;
    for (std::string& argument : launch) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    // The script compares its parent pid with this value and exits if they differ, so a child
    // whose test process already died does not linger.
    std::vector<std::string> environment{"HALVORIN_TRAINING_PARENT=" + std::to_string(::getpid())};
    for (char** entry = environ; *entry != nullptr; ++entry) {
        environment.emplace_back(*entry);
    }
    std::vector<char*> envp;
    for (std::string& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Running in workingFolder lets the relative train.py resolve; stdin comes from /dev/null
    // while stdout and stderr are inherited.
    posix_spawn_file_actions_addchdir_np(&actions, workingFolder.c_str());
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    const int error = posix_spawn(&m_pid, launch.front().c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        throw std::runtime_error("cannot start " + launch.front());
    }
    const std::string expected = commandLine();
    const auto giveUp = std::chrono::steady_clock::now() + kStartLimit;
    // Until setpriv has switched to python, the line still reads as setpriv's own, so returning
    // earlier could hand tests a process that does not yet look like a training rank.
    while (commandLineOf(m_pid) != expected) {
        if (std::chrono::steady_clock::now() > giveUp) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
            throw std::runtime_error("the training process never showed its command line");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

TrainingProcess::~TrainingProcess() {
    ::kill(m_pid, SIGKILL);
    // Reaping, retried when a signal interrupts it, leaves no zombie behind.
    while (::waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Example: m_argv of /usr/bin/python3, train.py, --rank, 0 gives "/usr/bin/python3 train.py --rank
// 0".
std::string TrainingProcess::commandLine() const {
    std::string line;
    for (const std::string& argument : m_argv) {
        line += line.empty() ? "" : " ";
        line += argument;
    }
    return line;
}

std::optional<TrainingProcess::Account> TrainingProcess::accountWithLongName() {
    std::optional<Account> found;
    ::setpwent();
    while (const passwd* entry = ::getpwent()) {
        // The first entry with a name over 8 characters wins; the std::string copies that name
        // before later getpwent calls reuse its storage.
        if (std::string_view(entry->pw_name).size() > 8) {
            found = Account{entry->pw_name, entry->pw_uid, entry->pw_gid};
            break;
        }
    }
    ::endpwent();
    return found;
}

} // namespace halvorin::testsupport
