// The dashboard window on a screen smaller than its layouts ask for (1024 × 600, a small laptop's): the whole frame,
// title bar included, fits the screen's available area, and never at the cost of the layout's minimum size. Run in
// entries of their own, offscreen and under Xvfb, with that screen.

#include "DashboardFixture.h"
#include "XWindowManagers.h"
#include "views/dashboard/DashboardRules.h"
#include "views/dashboard/WindowController.h"

#include <QScreen>
#include <QWindow>

#include <functional>

namespace halvorin::testsupport::dashboard {
namespace {

class DashboardWindowOnASmallScreen : public DashboardFixture {
protected:
    void SetUp() override {
        DashboardFixture::SetUp();
        screen = QGuiApplication::primaryScreen()->availableGeometry();
        // Every case here needs a screen that the detailed layout's 1320 × 860 does not fit.
        ASSERT_LT(screen.height(), 860) << "run with the small screen";
    }

    // The window's geometry with the frame around it.
    QRect framed() const { return window->geometry().marginsAdded(kFrame); }

    // The frame is as large as the screen's available area and placed on it. Qt's offscreen platform puts windows
    // up to 2 px aside for a frame of its own.
    void expectFramedAt(const QRect& expected) const {
        EXPECT_EQ(framed().size(), expected.size());
        EXPECT_LE((framed().topLeft() - expected.topLeft()).manhattanLength(), qtConnection() ? 0 : 2);
    }

    // The frame remembered for the layout is the window as it stands.
    void expectRemembered(DashboardLayoutMode mode) const {
        const auto saved = store->windowFrame(mode);
        ASSERT_TRUE(saved.has_value());
        EXPECT_EQ(halvorin::dashboard::qtRectFromStoredFrame(*saved, QGuiApplication::primaryScreen()->geometry()),
                  window->geometry());
    }

    static constexpr QMargins kFrame{1, 22, 1, 5};
    QRect screen;
};

TEST_F(DashboardWindowOnASmallScreen, theWholeFrameFitsTheScreenUnlessTheLayoutsMinimumIsLarger) {
    struct Case {
        const char* name;
        DashboardLayoutMode mode;
        int servers;
        bool automaticSwitching;
        std::optional<StoredWindowFrame> remembered;
        bool framedLate; // the window manager reports the frame only long after the sizing has settled
        std::function<void(const Case&)> expect;
    };
    const auto fillsTheScreen = [this](const Case& c) {
        expectFramedAt(screen);
        EXPECT_EQ(store->layoutMode(), c.mode) << c.name;
        expectRemembered(c.mode);
    };
    const Case cases[] = {
        {"fresh detailed", DashboardLayoutMode::detailed, 4, true, std::nullopt, false, fillsTheScreen},
        // The window's own resize to fit is no resize of the user's, which would switch a window this low to mini.
        {"fresh detailed, framed late", DashboardLayoutMode::detailed, 4, true, std::nullopt, true, fillsTheScreen},
        {"mini for eight servers remembered at a larger screen's full height", DashboardLayoutMode::mini, 8, true,
         StoredWindowFrame{100, 0, 720, 1080}, false,
         [this](const Case& c) {
             expectFramedAt(QRect(screen.x() + 100 - kFrame.left(), screen.y(), 720 + kFrame.left() + kFrame.right(),
                                  screen.height()));
             expectRemembered(c.mode);
         }},
        {"remembered on a larger screen, past this one's right edge", DashboardLayoutMode::detailed, 4, true,
         StoredWindowFrame{1400, 100, 1320, 900}, false, fillsTheScreen},
        {"detailed whose minimum size is larger than the screen", DashboardLayoutMode::detailed, 4, false, std::nullopt,
         false,
         [this](const Case& c) {
             EXPECT_GT(window->minimumSize().height() + kFrame.top() + kFrame.bottom(), screen.height()) << c.name;
             // The title bar on the screen.
             expectFramedAt(QRect(screen.topLeft(), window->minimumSize().grownBy(kFrame)));
             expectRemembered(c.mode); // the window's own size, not the screen's
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        makeServers(c.servers);
        store->setLayoutMode(c.mode);
        store->setAutomaticLayoutFromWindowSize(c.automaticSwitching);
        StoredWindowFrames frames;
        if (c.remembered) {
            frames[std::string(rawValue(c.mode))] = *c.remembered;
        }
        store->setWindowFrames(frames);
        QMargins reported = c.framedLate ? QMargins() : kFrame;
        makeWindow().controller().answers().frameMargins = [&reported] {
            return reported;
        };
        window->show();
        settle();
        if (c.framedLate) {
            processEventsFor(kSettle * 10);
            reported = kFrame;
            answerAgain();
            settle();
        }
        c.expect(c);
        window.reset();
    }
}

// A window manager that takes its time carries out the window's resize to fit its frame later than the settle delay
// after the window asked for it (though within the wait for its answer), and not quite as asked: the resize is still
// the window's own, not the user's, and switches no layout.
TEST_F(DashboardWindowOnASmallScreen, aFitThatTheWindowManagerCarriesOutLateIsNotTheUsersResize) {
    if (qtConnection() == nullptr) {
        GTEST_SKIP() << "needs an X server";
    }
    HoldingWindowManager windowManager;
    ASSERT_TRUE(windowManager.holds()) << "another window manager runs";
    makeServers(4);
    makeWindow().show();
    settle();
    windowManager.frame(window->winId(), kFrame);
    windowManager.placeAndMap(window->winId(), screen.topLeft() + QPoint(kFrame.left(), kFrame.top()));
    ASSERT_TRUE(processEventsUntil([this] { return window->windowHandle()->isExposed(); }));
    ASSERT_TRUE(processEventsUntil([&windowManager] { return windowManager.hasRequests(); })); // the fit, held
    ASSERT_GT(answerWait, kSettle * 4);
    processEventsFor(kSettle * 2);

    windowManager.carryOutRequests(-2);
    ASSERT_TRUE(processEventsUntil([this] { return screen.contains(framed()); }));
    settle();
    EXPECT_EQ(framed(), screen.adjusted(0, 0, 0, -2));
    EXPECT_EQ(store->layoutMode(), DashboardLayoutMode::detailed);
}

} // namespace
} // namespace halvorin::testsupport::dashboard
