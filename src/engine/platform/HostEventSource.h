#pragma once

#include <functional>

namespace halvorin {

// Moments after which the host's network and remote sessions are worth looking at again.
enum class HostEvent {
    systemWake,       // the machine has come back from suspend
    screenWake,       // the screen saver has gone away
    networkConnected, // the network has reached a connected state (and the state found at start, if connected)
};

// Reports host events as they happen. Once started, events go to the handler on the source's own thread, one at a
// time, until the source is destroyed; none arrives after its destructor has returned.
class HostEventSource {
public:
    using Handler = std::function<void(HostEvent)>;

    virtual ~HostEventSource() = default;
    // Only the first call has an effect.
    virtual void start(Handler handler) = 0;
};

} // namespace halvorin
