#include "monitoring/HubEnvironmentMonitor.h"
#include "platform/DBusHostEventSource.h"

#include "DBusMocks.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>

namespace halvorin {
namespace {

using testsupport::HostBuses;
using testsupport::waitUntil;

// Hands events to the monitor when the test says so.
class FakeHostEventSource final : public HostEventSource {
public:
    // `starts` is the test's own counter, held by reference so the test can still read it after
    // the monitor takes ownership of the source.
    explicit FakeHostEventSource(int& starts)
        : m_starts(starts) {}
    void start(Handler handler) override {
        ++m_starts;
        m_handler = std::move(handler);
    }
    // Calls whatever handler `start` stored, so `emit` is only meaningful after the monitor has
    // started the source.
    void emit(HostEvent event) const { m_handler(event); }

private:
    int& m_starts;
    Handler m_handler;
};

TEST(HubEnvironmentMonitor, startsOnceAndKeepsTheFirstHandler) {
    int starts = 0;
    auto source = std::make_unique<FakeHostEventSource>(starts);
    // Keeps a reference to the source before its ownership moves into the monitor; it stays valid
    // for as long as `monitor` lives.
    const FakeHostEventSource& events = *source;
    HubEnvironmentMonitor monitor(std::move(source));
    int first = 0;
    int second = 0;
    monitor.start([&] { ++first; });
    monitor.start([&] { ++second; });

    // Three different kinds of event each reach the first handler, which is why `first` ends at 3
    // while the ignored second start leaves `second` at 0.
    events.emit(HostEvent::systemWake);
    events.emit(HostEvent::screenWake);
    events.emit(HostEvent::networkConnected);
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(first, 3);
    EXPECT_EQ(second, 0);
}

// Each step waits for its own resume; a second resume for any of them would show in the count at the end.
TEST(HubEnvironmentMonitor, resumesOnceForEachWakeAndEachConnectedNetwork) {
    HostBuses buses;
    buses.startLogind();
    buses.startNetworkManager();
    std::atomic<int> resumes = 0;
    HubEnvironmentMonitor monitor(
        std::make_unique<DBusHostEventSource>(DBusAddresses{buses.systemAddress(), std::nullopt}));
    monitor.start([&] { ++resumes; });
    // The first resume is expected without any event from the test, because the network is already
    // connected when the monitor starts.
    ASSERT_TRUE(waitUntil([&] { return resumes >= 1; })) << "no resume for the network connected at start";

    buses.emitPrepareForSleep(false);
    ASSERT_TRUE(waitUntil([&] { return resumes >= 2; }));
    // Each pair of state changes moves away from the connected state and back to it, so that
    // exactly one resume follows, as the final count of 5 checks.
    buses.setNetworkState(20);
    buses.setNetworkState(70);
    ASSERT_TRUE(waitUntil([&] { return resumes >= 3; }));
    buses.emitPrepareForSleep(false);
    ASSERT_TRUE(waitUntil([&] { return resumes >= 4; }));
    buses.setNetworkState(20);
    buses.setNetworkState(60);
    ASSERT_TRUE(waitUntil([&] { return resumes >= 5; }));
    EXPECT_EQ(resumes, 5);
}

} // namespace
} // namespace halvorin
