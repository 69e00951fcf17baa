#include "core/SSHCommands.h"

#include "core/UUID.h"

#include <cstdint>

namespace halvorin::ssh {

namespace {

// The marker line of a section, with the token read at the start ("_<token>", or nothing). printf is built into every
// shell the command runs in, so the token stands in no process's arguments.
std::string printMarker(std::string_view name) {
    return "printf '__HALVORIN_" + std::string(name) + "%s__\\n' \"$tag\"; ";
}

// The token comes as the first line of standard input. Every pid is looked up once; the CWD loop reads the pid list
// line by line because zsh does not split an unquoted expansion, and "|| echo" ends an entry whose working directory
// cannot be read, so it never runs into the next.
std::string collectionCommand() {
    return "read -r token; tag=${token:+_$token}; " + printMarker("HOST") + "hostname; " + printMarker("GPU") +
           "nvidia-smi --query-gpu=index,uuid,name,utilization.gpu,memory.used,memory.total,temperature.gpu,power.draw,"
           "power.limit,driver_version --format=csv,noheader,nounits; " +
           printMarker("PROCESSES") +
           "nvidia-smi --query-compute-apps=gpu_uuid,pid,process_name,used_gpu_memory --format=csv,noheader,nounits "
           "2>/dev/null || true; "
           "pids=$(nvidia-smi --query-compute-apps=pid --format=csv,noheader,nounits 2>/dev/null "
           "| awk '$1 ~ /^[0-9]+$/ {print $1}' | sort -u); " +
           printMarker("PS") +
           "if [ -n \"$pids\" ]; then pid_csv=$(printf '%s\\n' \"$pids\" | paste -sd, -); "
           "ps -p \"$pid_csv\" -o pid=,user:64=,etimes=,args=; fi; " +
           printMarker("CWD") +
           "if [ -n \"$pids\" ]; then printf '%s\\n' \"$pids\" | while read -r p; do "
           "printf '%s\\t' \"$p\"; readlink \"/proc/$p/cwd\" 2>/dev/null || echo; done; fi";
}

constexpr std::int64_t kDefaultSSHPort = 22;

} // namespace

std::string_view remoteCommand() {
    static const std::string command = collectionCommand();
    return command;
}

std::string markerTokenInput(std::string_view markerToken) {
    return std::string(markerToken) + "\n";
}

std::string newMarkerToken() {
    std::string token = UUID::random().uuidString();
    std::erase(token, '-');
    return token;
}

std::vector<std::string> arguments(const ServerConfiguration& server, std::string_view command) {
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

} // namespace halvorin::ssh
