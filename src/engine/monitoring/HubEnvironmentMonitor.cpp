#include "monitoring/HubEnvironmentMonitor.h"

#include "platform/DBusHostEventSource.h"

#include <utility>

namespace halvorin {

HubEnvironmentMonitor::HubEnvironmentMonitor()
    : HubEnvironmentMonitor(std::make_unique<DBusHostEventSource>(DBusAddresses::fromProcessEnvironment())) {}

HubEnvironmentMonitor::HubEnvironmentMonitor(std::unique_ptr<HostEventSource> source)
    : m_source(std::move(source)) {}

// The source goes first, so no event reaches a handler of a monitor that is going away.
HubEnvironmentMonitor::~HubEnvironmentMonitor() {
    m_source.reset();
}

void HubEnvironmentMonitor::start(std::function<void()> onResume) {
    {
        std::lock_guard lock(m_mutex);
        if (m_didStart) {
            return;
        }
        m_didStart = true;
    }
    m_source->start([onResume = std::move(onResume)](HostEvent) {
        if (onResume) {
            onResume();
        }
    });
}

} // namespace halvorin
