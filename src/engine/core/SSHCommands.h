#pragma once

#include "core/Model.h"

#include <string>
#include <string_view>
#include <vector>

// What SSHSnapshotCollector hands the OpenSSH client, for the collector and for tests and benchmarks that run the same
// command or arguments themselves. Callers use the collector.
namespace halvorin::ssh {

// The collection command: POSIX shell, one line, run by the server's login shell. It prints the sections HOST, GPU,
// PROCESSES, PS and CWD, each after its marker line ("__HALVORIN_GPU__"), and exits 0 even when nvidia-smi fails.
std::string_view remoteCommand();
// The same command with the poll's token in every marker line ("__HALVORIN_GPU_<token>__"). The token must be
// letters and digits only; the parser then accepts only markers that carry it.
std::string remoteCommand(std::string_view markerToken);
// A fresh random token for one poll: 32 upper-case hexadecimal digits.
std::string newMarkerToken();

// The client's arguments for one command on `server`: no terminal, no prompts, one 8-second connection attempt,
// keep-alives every 5 seconds with 3 allowed to go unanswered, "-p" with the port unless it is 22, then "--" so that a
// host beginning with "-" is never read as an option, the host exactly as stored, and the command.
std::vector<std::string> arguments(const ServerConfiguration& server, std::string_view command);

} // namespace halvorin::ssh
