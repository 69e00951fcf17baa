#pragma once

#include "core/Model.h"

#include <string>
#include <string_view>
#include <vector>

// What SSHSnapshotCollector hands the OpenSSH client, for the collector and for tests and benchmarks that run the same
// command or arguments themselves. Callers use the collector.
namespace halvorin::ssh {

// The collection command: POSIX shell, one line, run by the server's login shell (bash, dash or zsh). It prints the
// sections HOST, GPU, PROCESSES, PS and CWD, each after its marker line, and exits 0 even when nvidia-smi fails. It
// first reads one line from its standard input, the poll's token, and puts it in every marker line
// ("__HALVORIN_GPU_<token>__"); with nothing to read, the markers are plain ("__HALVORIN_GPU__"). The token thus
// stands in no process's arguments, where any user of the server could read it and forge a marker.
std::string_view remoteCommand();
// The standard input that hands `markerToken` to remoteCommand(). The token must be letters and digits only; the
// parser then accepts only markers that carry it.
std::string markerTokenInput(std::string_view markerToken);
// A fresh random token for one poll: 32 upper-case hexadecimal digits.
std::string newMarkerToken();

// The client's arguments for one command on `server`: no terminal, no prompts, one 8-second connection attempt,
// keep-alives every 5 seconds with 3 allowed to go unanswered, "-p" with the port unless it is 22, then "--" so that a
// host beginning with "-" is never read as an option, the host exactly as stored, and the command.
std::vector<std::string> arguments(const ServerConfiguration& server, std::string_view command);

} // namespace halvorin::ssh
