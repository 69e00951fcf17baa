#pragma once

#include "core/ExperimentEventSource.h"
#include "core/Model.h"
#include "core/NVIDIAOutputParser.h"
#include "core/ProcessRunner.h"
#include "platform/Clock.h"

#include <optional>
#include <stop_token>
#include <string>

namespace halvorin {

// Where snapshots come from. Implementations are thread-safe; concurrent calls are independent.
class TelemetrySource {
public:
    virtual ~TelemetrySource() = default;
    // One poll of `server`. A stop request ends the poll with CancellationError.
    virtual HostSnapshot collect(const ServerConfiguration& server, std::stop_token stop = {}) = 0;
};

// Polls a server by running the system's OpenSSH client once with one fixed remote command (SSHCommands.h), and parses
// the answer; fetches the server agent's experiment events the same way. Holds no state between calls; the user's SSH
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

private:
    std::string m_sshExecutable;
    ProcessRunOptions m_runOptions;
    const Clock& m_clock;
    NVIDIAOutputParser m_parser;
};

} // namespace halvorin
