// The dashboard window on either of two monitors side by side, with Qt's pixels larger than the X server's (a scale
// factor of 1.5): Qt keeps each monitor's top-left where the server has it, so only on the first do the two kinds of
// pixel share their origin. On each, the window manager's answers reach the window: a late frame fits it, its own
// resize settles when the window manager has carried it out, and the user's resize after that counts. Run in an entry
// of its own, on an X server split into two monitors.

#include "DashboardFixture.h"
#include "XWindowManagers.h"
#include "views/dashboard/DashboardRules.h"
#include "views/dashboard/WindowController.h"

#include <QScreen>

namespace halvorin::testsupport::dashboard {
namespace {

class DashboardWindowOnAScaledMonitor : public DashboardFixture {
protected:
    void SetUp() override {
        DashboardFixture::SetUp();
        ASSERT_NE(qtConnection(), nullptr) << "needs an X server";
        ASSERT_EQ(QGuiApplication::screens().size(), 2) << "run with the two monitors";
        for (const QScreen* screen : QGuiApplication::screens()) {
            ASSERT_EQ(screen->devicePixelRatio(), 1.5) << "run with the scale factor";
        }
    }
};

TEST_F(DashboardWindowOnAScaledMonitor, theWindowManagersAnswersReachTheWindowOnEitherMonitor) {
    // Only the window manager's answer ends the window's own resize here.
    answerWait = std::chrono::minutes(1);
    const QRect primary = QGuiApplication::primaryScreen()->geometry();
    // The X server's frame, in its own pixels, and as Qt has it.
    const QMargins nativeFrame(3, 30, 3, 9);
    const QMargins frame(2, 20, 2, 6);
    for (const QScreen* screen : QGuiApplication::screens()) {
        const QRect area = screen->availableGeometry();
        SCOPED_TRACE(area.x() == 0 ? "the first monitor" : "the second monitor");
        LateWindowManager windowManager(qtConnection());
        makeServers(2);
        store->setLayoutMode(DashboardLayoutMode::mini);
        // At the monitor's top, where the frame has no room.
        const QRect remembered(area.x() + 100, area.y(), 600, 400);
        store->setWindowFrames({{"mini", halvorin::dashboard::storedFrameFromQtRect(remembered, primary)}});
        makeWindow().show();
        settle();
        ASSERT_EQ(window->screen(), screen);
        ASSERT_EQ(window->geometry(), remembered);

        windowManager.frame(window->winId(), nativeFrame, std::nullopt);
        ASSERT_TRUE(processEventsUntil(
            [this, &remembered, &frame] { return window->geometry() == remembered.translated(0, frame.top()); },
            kSettle * 20))
            << "fitted at " << window->geometry().y();
        settle();

        store->setWindowFrames({});
        makeServers(3); // a new size of its own: 720 wide, taller
        window->refreshNow();
        ASSERT_TRUE(processEventsUntil([this] { return window->width() == 720; }, kSettle * 20));
        ASSERT_TRUE(
            processEventsUntil([this] { return !window->controller().isApplyingProgrammaticResize(); }, kSettle * 20));
        window->resize(500, 300);
        settle();
        EXPECT_EQ(store->layoutMode(), DashboardLayoutMode::micro);
        window.reset();
    }
}

} // namespace
} // namespace halvorin::testsupport::dashboard
