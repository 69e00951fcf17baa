/*
 * Tests DBusHostEventSource against mock logind, NetworkManager and screen saver services on
 * private buses, and tests DBusAddresses::fromEnvironment against fake environments. A source gets
 * optional system and session addresses and is started with a handler that an EventLog records
 * under a mutex. Because events arrive on another thread, the tests poll that log with waitUntil.
 * Covered are event order and count, starting offline, absent services and buses, a bus that never
 * answers, and how addresses are chosen.
 */
#include "platform/DBusAddresses.h"
#include "platform/DBusHostEventSource.h"

#include "DBusMocks.h"
#include "support/CaseName.h"
#include "support/TemporaryFolder.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <ostream>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace halvorin {

// Lets gtest print events by name; the enum value indexes the array, so the names follow the
// enumerators' order from zero.
void PrintTo(HostEvent event, std::ostream* out) {
    constexpr const char* kNames[] = {"systemWake", "screenWake", "networkConnected"};
    *out << kNames[static_cast<int>(event)];
}

namespace {

using testsupport::HostBuses;
using testsupport::waitUntil;

// Only the connected states lead to a networkConnected report; the first test checks that
// connected-site counts as well.
constexpr std::uint32_t kDisconnected = 20;
constexpr std::uint32_t kConnectedSite = 60;
constexpr std::uint32_t kConnectedGlobal = 70;

// What a source has reported, in order.
class EventLog {
public:
    // The handler captures this, so the log must outlive each source given it; here every source
    // is destroyed before its log.
    HostEventSource::Handler handler() {
        return [this](HostEvent event) {
            std::lock_guard lock(m_mutex);
            m_events.push_back(event);
        };
    }
    std::vector<HostEvent> events() const {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    // This returns true once at least count events are logged; the exact sequence is compared
    // separately.
    bool waitForCount(std::size_t count) const {
        return waitUntil([&] { return events().size() >= count; });
    }

private:
    mutable std::mutex m_mutex;
    std::vector<HostEvent> m_events;
};

class HostEventsOverDBus : public ::testing::Test {
protected:
    HostBuses buses;
    EventLog log;
};

// Signals of one sender arrive in order, so each step ends with a signal that must be reported: anything reported
// twice, or reported when it should not be, shows up before it.
TEST_F(HostEventsOverDBus, reportsEachWakeAndEachChangeToAConnectedStateOnce) {
    buses.startLogind();
    buses.startNetworkManager();
    buses.startScreenSaver();
    DBusHostEventSource source({buses.systemAddress(), buses.sessionAddress()});
    source.start(log.handler());
    ASSERT_TRUE(log.waitForCount(1)) << "the connected state at start was not reported";

    buses.emitPrepareForSleep(true);
    buses.emitPrepareForSleep(false);
    ASSERT_TRUE(log.waitForCount(2));

    buses.emitScreenSaverActive(true);
    buses.emitScreenSaverActive(false);
    ASSERT_TRUE(log.waitForCount(3));

    // The same state again, and a device's own state change, are no change of the network's state.
    buses.system().emitSignal(HostBuses::kNetworkManager, HostBuses::kNetworkManagerPath, HostBuses::kNetworkManager,
                              "StateChanged", "u", {g_variant_new_uint32(kConnectedGlobal)});
    // The same member name on the Device interface must not be taken for the manager's
    // StateChanged.
    buses.system().emitSignal(HostBuses::kNetworkManager, HostBuses::kNetworkManagerPath,
                              "org.freedesktop.NetworkManager.Device", "StateChanged", "uuu",
                              {g_variant_new_uint32(100), g_variant_new_uint32(30), g_variant_new_uint32(0)});
    // Disconnected then connected-site gives the fourth event, and site to global gives the fifth,
    // so moving between two connected states is reported.
    buses.setNetworkState(kDisconnected);
    buses.setNetworkState(kConnectedSite);
    ASSERT_TRUE(log.waitForCount(4));
    buses.setNetworkState(kConnectedGlobal);
    ASSERT_TRUE(log.waitForCount(5));

    const std::vector<HostEvent> expected{HostEvent::networkConnected, HostEvent::systemWake, HostEvent::screenWake,
                                          HostEvent::networkConnected, HostEvent::networkConnected};
    EXPECT_EQ(log.events(), expected);
}

TEST_F(HostEventsOverDBus, startingOfflineReportsNothingUntilTheNetworkConnects) {
    buses.startLogind();
    buses.startNetworkManager();
    // The state is set before the source starts, so the state read at start is not connected.
    buses.setNetworkState(kDisconnected);
    DBusHostEventSource source({buses.systemAddress(), buses.sessionAddress()});
    source.start(log.handler());
    // The state at start is read before any signal is delivered, so a reported wake comes after it.
    ASSERT_TRUE(waitUntil([&] {
        // The wake is resent on every poll because one sent before the source subscribed is lost;
        // polling stops at the first report.
        buses.emitPrepareForSleep(false);
        return !log.events().empty();
    }));
    const auto isNetwork = [](HostEvent event) {
        return event == HostEvent::networkConnected;
    };
    const std::vector<HostEvent> beforeConnecting = log.events();
    EXPECT_EQ(std::count_if(beforeConnecting.begin(), beforeConnecting.end(), isNetwork), 0);

    buses.setNetworkState(kConnectedGlobal);
    EXPECT_TRUE(waitUntil([&] {
        const std::vector<HostEvent> events = log.events();
        return std::count_if(events.begin(), events.end(), isNetwork) == 1;
    }));
}

// The session address names a socket that does not exist and NetworkManager never starts, yet the
// logind wake on the system bus still arrives.
TEST_F(HostEventsOverDBus, missingServicesAndBusesReportNothingAndFailNothing) {
    buses.startLogind();
    testsupport::TemporaryFolder nowhere;
    DBusHostEventSource withoutSessionBusOrNetworkManager(
        {buses.systemAddress(), "unix:path=" + (nowhere.path() / "no-bus").string()});
    withoutSessionBusOrNetworkManager.start(log.handler());
    ASSERT_TRUE(waitUntil([&] {
        buses.emitPrepareForSleep(false);
        return !log.events().empty();
    }));
    EXPECT_EQ(log.events().front(), HostEvent::systemWake);

    EventLog silent;
    {
        // With no system bus and an unreachable session bus, the source is started and destroyed
        // at once without calling the handler.
        DBusHostEventSource withoutBuses({std::nullopt, "unix:path=" + (nowhere.path() / "no-bus").string()});
        withoutBuses.start(silent.handler());
    }
    EXPECT_TRUE(silent.events().empty());
}

// The source still ends when it is destroyed while a bus has not answered its greeting.
TEST(HostEventsWithoutAnswer, aBusThatNeverAnswersDoesNotHoldUpTheEnd) {
    testsupport::TemporaryFolder folder;
    testsupport::SilentSocket silentBus(folder.path());
    EventLog log;
    {
        DBusHostEventSource source({silentBus.address(), std::nullopt});
        source.start(log.handler());
    }
    EXPECT_TRUE(log.events().empty());
}

// Each case holds the fake environment, whether a socket file is created at the runtime folder's
// bus path, and the expected addresses.
struct AddressCase {
    const char* name;
    std::map<std::string, std::string> environment;
    bool runtimeBusSocket;
    std::optional<std::string> system;
    std::optional<std::string> session; // "<runtime>" stands for the socket in the runtime folder
};

class BusAddresses : public ::testing::TestWithParam<AddressCase> {};

TEST_P(BusAddresses, comeFromTheEnvironmentAndNeverLaunchASessionBus) {
    testsupport::TemporaryFolder runtime;
    std::map<std::string, std::string> environment = GetParam().environment;
    environment["XDG_RUNTIME_DIR"] = runtime.path().string();
    if (GetParam().runtimeBusSocket) {
        // The socket file stays after the listener is closed, so the path exists with no one
        // listening.
        const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = (runtime.path() / "bus").string();
        // At most one byte less than sun_path is copied, so the zero-filled struct keeps a
        // terminator.
        path.copy(address.sun_path, sizeof(address.sun_path) - 1);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ::close(listener);
    }
    // Unset names give nullopt, so a variable set to empty stays distinct from an unset one.
    const DBusAddresses addresses = DBusAddresses::fromEnvironment([&](const std::string& name) {
        const auto found = environment.find(name);
        return found == environment.end() ? std::nullopt : std::optional(found->second);
    });
    EXPECT_EQ(addresses.system, GetParam().system);
    std::optional<std::string> session = GetParam().session;
    if (session == "<runtime>") {
        session = "unix:path=" + (runtime.path() / "bus").string();
    }
    EXPECT_EQ(addresses.session, session);
}

// The system bus falls back to the standard socket whenever its variable is unset; an empty
// session variable with no runtime socket gives no session address.
INSTANTIATE_TEST_SUITE_P(
    Cases, BusAddresses,
    ::testing::Values(
        AddressCase{"variablesWin",
                    {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/s"}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/u"}},
                    true,
                    "unix:path=/s",
                    "unix:path=/u"},
        AddressCase{"standardSocketsOtherwise", {}, true, "unix:path=/run/dbus/system_bus_socket", "<runtime>"},
        AddressCase{"noSessionBusWithoutItsSocket",
                    {{"DBUS_SESSION_BUS_ADDRESS", ""}},
                    false,
                    "unix:path=/run/dbus/system_bus_socket",
                    std::nullopt}),
    testsupport::CaseName());

} // namespace
} // namespace halvorin
