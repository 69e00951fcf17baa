#pragma once

#include "platform/DBusAddresses.h"
#include "platform/HostEventSource.h"

#include <memory>

namespace halvorin {

// Host events from the message buses: logind's PrepareForSleep(false) on the system bus, the screen saver's
// ActiveChanged(false) on the session bus, and NetworkManager's State on the system bus, reported whenever it
// changes to one of the connected states, and once at start when it is connected already. A bus or service that is
// absent reports nothing; nothing fails. The buses are watched from one thread of the source's own, with its own
// GLib main context.
class DBusHostEventSource final : public HostEventSource {
public:
    explicit DBusHostEventSource(DBusAddresses addresses);
    ~DBusHostEventSource() override;
    DBusHostEventSource(const DBusHostEventSource&) = delete;
    DBusHostEventSource& operator=(const DBusHostEventSource&) = delete;

    void start(Handler handler) override;

    // NetworkManager's connected states: local, site and global connectivity.
    static bool isConnectedNetworkState(unsigned state);

private:
    struct Watch;
    std::unique_ptr<Watch> m_watch;
};

} // namespace halvorin
