/*
 * Works out the system and session bus addresses from an environment lookup and falls back to
 * fixed socket locations. A variable that is unset or empty counts as absent. The system bus
 * always ends up with an address. The session bus falls back only to a socket that exists, so it
 * can stay unset.
 */
#include "platform/DBusAddresses.h"

#include "platform/DBusSupport.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace halvorin {

namespace {

// An empty Environment function gives nothing for every name, just as an unset or empty variable
// does.
std::optional<std::string> nonEmpty(const AppPaths::Environment& environment, const char* name) {
    std::optional<std::string> value = environment ? environment(name) : std::nullopt;
    if (!value || value->empty()) {
        return std::nullopt;
    }
    return value;
}

} // namespace

DBusAddresses DBusAddresses::fromEnvironment(const AppPaths::Environment& environment) {
    DBusAddresses addresses;
    addresses.system = nonEmpty(environment, "DBUS_SYSTEM_BUS_ADDRESS");
    if (!addresses.system) {
        addresses.system = "unix:path=/run/dbus/system_bus_socket";
    }
    addresses.session = nonEmpty(environment, "DBUS_SESSION_BUS_ADDRESS");
    if (!addresses.session) {
        const std::optional<std::string> runtime = nonEmpty(environment, "XDG_RUNTIME_DIR");
        std::error_code error;
        // A relative XDG_RUNTIME_DIR is ignored. is_socket reports through `error` instead of
        // throwing, so a missing directory or bus file just leaves the session bus unset.
        if (runtime && std::filesystem::path(*runtime).is_absolute() &&
            std::filesystem::is_socket(std::filesystem::path(*runtime) / "bus", error)) {
            const std::string socket = (std::filesystem::path(*runtime) / "bus").string();
            // The path is escaped under D-Bus address rules, so a space in it becomes %20 and
            // cannot break the unix:path= value.
            gchar* escaped = g_dbus_address_escape_value(socket.c_str());
            addresses.session = std::string("unix:path=") + escaped;
            g_free(escaped);
        }
    }
    return addresses;
}

DBusAddresses DBusAddresses::fromProcessEnvironment() {
    // Looks each name up in this process's environment and copies the value at the moment of
    // lookup.
    return fromEnvironment([](const std::string& name) -> std::optional<std::string> {
        const char* value = std::getenv(name.c_str());
        return value ? std::optional<std::string>(value) : std::nullopt;
    });
}

} // namespace halvorin
