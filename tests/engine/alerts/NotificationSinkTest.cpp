/*
 * Tests the path from alert events to notification centers. ConditionalNotificationEventSink is
 * checked for dropping events while off, and SystemNotificationEventSink for handing one request
 * per event, in order, to its center without blocking the sender. AlertNotifier is checked for
 * passing permission requests to its center. FreedesktopNotificationCenter is tested for body
 * escaping and against a real bus: with a dbusmock server, with no server, with no bus and with a
 * stalled Notify. RecordingCenter stands in for a center in-process, while the
 * DesktopNotifications fixture gives each test its own private session bus.
 */
#include "alerts/AlertNotifier.h"
#include "alerts/FreedesktopNotificationCenter.h"
#include "alerts/NotificationEventSink.h"
#include "alerts/SystemNotificationEventSink.h"

#include "AlertTestSupport.h"
#include "NotificationBus.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <chrono>

namespace halvorin {
namespace {

using namespace std::chrono_literals;

// Every event shares one key and date; only the id and, where given, the title and body differ.
CloudAlertEvent event(const std::string& id, std::string title = "a100 온도 경고",
                      std::string body = "가장 뜨거운 GPU가 85°C에 도달했습니다.") {
    return CloudAlertEvent{id,      "server-temperature:X", std::move(title), std::move(body),
                           Date{1}, std::nullopt,           std::nullopt};
}

// Keeps every request, and the number of permission requests.
class RecordingCenter final : public NotificationCenter {
public:
    // Grants every time and counts the calls, so a test can check how often permission was asked.
    bool requestAuthorization() override {
        ++authorizationRequests;
        return true;
    }
    // Locked because the sink may deliver from its own thread while the test polls requests().
    bool add(const NotificationRequest& request) override {
        const std::lock_guard lock(m_mutex);
        m_requests.push_back(request);
        return false; // a refusal changes nothing for the sender
    }
    std::vector<NotificationRequest> requests() const {
        const std::lock_guard lock(m_mutex);
        return m_requests;
    }
    std::atomic<int> authorizationRequests = 0;

private:
    mutable std::mutex m_mutex;
    std::vector<NotificationRequest> m_requests;
};

// Events sent while switched off are dropped, not held back: switching on again delivers only what
// is sent afterwards.
TEST(ConditionalNotificationSink, passesEventsOnOnlyWhileSwitchedOnAndReplaysNothing) {
    auto downstream = std::make_shared<testsupport::RecordingSink>();
    ConditionalNotificationEventSink sink(false, downstream);
    sink.send(event("off-1"));
    sink.setEnabled(true);
    sink.send(event("on-1"));
    sink.setEnabled(false);
    sink.send(event("off-2"));
    sink.setEnabled(true);
    sink.send(event("on-2"));
    EXPECT_EQ(downstream->eventIDs(), (std::vector<std::string>{"on-1", "on-2"}));
}

TEST(SystemNotificationSink, postsOneRequestPerEventInOrder) {
    auto center = std::make_shared<RecordingCenter>();
    {
        SystemNotificationEventSink sink(center);
        // Empty title and body still produce a request with empty fields.
        sink.send(event("e-1", "", ""));
        sink.send(event("e-2"));
        ASSERT_TRUE(testsupport::waitUntil([&] { return center->requests().size() == 2; }));
    }
    EXPECT_EQ(center->requests(),
              (std::vector<NotificationRequest>{{"e-1", "", ""},
                                                {"e-2", "a100 온도 경고", "가장 뜨거운 GPU가 85°C에 도달했습니다."}}));
}

TEST(SystemNotificationSink, theNotifierAsksThePermissionOfItsCenter) {
    auto center = std::make_shared<RecordingCenter>();
    testsupport::TemporaryFolder folder("halvorin-alerts");
    ManualClock clock(1000);
    auto db = std::make_shared<TelemetryDatabase>(folder.path() / "halvorin.sqlite", clock);
    AlertNotifier notifier(db, std::make_shared<testsupport::RecordingSink>(), clock, center);
    notifier.requestAuthorization();
    EXPECT_EQ(center->authorizationRequests, 1);
}

TEST(FreedesktopNotificationCenterText, escapesMarkupInTheBodyOnly) {
    // Only <, > and & are escaped and quotes stay; the invalid byte \xff becomes U+FFFD, whose
    // UTF-8 form is EF BF BD.
    EXPECT_EQ(FreedesktopNotificationCenter::escapedBody("<b>run</b> & \"co\""), "&lt;b&gt;run&lt;/b&gt; &amp; \"co\"");
    EXPECT_EQ(FreedesktopNotificationCenter::escapedBody("a\xff"
                                                         "b"),
              "a\xEF\xBF\xBD"
              "b");
}

class DesktopNotifications : public ::testing::Test {
protected:
    testsupport::PrivateSessionBus m_bus;
};

TEST_F(DesktopNotifications, aServerThatAnswersGrantsPermissionAndLogsEachNotification) {
    testsupport::MockNotificationServer server(m_bus);
    // The default center uses the environment's session bus, which the fixture's PrivateSessionBus
    // has pointed at the mock's bus.
    auto center = std::make_shared<FreedesktopNotificationCenter>(); // the session bus of the environment
    EXPECT_TRUE(center->requestAuthorization());
    {
        SystemNotificationEventSink sink(center);
        sink.send(event("e-1", "a100 <연결 끊김>", "실험 <b>llama</b> & co"));
        sink.send(event("e-2"));
        // The log is read once the second event's body has appeared; the expected lines show the
        // title keeping its < and > while the body is escaped.
        ASSERT_TRUE(testsupport::waitUntil([&] { return server.log().find("가장 뜨거운") != std::string::npos; }))
            << server.log();
    }
    const std::string log = server.log();
    const std::string first =
        R"(Notify "Halvorin" 0 "" "a100 <연결 끊김>" "실험 &lt;b&gt;llama&lt;/b&gt; &amp; co" [] )"
        R"({"sound-name": "message-new-instant"} -1)";
    const std::string second = R"(Notify "Halvorin" 0 "" "a100 온도 경고" "가장 뜨거운 GPU가 85°C에 도달했습니다." [] )"
                               R"({"sound-name": "message-new-instant"} -1)";
    ASSERT_NE(log.find(first), std::string::npos) << log;
    // The first event's line must come before the second's, so notifications reach the server in
    // send order.
    EXPECT_LT(log.find(first), log.find(second)) << log;
}

TEST_F(DesktopNotifications, noServerMeansNoPermissionAndSendsStillReturn) {
    // The bus exists but nothing owns the notification name, so permission and a direct post both
    // fail, and a send through the sink still returns.
    auto center = std::make_shared<FreedesktopNotificationCenter>(m_bus.address(), 500);
    EXPECT_FALSE(center->requestAuthorization());
    EXPECT_FALSE(center->add({"e-1", "title", "body"}));
    SystemNotificationEventSink sink(center);
    sink.send(event("e-2"));
}

TEST_F(DesktopNotifications, noBusMeansNoPermission) {
    // No socket exists at this path, so no connection can be made at all.
    FreedesktopNotificationCenter center("unix:path=" + (m_bus.folder().path() / "missing").string(), 500);
    EXPECT_FALSE(center.requestAuthorization());
    EXPECT_FALSE(center.add({"e-1", "title", "body"}));
}

// With Notify stalled for 30 s, five sends must return within 1 s because they only queue; a
// direct add must fail within 10 s, well before the stall ends.
TEST_F(DesktopNotifications, aStalledServerHoldsUpNoSendAndTimesOut) {
    testsupport::MockNotificationServer server(m_bus);
    server.stallNotify(30);
    auto center = std::make_shared<FreedesktopNotificationCenter>(m_bus.address(), 200);

    SystemNotificationEventSink sink(center);
    const auto sendStart = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) {
        sink.send(event("e-" + std::to_string(i)));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - sendStart, 1s) << "a send only queues the notification";

    const auto postStart = std::chrono::steady_clock::now();
    EXPECT_FALSE(center->add({"e-9", "title", "body"}));
    EXPECT_LT(std::chrono::steady_clock::now() - postStart, 10s) << "the call gives up after its time-out";
}

} // namespace
} // namespace halvorin
