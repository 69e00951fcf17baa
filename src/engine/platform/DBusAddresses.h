#pragma once

#include "platform/AppPaths.h"

#include <optional>
#include <string>

namespace halvorin {

// Where the host's two message buses are. A bus without an address counts as absent: whatever needs it reports
// nothing and fails nothing.
struct DBusAddresses {
    std::optional<std::string> system;
    std::optional<std::string> session;

    // DBUS_SYSTEM_BUS_ADDRESS, else the standard system socket; DBUS_SESSION_BUS_ADDRESS, else the socket "bus" in
    // $XDG_RUNTIME_DIR when it exists. No session bus is ever launched for the program.
    static DBusAddresses fromEnvironment(const AppPaths::Environment& environment);
    static DBusAddresses fromProcessEnvironment();
};

} // namespace halvorin
