#pragma once

#include "PrivateBus.h"

#include "support/TemporaryFolder.h"

#include <cstdint>
#include <memory>
#include <string>

namespace halvorin::testsupport {

// A private system bus and session bus with the host services the hub listens to, each started on demand: logind
// and NetworkManager (python3-dbusmock's templates) on the system bus, a screen saver on the session bus.
class HostBuses {
public:
    static constexpr const char* kLogind = "org.freedesktop.login1";
    static constexpr const char* kLogindPath = "/org/freedesktop/login1";
    static constexpr const char* kNetworkManager = "org.freedesktop.NetworkManager";
    static constexpr const char* kNetworkManagerPath = "/org/freedesktop/NetworkManager";
    static constexpr const char* kScreenSaver = "org.freedesktop.ScreenSaver";
    static constexpr const char* kScreenSaverPath = "/org/freedesktop/ScreenSaver";

    HostBuses();

    const std::string& systemAddress() const { return m_system.address(); }
    const std::string& sessionAddress() const { return m_session.address(); }
    BusClient& system() { return *m_systemClient; }
    BusClient& session() { return *m_sessionClient; }

    void startLogind();
    // NetworkManager starts in the connected-global state (70).
    void startNetworkManager();
    void startScreenSaver();

    void emitPrepareForSleep(bool starting);
    void emitScreenSaverActive(bool active);
    // Sets NetworkManager's State and emits StateChanged, as NetworkManager does on a change.
    void setNetworkState(std::uint32_t state);

private:
    TemporaryFolder m_folder{"halvorin-bus"};
    PrivateBus m_system{m_folder.path(), "system"};
    PrivateBus m_session{m_folder.path(), "session"};
    std::unique_ptr<BusClient> m_systemClient;
    std::unique_ptr<BusClient> m_sessionClient;
    std::unique_ptr<DBusMock> m_logind;
    std::unique_ptr<DBusMock> m_networkManager;
    std::unique_ptr<DBusMock> m_screenSaver;
};

} // namespace halvorin::testsupport
