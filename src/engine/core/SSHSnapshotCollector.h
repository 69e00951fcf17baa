#pragma once

#include "core/ExperimentEventSource.h"
#include "core/Model.h"
#include "core/NVIDIAOutputParser.h"
#include "core/ProcessRunner.h"
#include "platform/Clock.h"

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace halvorin {

// Where snapshots come from. Implementations are thread-safe; concurrent calls are independent.
class TelemetrySource {
public:
    virtual ~TelemetrySource() = default;
    // One poll of `server`. A stop request ends the poll with CancellationError.
    virtual HostSnapshot collect(const ServerConfiguration& server, std::stop_token stop = {}) = 0;
};

// Polls a server by running the system's OpenSSH client once with one fixed remote command, and parses the answer;
// fetches the server agent's experiment events the same way. Holds no state between calls; the user's SSH
// configuration, keys and known hosts apply unchanged.
class SSHSnapshotCollector final : public TelemetrySource, public ExperimentEventSource {
public:
    static constexpr const char* kDefaultSSHExecutable = "/usr/bin/ssh";

    explicit SSHSnapshotCollector(std::string sshExecutable = kDefaultSSHExecutable, ProcessRunOptions runOptions = {},
                                  const Clock& clock = SystemClock::shared());

    // Fails with SSHCollectorError (an empty host starts no child), CancellationError, std::system_error from the
    // runner, or NVIDIAOutputParserError. The latency runs on the clock's monotonic time from just before the launch
    // to just after the answer has been read and decoded; parsing is not part of it. capturedAt is the wall time
    // after that.
    HostSnapshot collect(const ServerConfiguration& server, std::stop_token stop = {}) override;

    // Runs agentExportCommand(since) with the same client, arguments, runner and limits as a poll and parses the
    // answer's bytes as they came, so a journal line that is not UTF-8 is dropped rather than repaired into an
    // event. Fails as the run does (SSHCollectorError, CancellationError, std::system_error); measures no latency.
    ExperimentEventBatch collectExperimentEvents(const ServerConfiguration& server,
                                                 const std::optional<std::string>& since,
                                                 std::stop_token stop = {}) override;

    // The collection command: POSIX shell, one line, run by the server's login shell. It prints the sections HOST,
    // GPU, PROCESSES, PS and CWD, each after its marker line ("__HALVORIN_GPU__"), and exits 0 even when nvidia-smi
    // fails.
    static std::string_view remoteCommand();
    // The same command with the poll's token in every marker line ("__HALVORIN_GPU_<token>__"). The token must be
    // letters and digits only; the parser then accepts only markers that carry it.
    static std::string remoteCommand(std::string_view markerToken);
    // A fresh random token for one poll: 32 upper-case hexadecimal digits.
    static std::string newMarkerToken();

    // The client's arguments for one command on `server`: no terminal, no prompts, one 8-second connection attempt,
    // keep-alives every 5 seconds with 3 allowed to go unanswered, "-p" with the port unless it is 22, then "--" so
    // that a host beginning with "-" is never read as an option, the host exactly as stored, and the command.
    static std::vector<std::string> sshArguments(const ServerConfiguration& server, std::string_view command);

private:
    std::string m_sshExecutable;
    ProcessRunOptions m_runOptions;
    const Clock& m_clock;
    NVIDIAOutputParser m_parser;
};

} // namespace halvorin
