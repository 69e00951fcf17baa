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
    explicit FakeHostEventSource(int& starts)
        : m_starts(starts) {}
    void start(Handler handler) override {
        ++m_starts;
        m_handler = std::move(handler);
    }
    void emit(HostEvent event) const { m_handler(event); }

private:
    int& m_starts;
    Handler m_handler;
};

TEST(HubEnvironmentMonitor, startsOnceAndKeepsTheFirstHandler) {
    int starts = 0;
    auto source = std::make_unique<FakeHostEventSource>(starts);
    const FakeHostEventSource& events = *source;
    HubEnvironmentMonitor monitor(std::move(source));
    int first = 0;
    int second = 0;
    monitor.start([&] { ++first; });
    monitor.start([&] { ++second; });

    events.emit(HostEvent::systemWake);
    events.emit(HostEvent::screenWake);
    events.emit(HostEvent::networkConnected);
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(first, 3);
    EXPECT_EQ(second, 0);
}

TEST(HubEnvironmentMonitor, resumesOnceForAWakeAndOnceForAConnectedNetwork) {
    HostBuses buses;
    buses.startLogind();
    buses.startNetworkManager();
    buses.setNetworkState(20);
    std::atomic<int> resumes = 0;
    HubEnvironmentMonitor monitor(
        std::make_unique<DBusHostEventSource>(DBusAddresses{buses.systemAddress(), std::nullopt}));
    monitor.start([&] { ++resumes; });
    ASSERT_TRUE(waitUntil([&] {
        buses.emitPrepareForSleep(false);
        return resumes > 0;
    }));
    const int wakes = resumes;
    buses.setNetworkState(70);
    ASSERT_TRUE(waitUntil([&] { return resumes == wakes + 1; }));
    buses.emitPrepareForSleep(false);
    ASSERT_TRUE(waitUntil([&] { return resumes == wakes + 2; }));
}

} // namespace
} // namespace halvorin
