#pragma once

#include "core/Model.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace halvorin {

// A server's connection phase, in the order a poll moves through it.
enum class ConnectionPhase {
    idle,       // not polled since the runtime was created, reset or restored
    connecting, // a poll is running and the server has no snapshot yet
    online,     // the last poll succeeded
    offline,    // the last poll failed
};

// Utilisation points per GPU, keyed by the GPU's uuid exactly as the server reports it; each list ascends by date.
using GPUHistory = std::map<std::string, std::vector<GPUHistoryPoint>>;

// One server's live state. A plain value, built field by field.
struct ServerRuntime {
    ConnectionPhase phase = ConnectionPhase::idle;
    std::optional<HostSnapshot> snapshot;    // the latest successful snapshot
    std::optional<std::string> errorMessage; // the friendly message of the last failed poll
    GPUHistory history;                      // the last 5 minutes, one point per sample
    GPUHistory longHistory;                  // the last 24 hours, at most one point per minute
};

} // namespace halvorin
