#pragma once

#include "platform/HostEventSource.h"

#include <functional>
#include <memory>
#include <mutex>

namespace halvorin {

// Tells the coordinator when the hub should look at every server again at once: after the machine wakes from
// sleep, after its screen wakes, and when the network reaches a connected state (including the connected state
// found at start). It only reports; it never polls or decides anything itself. One instance lives as long as the
// process.
//
// Threads: start() may be called from any thread. The resume handler is called on the monitor's own event thread,
// never on the caller's, one call at a time, and never after the monitor's destructor has returned; it must not
// destroy the monitor. A system wake that also wakes the screen calls it twice.
class HubEnvironmentMonitor {
public:
    // Watches the host's message buses (the addresses from the process's environment).
    HubEnvironmentMonitor();
    explicit HubEnvironmentMonitor(std::unique_ptr<HostEventSource> source);
    ~HubEnvironmentMonitor();
    HubEnvironmentMonitor(const HubEnvironmentMonitor&) = delete;
    HubEnvironmentMonitor& operator=(const HubEnvironmentMonitor&) = delete;

    // Only the first call has an effect; the first handler stays in force.
    void start(std::function<void()> onResume);

private:
    std::mutex m_mutex;
    bool m_didStart = false;
    std::unique_ptr<HostEventSource> m_source;
};

} // namespace halvorin
