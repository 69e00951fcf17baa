#include "core/SSHSnapshotCollector.h"

#include "core/ExperimentEventFetch.h"
#include "core/ExperimentEventParser.h"
#include "core/SSHCollectorError.h"
#include "core/Text.h"
#include "core/UUID.h"

#include <string>

#include <utility>

namespace halvorin {

namespace {

// Every pid is looked up once; the CWD loop reads the pid list line by line because zsh does not split an unquoted
// expansion, and "|| echo" ends an entry whose working directory cannot be read, so it never runs into the next.
// `marker(name)` gives the marker line for a section.
template <typename Marker> std::string collectionCommand(Marker marker) {
    return "printf '" + marker("HOST") + "\\n'; hostname; printf '" + marker("GPU") +
           "\\n'; "
           "nvidia-smi --query-gpu=index,uuid,name,utilization.gpu,memory.used,memory.total,temperature.gpu,power.draw,"
           "power.limit,driver_version --format=csv,noheader,nounits; printf '" +
           marker("PROCESSES") +
           "\\n'; "
           "nvidia-smi --query-compute-apps=gpu_uuid,pid,process_name,used_gpu_memory --format=csv,noheader,nounits "
           "2>/dev/null || true; "
           "pids=$(nvidia-smi --query-compute-apps=pid --format=csv,noheader,nounits 2>/dev/null "
           "| awk '$1 ~ /^[0-9]+$/ {print $1}' | sort -u); printf '" +
           marker("PS") +
           "\\n'; "
           "if [ -n \"$pids\" ]; then pid_csv=$(printf '%s\\n' \"$pids\" | paste -sd, -); "
           "ps -p \"$pid_csv\" -o pid=,user:64=,etimes=,args=; fi; printf '" +
           marker("CWD") +
           "\\n'; "
           "if [ -n \"$pids\" ]; then printf '%s\\n' \"$pids\" | while read -r p; do "
           "printf '%s\\t' \"$p\"; readlink \"/proc/$p/cwd\" 2>/dev/null || echo; done; fi";
}

constexpr std::int64_t kDefaultSSHPort = 22;

// A host that is empty once spaces and tabs are trimmed starts no child; any other host is passed on as stored.
void requireHost(const ServerConfiguration& server) {
    if (trimmed(server.sshHost, CharacterSet::whitespaces).empty()) {
        throw SSHCollectorError::emptyHost();
    }
}

} // namespace

SSHSnapshotCollector::SSHSnapshotCollector(std::string sshExecutable, ProcessRunOptions runOptions, const Clock& clock)
    : m_sshExecutable(std::move(sshExecutable))
    , m_runOptions(std::move(runOptions))
    , m_clock(clock) {}

std::string_view SSHSnapshotCollector::remoteCommand() {
    static const std::string command =
        collectionCommand([](std::string_view name) { return "__HALVORIN_" + std::string(name) + "__"; });
    return command;
}

std::string SSHSnapshotCollector::remoteCommand(std::string_view markerToken) {
    return collectionCommand([markerToken](std::string_view name) {
        return "__HALVORIN_" + std::string(name) + "_" + std::string(markerToken) + "__";
    });
}

std::string SSHSnapshotCollector::newMarkerToken() {
    std::string token = UUID::random().uuidString();
    std::erase(token, '-');
    return token;
}

std::vector<std::string> SSHSnapshotCollector::sshArguments(const ServerConfiguration& server,
                                                            std::string_view command) {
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
    if (server.port != kDefaultSSHPort) {
        arguments.emplace_back("-p");
        arguments.push_back(std::to_string(server.port));
    }
    arguments.emplace_back("--");
    arguments.push_back(server.sshHost);
    arguments.emplace_back(command);
    return arguments;
}

HostSnapshot SSHSnapshotCollector::collect(const ServerConfiguration& server, std::stop_token stop) {
    requireHost(server);
    // Text that the server's processes print cannot know this token, so it cannot open or skip a section.
    const std::string token = newMarkerToken();
    const std::int64_t start = m_clock.monotonicNanoseconds();
    std::string output =
        ProcessRunner::run(m_sshExecutable, sshArguments(server, remoteCommand(token)), std::move(stop), m_runOptions);
    const std::int64_t latencyMilliseconds = (m_clock.monotonicNanoseconds() - start) / 1'000'000;
    const Date capturedAt = Date::fromSecondsSince1970(m_clock.wallSeconds());
    return m_parser.parse(output, server.id, latencyMilliseconds, capturedAt, token,
                          NVIDIAOutputParser::Encoding::validUTF8);
}

ExperimentEventBatch SSHSnapshotCollector::collectExperimentEvents(const ServerConfiguration& server,
                                                                   const std::optional<std::string>& since,
                                                                   std::stop_token stop) {
    requireHost(server);
    const std::string output = ProcessRunner::runRaw(m_sshExecutable, sshArguments(server, agentExportCommand(since)),
                                                     std::move(stop), m_runOptions);
    return ExperimentEventParser::parse(output);
}

} // namespace halvorin
