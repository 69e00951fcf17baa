/*
 * Prepares fake GPU server state on disk and manages the fake sshd host that serves it.
 * FakeGpuState writes files that the fake tools read — GPU and process rows, journal, agent
 * install, flags — and reads back what those tools wrote. FakeGpuHost drives the start and stop
 * scripts and reads the port that start.sh leaves in the host folder. sshExecutableFor joins the
 * two with a generated shell wrapper that carries a state folder to the host's ssh.
 */
#include "support/FakeGpuHost.h"

#include <cstdlib>
#include <sstream>
#include <stdexcept>

#ifndef HALVORIN_SOURCE_DIR
#error "HALVORIN_SOURCE_DIR must name the source tree"
#endif

namespace halvorin::testsupport {

namespace {

std::filesystem::path fakeHostScripts() {
    return std::filesystem::path(HALVORIN_SOURCE_DIR) / "testing/fake-gpu-host";
}

std::filesystem::path fakeAgentPackage() {
    return fakeHostScripts() / "agent/halvorin";
}

// Each row ends with a newline, last one included, so {"a","b"} gives "a\nb\n" and an empty list
// gives an empty file.
std::string joinedLines(const std::vector<std::string>& rows) {
    std::string text;
    for (const std::string& row : rows) {
        text += row;
        text += '\n';
    }
    return text;
}

// Single quotes for a POSIX shell word.
std::string shellQuoted(const std::string& text) {
    // Each embedded quote becomes '\'' (close, escaped quote, reopen), so it's gives 'it'\''s'.
    std::string quoted = "'";
    for (char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

} // namespace

FakeGpuState::FakeGpuState(std::filesystem::path folder)
    : m_folder(std::move(folder)) {
    // The folder is created and both row files are written empty, so a new state starts with no
    // GPUs and no processes.
    std::filesystem::create_directories(m_folder);
    setGpuRows({});
    setComputeAppRows({});
}

void FakeGpuState::setGpuRows(const std::vector<std::string>& rows) const {
    writeFile(m_folder / "gpus.csv", joinedLines(rows));
}

void FakeGpuState::setComputeAppRows(const std::vector<std::string>& rows) const {
    writeFile(m_folder / "apps.csv", joinedLines(rows));
}

// The command form copies agent.py alone as an executable file with mode 0755. The module form
// copies the whole package directory. Both overwrite an earlier install.
void FakeGpuState::installAgent(AgentInstall install) const {
    using std::filesystem::copy_options;
    switch (install) {
    case AgentInstall::command:
        std::filesystem::create_directories(m_folder / "bin");
        std::filesystem::copy_file(fakeAgentPackage() / "agent.py", m_folder / "bin/halvorin-agent",
                                   copy_options::overwrite_existing);
        std::filesystem::permissions(m_folder / "bin/halvorin-agent", std::filesystem::perms(0755));
        break;
    case AgentInstall::pythonModule:
        std::filesystem::create_directories(m_folder / "python/halvorin");
        std::filesystem::copy(fakeAgentPackage(), m_folder / "python/halvorin",
                              copy_options::recursive | copy_options::overwrite_existing);
        break;
    }
}

void FakeGpuState::setJournalLines(const std::vector<std::string>& lines) const {
    writeFile(m_folder / "journal.jsonl", joinedLines(lines));
}

std::vector<std::string> FakeGpuState::agentCursors() const {
    std::vector<std::string> cursors;
    // Each line of agent-cursors is one cursor, in the order the agent ran its exports.
    std::istringstream calls(readFile(m_folder / "agent-cursors"));
    for (std::string cursor; std::getline(calls, cursor);) {
        cursors.push_back(cursor);
    }
    return cursors;
}

void FakeGpuState::recordCommandLines() const {
    // Creates an empty marker file; only its presence counts.
    writeFile(m_folder / "record-command-lines", "");
}

std::string FakeGpuState::recordedCommandLines() const {
    // When nothing has been recorded yet, an empty string is returned rather than reading a
    // missing file.
    return std::filesystem::exists(m_folder / "command-lines") ? readFile(m_folder / "command-lines") : std::string{};
}

std::filesystem::path FakeGpuState::fakeToolsFolder() {
    return fakeHostScripts() / "bin";
}

std::unique_ptr<FakeGpuHost> FakeGpuHost::start(const std::filesystem::path& folder) {
    // A nonzero exit from start.sh throws. On success the host is owned, so its destructor runs
    // stop.sh.
    if (runToEnd({"/bin/sh", (fakeHostScripts() / "start.sh").string(), folder.string()}) != 0) {
        throw std::runtime_error("the fake GPU host did not start in " + folder.string());
    }
    return std::unique_ptr<FakeGpuHost>(new FakeGpuHost(folder, true));
}

const FakeGpuHost& FakeGpuHost::shared() {
    // The function-local static is built once, with thread-safe initialisation. A host given by
    // the variable is adopted without ownership and is never stopped here. The inner static folder
    // finishes construction before the host does, so it is destroyed after the host's stop.sh has
    // run.
    static const std::unique_ptr<FakeGpuHost> host = [] {
        if (const char* folder = std::getenv(kFolderVariable); folder != nullptr && *folder != '\0') {
            return std::unique_ptr<FakeGpuHost>(new FakeGpuHost(folder, false));
        }
        static const TemporaryFolder folder("halvorin-fake-gpu-host");
        return start(folder.path());
    }();
    return *host;
}

FakeGpuHost::FakeGpuHost(std::filesystem::path folder, bool owned)
    : m_folder(std::move(folder))
    , m_owned(owned) {
    const std::string port = readFile(m_folder / "port");
    // strtoll yields 0 for an empty or non-numeric file, so a missing port and a zero port both
    // throw.
    m_port = std::strtoll(port.c_str(), nullptr, 10);
    if (m_port <= 0) {
        throw std::runtime_error("the fake GPU host in " + m_folder.string() + " has no port");
    }
}

FakeGpuHost::~FakeGpuHost() {
    if (m_owned) {
        runToEnd({"/bin/sh", (fakeHostScripts() / "stop.sh").string(), m_folder.string()});
    }
}

std::filesystem::path FakeGpuHost::sshExecutableFor(const FakeGpuState& state) const {
    const std::filesystem::path wrapper = state.folder() / "ssh";
    const std::string variable = FakeGpuState::kStateVariable;
    // The wrapper sets and exports the state variable to the quoted state folder, then execs the
    // host's ssh wrapper with the original arguments intact through "$@".
    writeFile(wrapper,
              "#!/bin/sh\n" + variable + "=" + shellQuoted(state.folder().string()) + "\nexport " + variable +
                  "\nexec " + shellQuoted(sshWrapper().string()) + " \"$@\"\n",
              true);
    return wrapper;
}

} // namespace halvorin::testsupport
