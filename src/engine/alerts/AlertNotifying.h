#pragma once

#include "core/Model.h"

namespace halvorin {

// The infrastructure alerts as the monitoring side sees them. Every call is synchronous, thread-safe, reports
// nothing and never throws; callers run them on a queue of their own and do not wait.
class AlertNotifying {
public:
    virtual ~AlertNotifying() = default;
    // Asks for permission to show notifications; the answer is not kept.
    virtual void requestAuthorization() = 0;
    // Temperature, VRAM and idle for one successful poll.
    virtual void evaluate(const ServerConfiguration& server, const HostSnapshot& snapshot) = 0;
    // The server stopped answering.
    virtual void notifyConnectionLost(const ServerConfiguration& server) = 0;
    // The server answers again.
    virtual void notifyConnectionRestored(const ServerConfiguration& server) = 0;
    // Drops whatever alert state the notifier keeps in memory, so that the next evaluation reads the store again:
    // for a store whose alert states were removed by other means (the deletion of all data). A notifier that keeps
    // nothing does nothing.
    virtual void forgetStates() {}
};

} // namespace halvorin
