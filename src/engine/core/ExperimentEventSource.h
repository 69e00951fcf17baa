#pragma once

#include "core/ExperimentEvent.h"
#include "core/Model.h"

#include <optional>
#include <stop_token>
#include <string>

namespace halvorin {

// Asks a server for the experiment events its agent recorded since a cursor.
class ExperimentEventSource {
public:
    virtual ~ExperimentEventSource() = default;

    // `since` is the cursor of the server's last stored batch, or nothing before the first. A server without the
    // agent answers with an empty batch whose isAgentAvailable is false; that is no error. Fails with the
    // implementation's errors for the fetch itself (no host, the SSH run, its time limit, a requested stop); the
    // content of the answer never fails. Safe to call for several servers at once.
    virtual ExperimentEventBatch collectExperimentEvents(const ServerConfiguration& server,
                                                         const std::optional<std::string>& since,
                                                         std::stop_token stop = {}) = 0;

protected:
    ExperimentEventSource() = default;
    ExperimentEventSource(const ExperimentEventSource&) = default;
    ExperimentEventSource& operator=(const ExperimentEventSource&) = default;
};

} // namespace halvorin
