/*
 * Launches python3-dbusmock services on the private buses that HostBuses owns and drives them from
 * the test. Each start method spawns one mock process in the temporary folder and then waits until
 * its well-known name has an owner, so signals sent afterwards have a sender. The emit and set
 * methods go through the bus clients made in the constructor.
 */
#include "DBusMocks.h"

namespace halvorin::testsupport {

// Members are built in declaration order, so both buses are already running when these clients
// connect to their addresses.
HostBuses::HostBuses()
    : m_systemClient(std::make_unique<BusClient>(m_system.address()))
    , m_sessionClient(std::make_unique<BusClient>(m_session.address())) {}

void HostBuses::startLogind() {
    m_logind = std::make_unique<DBusMock>(m_folder.path(), "logind", systemAddress(), sessionAddress(),
                                          std::vector<std::string>{"--system", "--template", "logind"});
    system().waitForOwner(kLogind);
}

void HostBuses::startNetworkManager() {
    m_networkManager = std::make_unique<DBusMock>(m_folder.path(), "networkmanager", systemAddress(), sessionAddress(),
                                                  std::vector<std::string>{"--system", "--template", "networkmanager"});
    system().waitForOwner(kNetworkManager);
}

void HostBuses::startScreenSaver() {
    m_screenSaver =
        std::make_unique<DBusMock>(m_folder.path(), "screensaver", systemAddress(), sessionAddress(),
                                   std::vector<std::string>{"--session", kScreenSaver, kScreenSaverPath, kScreenSaver});
    session().waitForOwner(kScreenSaver);
}

void HostBuses::emitPrepareForSleep(bool starting) {
    system().emitSignal(kLogind, kLogindPath, "org.freedesktop.login1.Manager", "PrepareForSleep", "b",
                        {g_variant_new_boolean(starting)});
}

void HostBuses::emitScreenSaverActive(bool active) {
    session().emitSignal(kScreenSaver, kScreenSaverPath, kScreenSaver, "ActiveChanged", "b",
                         {g_variant_new_boolean(active)});
}

// The reply is released at once; only the mock's effect matters here, which is setting State and
// emitting StateChanged.
void HostBuses::setNetworkState(std::uint32_t state) {
    g_variant_unref(system().call(kNetworkManager, kNetworkManagerPath, "org.freedesktop.DBus.Mock",
                                  "SetGlobalConnectionState", g_variant_new("(u)", state)));
}

} // namespace halvorin::testsupport
