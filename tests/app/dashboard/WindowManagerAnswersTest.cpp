// The X window manager's late answers, as they reach a real X server: a window manager that reports the dashboard
// window's frame long after the window was shown, one that places the window in the same breath, one held while the
// program starts, which frames the window before it places and maps it, and one that maximizes and restores it. Under
// xcb only; the tests that run offscreen report frames through the window controller instead.

#include "DashboardFixture.h"
#include "XWindowManagers.h"
#include "views/dashboard/DashboardRules.h"
#include "views/dashboard/WindowController.h"

#include <QWindow>

namespace halvorin::testsupport::dashboard {
namespace {

class WindowManagerAnswers : public DashboardFixture {};

// The window was remembered with its content at the screen's top, where a frame has no room. The window manager frames
// it only long after its sizing has settled: where it is, or placing it lower at the same time. Either way the whole
// frame ends on the screen, and a window that the window manager placed where its frame fits stays there.
TEST_F(WindowManagerAnswers, aLateFrameFromTheXServerFitsTheWindowWhereTheWindowManagerLeftIt) {
    xcb_connection_t* connection = qtConnection();
    if (connection == nullptr) {
        GTEST_SKIP() << "needs an X server";
    }
    const QMargins frame(1, 20, 1, 5);
    struct Case {
        const char* name;
        std::optional<QPoint> placeAt;
        QRect expected;
    };
    const Case cases[] = {
        {"framed where it is", std::nullopt, QRect(100, 20, 800, 400)},
        {"placed and framed at once", QPoint(300, 86), QRect(300, 86, 800, 400)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LateWindowManager windowManager(connection);
        makeServers(2);
        store->setLayoutMode(DashboardLayoutMode::mini);
        store->setWindowFrames({{"mini", {100, 680, 800, 400}}});
        makeWindow().show();
        settle();
        processEventsFor(kSettle * 10);
        ASSERT_EQ(window->geometry(), QRect(100, 0, 800, 400)); // unframed: nothing to keep on the screen yet

        windowManager.frame(window->winId(), frame, c.placeAt);
        ASSERT_TRUE(processEventsUntil([this, &frame] { return window->windowHandle()->frameMargins() == frame; }));
        settle();
        EXPECT_EQ(window->geometry(), c.expected);
        const auto saved = store->windowFrame(DashboardLayoutMode::mini);
        ASSERT_TRUE(saved.has_value());
        EXPECT_EQ(halvorin::dashboard::qtRectFromStoredFrame(*saved, QRect(0, 0, 1920, 1080)), c.expected);
        window.reset();
    }
}

// A window manager held while the program starts frames the window first, then places and maps it. Fitted at the
// frame, the window would ask to go back where it stood before the placement, and the window manager, doing that after
// its placement, would lose it: a fresh window that has room for its frame where the window manager puts it stays
// there.
TEST_F(WindowManagerAnswers, aWindowFramedBeforeItIsPlacedAndMappedStaysWhereTheWindowManagerPutsIt) {
    if (qtConnection() == nullptr) {
        GTEST_SKIP() << "needs an X server";
    }
    HoldingWindowManager windowManager;
    ASSERT_TRUE(windowManager.holds()) << "another window manager runs";
    makeServers(2);
    makeWindow().show();
    settle();
    ASSERT_FALSE(window->windowHandle()->isExposed());     // held: not mapped yet
    ASSERT_EQ(window->geometry().topLeft(), QPoint(0, 0)); // where the frame has no room

    windowManager.frame(window->winId(), QMargins(1, 20, 1, 5));
    processEventsFor(kSettle * 3);
    windowManager.placeAndMap(window->winId(), QPoint(300, 86));
    ASSERT_TRUE(processEventsUntil([this] { return window->windowHandle()->isExposed(); }));
    processEventsFor(kSettle * 3);
    settle();
    EXPECT_EQ(window->geometry().topLeft(), QPoint(300, 86));
}

// A window manager that drops a maximized window's borders, as many do, tells the new state, frame and geometry when it
// maximizes the window and again when it restores it: in one go, or the frame first and the rest a moment later, and
// does what the window asked for meanwhile only after that. The
// window is the window manager's while maximized: it stays as maximized, comes back where it was when restored, and
// the frame remembered for the next start is the restored one, or the one from before the maximize when the program
// quits while the window is maximized.
TEST_F(WindowManagerAnswers, aMaximizedWindowIsLeftToTheWindowManagerAndItsRestoredFrameIsRemembered) {
    if (qtConnection() == nullptr) {
        GTEST_SKIP() << "needs an X server";
    }
    const QMargins normalFrame(1, 22, 1, 5);
    const QMargins maximizedFrame(0, 21, 0, 0);
    const QRect maximized = QRect(0, 0, 1920, 1080).marginsRemoved(maximizedFrame);
    struct Case {
        const char* name;
        bool restored;
        bool frameFirst;
    };
    const Case cases[] = {
        {"restored, in one go", true, false},
        {"restored, the frame first", true, true},
        {"left maximized, in one go", false, false},
        {"left maximized, the frame first", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::function<void()> meanwhile = [this] {
            processEventsFor(kSettle * 3);
        };
        const std::function<void()> between = c.frameFirst ? meanwhile : std::function<void()>();
        HoldingWindowManager windowManager;
        ASSERT_TRUE(windowManager.holds()) << "another window manager runs";
        makeServers(4);
        store->setWindowFrames({});
        makeWindow().show();
        settle();
        windowManager.frame(window->winId(), normalFrame);
        windowManager.placeAndMap(window->winId(), QPoint(300, 87));
        ASSERT_TRUE(processEventsUntil([this] { return window->geometry().topLeft() == QPoint(300, 87); }));
        settle();
        const QRect normal = window->geometry();
        ASSERT_TRUE(QRect(0, 0, 1920, 1080).contains(normal.marginsAdded(normalFrame)));

        windowManager.maximize(window->winId(), true, maximizedFrame, maximized, between);
        ASSERT_TRUE(processEventsUntil([this, &maximized] { return window->geometry() == maximized; }));
        meanwhile();
        settle();
        EXPECT_EQ(window->geometry(), maximized);
        if (c.restored) {
            windowManager.maximize(window->winId(), false, normalFrame, normal, between);
            ASSERT_TRUE(processEventsUntil([this, &normal] { return window->geometry() == normal; }));
            meanwhile();
            settle();
            EXPECT_EQ(window->geometry(), normal);
        }
        const auto saved = store->windowFrame(DashboardLayoutMode::detailed);
        ASSERT_TRUE(saved.has_value());
        EXPECT_EQ(halvorin::dashboard::qtRectFromStoredFrame(*saved, QRect(0, 0, 1920, 1080)), normal);
        window.reset();
    }
}

} // namespace
} // namespace halvorin::testsupport::dashboard
