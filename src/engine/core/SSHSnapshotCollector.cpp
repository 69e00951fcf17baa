#include "core/SSHSnapshotCollector.h"

#include "core/ExperimentEventFetch.h"
#include "core/ExperimentEventParser.h"
#include "core/SSHCollectorError.h"
#include "core/SSHCommands.h"
#include "core/Text.h"

#include <string>
#include <utility>

namespace halvorin {

namespace {

// A host that is empty once spaces and tabs are trimmed starts no child; any other host is passed on as stored.
void requireHost(const ServerConfiguration& server) {
    if (trimmedView(server.sshHost, CharacterSet::whitespaces).empty()) {
        throw SSHCollectorError::emptyHost();
    }
}

} // namespace

SSHSnapshotCollector::SSHSnapshotCollector(std::string sshExecutable, ProcessRunOptions runOptions, const Clock& clock)
    : m_sshExecutable(std::move(sshExecutable))
    , m_runOptions(std::move(runOptions))
    , m_clock(clock) {}

HostSnapshot SSHSnapshotCollector::collect(const ServerConfiguration& server, std::stop_token stop) {
    requireHost(server);
    // Text that the server's processes print cannot know this token, so it cannot open or skip a section. It travels
    // on the client's standard input, never in arguments that other users of either machine can read.
    const std::string token = ssh::newMarkerToken();
    const std::int64_t start = m_clock.monotonicNanoseconds();
    std::string output = ProcessRunner::run(m_sshExecutable, ssh::arguments(server, ssh::remoteCommand()),
                                            std::move(stop), m_runOptions, ssh::markerTokenInput(token));
    const std::int64_t latencyMilliseconds = (m_clock.monotonicNanoseconds() - start) / 1'000'000;
    const Date capturedAt = Date::fromSecondsSince1970(m_clock.wallSeconds());
    return m_parser.parse(output, server.id, latencyMilliseconds, capturedAt, token,
                          NVIDIAOutputParser::Encoding::validUTF8);
}

ExperimentEventBatch SSHSnapshotCollector::collectExperimentEvents(const ServerConfiguration& server,
                                                                   const std::optional<std::string>& since,
                                                                   std::stop_token stop) {
    requireHost(server);
    const std::string output = ProcessRunner::runRaw(m_sshExecutable, ssh::arguments(server, agentExportCommand(since)),
                                                     std::move(stop), m_runOptions);
    return ExperimentEventParser::parse(output);
}

} // namespace halvorin
