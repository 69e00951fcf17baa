// The X window manager's answers, as they reach a real X server: a window manager that reports the dashboard window's
// frame long after the window was shown, one that places the window in the same breath, one held while the program
// starts, which frames the window before it places and maps it, one that maximizes and restores it, telling the parts
// in any order and at any pace, one that tells a change of focus, one that never answers the window's own resize, and
// one that maximizes as GNOME's does. Under xcb; the maximize that switches no layout and the quit just after a resize
// run offscreen too, with the window system's own maximize and resize.

#include "DashboardFixture.h"
#include "XWindowManagers.h"
#include "views/dashboard/DashboardRules.h"
#include "views/dashboard/WindowController.h"

#include <QScreen>
#include <QWindow>

namespace halvorin::testsupport::dashboard {
namespace {

class WindowManagerAnswers : public DashboardFixture {
protected:
    static constexpr QMargins kNormalFrame{1, 22, 1, 5};
    // The frame and the geometry of a maximized window, as a window manager that drops its borders gives them.
    static constexpr QMargins kMaximizedFrame{0, 21, 0, 0};
    static constexpr QRect kMaximized{0, 21, 1920, 1059};
    // How long the event loop runs between the parts of a maximize or a restore told one at a time: long enough for the
    // window to read each part, and far short of the frame-save delay that these tests give the window, as a window
    // manager's parts follow each other within milliseconds. A window manager that told the maximized geometry a whole
    // save delay before the state would have that geometry remembered.
    static constexpr std::chrono::milliseconds kPartly = kSave / 4;
    static constexpr std::chrono::milliseconds kSlowSave = kSettle * 2;

    // A fresh window shown, then framed, placed at (300, 87) and mapped by a window manager that takes windows on as a
    // real one does; returns its geometry once settled.
    QRect showFramedAndPlaced(HoldingWindowManager& windowManager) {
        makeWindow().show();
        settle();
        windowManager.frame(window->winId(), kNormalFrame);
        windowManager.placeAndMap(window->winId(), QPoint(300, 87));
        EXPECT_TRUE(processEventsUntil([this] { return window->geometry().topLeft() == QPoint(300, 87); }));
        settle();
        return window->geometry();
    }

    // A fresh store with `servers` servers in `mode` and no remembered frame, and its window shown: under X taken on by
    // a window manager of the tests' own, made in `windowManager`; elsewhere placed by the window system alone.
    void showFreshWindow(std::optional<HoldingWindowManager>& windowManager, int servers, DashboardLayoutMode mode) {
        windowManager.reset();
        if (qtConnection()) {
            windowManager.emplace();
            ASSERT_TRUE(windowManager->holds()) << "another window manager runs";
        }
        makeStore();
        makeServers(servers);
        store->setLayoutMode(mode);
        store->setWindowFrames({});
        if (windowManager) {
            showFramedAndPlaced(*windowManager);
        } else {
            makeWindow().show();
            settle();
        }
    }

    // The frame remembered for `mode`, in Qt's coordinates on the 1920 × 1080 screen; none when there is none.
    QRect rememberedFrame(DashboardLayoutMode mode) const {
        const auto saved = store->windowFrame(mode);
        return saved ? halvorin::dashboard::qtRectFromStoredFrame(*saved, QRect(0, 0, 1920, 1080)) : QRect();
    }

    // Resizes or moves the window as the user does: through the window manager where there is one.
    void changeForTheUser(std::optional<HoldingWindowManager>& windowManager, const QRect& geometry) {
        if (windowManager) {
            windowManager->resizeForTheUser(window->winId(), geometry);
        } else {
            window->setGeometry(geometry);
        }
    }
};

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

using Told = LateWindowManager::Told;
using Order = LateWindowManager::Order;

// One maximize or restore as the window manager tells it.
struct Toggle {
    bool maximized;
    Order order = {Told::state, Told::frame, Told::geometry};
    std::size_t steps = 5; // fewer: the next toggle comes before the window manager has told this one whole
};

struct ToggleCase {
    std::string name;
    std::vector<Toggle> toggles;
    bool oneAtATime;    // each part told with the event loop running before the next; else all in one flush
    bool quick = false; // the next toggle follows at once, before the window has settled
    // One at a time, the parts told this share of the save delay apart; none: far closer than that.
    std::optional<double> partsApart = std::nullopt;
};

std::vector<ToggleCase> toggleCases() {
    std::vector<ToggleCase> cases;
    Order order = {Told::state, Told::frame, Told::geometry};
    const char* names[] = {"state", "frame", "geometry"};
    std::sort(order.begin(), order.end());
    do {
        std::string name;
        for (const Told told : order) {
            name += std::string(name.empty() ? "" : ", ") + names[int(told)];
        }
        cases.push_back({name + "; in one go", {{true, order}, {false, order}}, false});
        cases.push_back({name + "; one at a time", {{true, order}, {false, order}}, true});
    } while (std::next_permutation(order.begin(), order.end()));
    // A restore as one window manager tells it: the size comes apart from the place, after the state and the place.
    const Order placeFirst = {Told::state, Told::place, Told::frame, Told::size};
    cases.push_back({"state, place, frame, size; one at a time", {{true}, {false, placeFirst}}, true});
    cases.push_back(
        {"maximize told frame, geometry, state; restore told state, frame, geometry; one at a time",
         {{true, {Told::frame, Told::geometry, Told::state}}, {false, {Told::state, Told::frame, Told::geometry}}},
         true});
    cases.push_back({"left maximized, in one go", {{true}}, false});
    cases.push_back({"left maximized, the geometry first", {{true, {Told::geometry, Told::frame, Told::state}}}, true});
    // A busy window manager: the state comes after the save delay has passed since the geometry, though within it of
    // the frame.
    cases.push_back({"left maximized, the geometry first, the parts 0.6 of the save delay apart",
                     {{true, {Told::geometry, Told::frame, Told::state}}},
                     true,
                     false,
                     0.6});
    cases.push_back({"restored before the maximize was told whole",
                     {{true, {Told::state, Told::frame, Told::geometry}, 2}, {false}},
                     true,
                     true});
    cases.push_back({"maximized again before the restore was told whole",
                     {{true}, {false, {Told::state, Told::frame, Told::geometry}, 2}, {true}, {false}},
                     true,
                     true});
    cases.push_back({"six quick toggles", {{true}, {false}, {true}, {false}, {true}, {false}}, true, true});
    return cases;
}

// A window manager tells the state, the frame and the geometry of a maximize or a restore in an order of its own, in
// one flush or one at a time, and the user may toggle again before it has told the last one whole. The window is the
// window manager's while maximized: it stays as maximized, comes back where it was when restored, and the frame
// remembered is the restored one. A program that quits while the window is maximized remembers the frame from before
// the maximize, and the next start opens there.
TEST_F(WindowManagerAnswers, aMaximizedWindowIsLeftToTheWindowManagerAndItsRestoredFrameIsRemembered) {
    if (qtConnection() == nullptr) {
        GTEST_SKIP() << "needs an X server";
    }
    for (const auto& c : toggleCases()) {
        SCOPED_TRACE(c.name);
        // Parts told a share of the save delay apart get a longer one, so that the share is far longer than a reading.
        saveDebounce = c.partsApart ? kSlowSave * 3 : kSlowSave;
        const auto apart = c.partsApart
                               ? std::chrono::duration_cast<std::chrono::milliseconds>(saveDebounce * *c.partsApart)
                               : kPartly;
        const std::function<void()> partly = [apart] {
            processEventsFor(apart);
        };
        HoldingWindowManager windowManager;
        ASSERT_TRUE(windowManager.holds()) << "another window manager runs";
        makeServers(4);
        store->setWindowFrames({});
        const QRect normal = showFramedAndPlaced(windowManager);
        ASSERT_TRUE(QRect(0, 0, 1920, 1080).contains(normal.marginsAdded(kNormalFrame)));

        for (const Toggle& toggle : c.toggles) {
            windowManager.maximize(window->winId(), toggle.maximized, toggle.maximized ? kMaximizedFrame : kNormalFrame,
                                   toggle.maximized ? kMaximized : normal, toggle.order,
                                   c.oneAtATime ? partly : std::function<void()>(), toggle.steps);
            processEventsFor(c.quick ? kSettle / 4 : kSettle * 3);
        }
        const bool leftMaximized = c.toggles.back().maximized;
        const QRect expected = leftMaximized ? kMaximized : normal;
        ASSERT_TRUE(processEventsUntil([this, &expected] { return window->geometry() == expected; }));
        processEventsFor(kSettle * 3);
        settle();
        EXPECT_EQ(window->geometry(), expected);
        EXPECT_FALSE(windowManager.hasRequests()); // asked for nothing that would undo the window manager's own

        window.reset(); // the program quits
        const auto saved = store->windowFrame(DashboardLayoutMode::detailed);
        ASSERT_TRUE(saved.has_value());
        EXPECT_EQ(halvorin::dashboard::qtRectFromStoredFrame(*saved, QRect(0, 0, 1920, 1080)), normal);
        if (leftMaximized) {
            makeWindow().show(); // and starts again
            settle();
            EXPECT_EQ(window->geometry(), normal);
            window.reset();
        }
    }
}

// A layout picked while the window is maximized sizes the window with its normal frame, which the window manager gives
// back as it carries the new size out and drops the maximize: the whole frame stays on the screen, title bar included,
// from the first request on.
TEST_F(WindowManagerAnswers, aLayoutPickedWhileMaximizedSizesTheWindowWithItsNormalFrame) {
    if (qtConnection() == nullptr) {
        GTEST_SKIP() << "needs an X server";
    }
    HoldingWindowManager windowManager;
    ASSERT_TRUE(windowManager.holds()) << "another window manager runs";
    makeServers(4);
    store->setWindowFrames({});
    showFramedAndPlaced(windowManager);
    windowManager.maximize(window->winId(), true, kMaximizedFrame, kMaximized);
    ASSERT_TRUE(processEventsUntil([this] { return window->geometry() == kMaximized; }));
    settle();

    store->setLayoutMode(DashboardLayoutMode::mini);
    window->refreshNow();
    ASSERT_TRUE(processEventsUntil([&windowManager] { return windowManager.hasRequests(); }));
    // The state and the normal frame, then what the window asked for.
    windowManager.maximize(window->winId(), false, kNormalFrame, kMaximized, {Told::state, Told::frame, Told::geometry},
                           {}, 2);
    ASSERT_TRUE(processEventsUntil([this] { return window->geometry().width() < kMaximized.width(); }));
    settle();
    EXPECT_TRUE(QRect(0, 0, 1920, 1080).contains(window->geometry().marginsAdded(kNormalFrame)))
        << "framed at " << window->geometry().marginsAdded(kNormalFrame).y();
    EXPECT_FALSE(windowManager.hasRequests()); // at once: no second request to mend the first
}

// The window's own resize waits for the window manager to carry it out, but not for ever: a window manager that
// drops the request without an answer, or carries it out only after the wait, leaves the window to the user after a
// bounded wait. The frame remembered is the one the window manager answers with, and the user's next resize switches
// the layout as it should.
TEST_F(WindowManagerAnswers, aGeometryTheWindowManagerDoesNotAnswerInTimeLeavesTheWindowToTheUser) {
    if (qtConnection() == nullptr) {
        GTEST_SKIP() << "needs an X server";
    }
    struct Case {
        const char* name;
        bool carriedOutLate;
    };
    const Case cases[] = {{"dropped", false}, {"carried out after the wait", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HoldingWindowManager windowManager;
        ASSERT_TRUE(windowManager.holds()) << "another window manager runs";
        makeServers(4);
        store->setWindowFrames({});
        store->setLayoutMode(DashboardLayoutMode::mini);
        const QRect shown = showFramedAndPlaced(windowManager);

        store->setLayoutMode(DashboardLayoutMode::detailed);
        window->refreshNow();
        ASSERT_TRUE(processEventsUntil([&windowManager] { return windowManager.hasRequests(); }));
        if (!c.carriedOutLate) {
            windowManager.dropRequests();
        }
        ASSERT_TRUE(processEventsUntil([this] { return !window->controller().isApplyingProgrammaticResize(); },
                                       answerWait + kSettle * 4));
        if (c.carriedOutLate) {
            const QRect asked = window->geometry();
            windowManager.carryOutRequests();
            processEventsFor(saveDebounce * 4);
            const auto saved = store->windowFrame(DashboardLayoutMode::detailed);
            ASSERT_TRUE(saved.has_value());
            EXPECT_EQ(halvorin::dashboard::qtRectFromStoredFrame(*saved, QRect(0, 0, 1920, 1080)), asked);
        }

        windowManager.resizeForTheUser(window->winId(), QRect(shown.topLeft(), QSize(500, 400)));
        ASSERT_TRUE(processEventsUntil([this] { return window->geometry().size() == QSize(500, 400); }));
        settle();
        EXPECT_EQ(store->layoutMode(), DashboardLayoutMode::micro);
        window.reset();
    }
}

// With automatic switching on, a maximize switches no layout: a mini window maximized stays mini, so the layout
// remembered is the one shown. The program quits while the window is maximized: the next start opens that layout at its
// frame from before the maximize, and remembers no frame of the maximized window. A layout the user picks while the
// window is maximized is remembered as usual, and so is one a resize of the user's switched to before. Under X, the
// window manager tells the state before the geometry or after it; elsewhere the window system's own maximize.
TEST_F(WindowManagerAnswers, aMaximizeSwitchesNoLayoutAndTheNextStartOpensTheLayoutFromBefore) {
    struct Case {
        const char* name;
        Order order;
        std::optional<DashboardLayoutMode> picked; // by the user while the window is maximized
        DashboardLayoutMode expected;
        bool resizedToMicroBefore = false; // by the user, a while before the maximize
    };
    const Case cases[] = {
        {"after the user's resize to micro",
         {Told::geometry, Told::frame, Told::state},
         std::nullopt,
         DashboardLayoutMode::micro,
         true},
        {"the state first", {Told::state, Told::frame, Told::geometry}, std::nullopt, DashboardLayoutMode::mini},
        {"the geometry first", {Told::geometry, Told::frame, Told::state}, std::nullopt, DashboardLayoutMode::mini},
        {"micro picked while maximized",
         {Told::state, Told::frame, Told::geometry},
         DashboardLayoutMode::micro,
         DashboardLayoutMode::micro},
    };
    saveDebounce = kSlowSave;
    std::optional<HoldingWindowManager> windowManager;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(showFreshWindow(windowManager, 2, DashboardLayoutMode::mini));
        ASSERT_TRUE(processEventsUntil([this] { return store->windowFrame(DashboardLayoutMode::mini).has_value(); }));
        const StoredWindowFrame mini = *store->windowFrame(DashboardLayoutMode::mini);
        if (c.resizedToMicroBefore) {
            changeForTheUser(windowManager, QRect(window->geometry().topLeft(), QSize(500, 400)));
            ASSERT_TRUE(processEventsUntil([this] { return store->layoutMode() == DashboardLayoutMode::micro; }));
            settle();
        }

        const DashboardLayoutMode shown = store->layoutMode();
        if (windowManager) {
            windowManager->maximize(window->winId(), true, kMaximizedFrame, kMaximized, c.order,
                                    [] { processEventsFor(kPartly); });
            ASSERT_TRUE(processEventsUntil([this] { return window->geometry() == kMaximized; }));
        } else {
            window->showMaximized();
            ASSERT_TRUE(processEventsUntil([this] { return window->isMaximized(); }));
        }
        settle();
        EXPECT_EQ(store->layoutMode(), shown) << "switched by the maximized size";
        if (c.picked) {
            store->setLayoutMode(*c.picked);
            window->refreshNow();
            processEventsFor(kSettle * 3);
        }
        window.reset(); // the program quits

        makeStore(); // and starts again
        EXPECT_EQ(store->layoutMode(), c.expected);
        if (!c.resizedToMicroBefore) {
            EXPECT_EQ(store->windowFrame(DashboardLayoutMode::mini), mini);
        }
        EXPECT_FALSE(store->windowFrame(DashboardLayoutMode::detailed).has_value()) << "the maximized window's";
        if (!qtConnection() && !c.resizedToMicroBefore) {
            break; // the window system's own maximize tells in one way
        }
    }
}

// A window manager may restore a window to another size than it had before the maximize, telling the state first: the
// window keeps its layout, although the layout rule would switch at that size, and remembers the restored frame. The
// restored size is where the window has settled, so the window manager's next move of it is a move.
TEST_F(WindowManagerAnswers, aRestoreToAnotherSizeSwitchesNoLayoutAndTheNextMoveIsAMove) {
    if (qtConnection() == nullptr) {
        GTEST_SKIP() << "needs an X server";
    }
    HoldingWindowManager windowManager;
    ASSERT_TRUE(windowManager.holds()) << "another window manager runs";
    makeServers(2);
    store->setLayoutMode(DashboardLayoutMode::mini);
    store->setWindowFrames({});
    const QRect normal = showFramedAndPlaced(windowManager);
    windowManager.maximize(window->winId(), true, kMaximizedFrame, kMaximized);
    ASSERT_TRUE(processEventsUntil([this] { return window->geometry() == kMaximized; }));
    settle();

    // Large enough for the detailed layout, were it the user's resize.
    const QRect restored(normal.topLeft(), QSize(1100, 800));
    windowManager.maximize(window->winId(), false, kNormalFrame, restored, {Told::state, Told::frame, Told::geometry},
                           [] { processEventsFor(kPartly); });
    ASSERT_TRUE(processEventsUntil([this, &restored] { return window->geometry() == restored; }));
    settle();
    EXPECT_EQ(store->layoutMode(), DashboardLayoutMode::mini) << "switched by the restored size";
    EXPECT_EQ(rememberedFrame(DashboardLayoutMode::mini), restored);

    const QRect moved = restored.translated(40, 30);
    windowManager.resizeForTheUser(window->winId(), moved);
    ASSERT_TRUE(processEventsUntil([this, &moved] { return window->geometry() == moved; }));
    settle();
    EXPECT_EQ(store->layoutMode(), DashboardLayoutMode::mini) << "the move taken for a resize";
    EXPECT_EQ(rememberedFrame(DashboardLayoutMode::mini), moved);
    EXPECT_FALSE(windowManager.hasRequests());
}

// A change of the window's focus tells the window manager's state again, with nothing else changed: the window
// remembers nothing, so the settings are neither written nor announced.
TEST_F(WindowManagerAnswers, aChangeOfFocusAloneRemembersNothing) {
    if (qtConnection() == nullptr) {
        GTEST_SKIP() << "needs an X server";
    }
    HoldingWindowManager windowManager;
    ASSERT_TRUE(windowManager.holds()) << "another window manager runs";
    makeServers(2);
    store->setWindowFrames({});
    showFramedAndPlaced(windowManager);
    int remembered = 0;
    auto& controller = window->controller();
    controller.onSaveFrame = [&remembered, save = controller.onSaveFrame](const StoredWindowFrame& frame,
                                                                          DashboardLayoutMode mode) {
        ++remembered;
        save(frame, mode);
    };
    const int writesBefore = defaults->writes;
    QSignalSpy changed(store.get(), &DashboardStore::changed);

    for (int change = 1; change <= 10; ++change) {
        SCOPED_TRACE(change);
        windowManager.focus(window->winId(), change % 2 == 1);
        ASSERT_TRUE(processEventsUntil([&controller] { return controller.isSettling(); })) << "no answer came";
        settle();
    }
    EXPECT_EQ(remembered, 0);
    EXPECT_EQ(defaults->writes, writesBefore);
    EXPECT_EQ(changed.count(), 0);
}

// The program quits within the save delay of the window manager's answer to the user's resize or move: what it answered
// is remembered as it would have been after the delay, and a resize across the layout's threshold switches the layout.
// A window quit while maximized still remembers nothing of the maximize. Under X the window manager resizes the window;
// elsewhere the window system does.
TEST_F(WindowManagerAnswers, quittingWithinTheSaveDelayRemembersWhatTheWindowManagerAnswered) {
    struct Case {
        const char* name;
        std::optional<QSize> resizedTo; // none: the size kept
        QPoint movedBy;                 // with neither, the window is maximized
        DashboardLayoutMode expected;
    };
    const Case cases[] = {
        {"resized within the layout", QSize(1100, 800), {}, DashboardLayoutMode::detailed},
        {"resized across the threshold", QSize(700, 500), {}, DashboardLayoutMode::mini},
        {"moved", std::nullopt, QPoint(60, 40), DashboardLayoutMode::detailed},
        {"maximized", std::nullopt, {}, DashboardLayoutMode::detailed},
    };
    // Far longer than the quit takes after the answer.
    saveDebounce = kSettle * 4;
    std::optional<HoldingWindowManager> windowManager;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(showFreshWindow(windowManager, 4, DashboardLayoutMode::detailed));
        const QRect normal = window->geometry();
        ASSERT_TRUE(store->windowFrame(DashboardLayoutMode::detailed).has_value());

        const bool maximize = !c.resizedTo && c.movedBy.isNull();
        const QRect changed(normal.topLeft() + c.movedBy, c.resizedTo.value_or(normal.size()));
        if (!maximize) {
            changeForTheUser(windowManager, changed);
        } else if (windowManager) {
            windowManager->maximize(window->winId(), true, kMaximizedFrame, kMaximized);
        } else {
            window->showMaximized();
        }
        const QRect shown = maximize ? (windowManager ? kMaximized : QRect()) : changed;
        ASSERT_TRUE(processEventsUntil(
            [this, &shown] { return shown.isNull() ? window->isMaximized() : window->geometry() == shown; }));
        ASSERT_TRUE(window->controller().isSettling());
        window.reset(); // the program quits

        makeStore(); // and starts again
        EXPECT_EQ(store->layoutMode(), c.expected);
        EXPECT_EQ(rememberedFrame(c.expected), maximize ? normal : changed);
    }
}

// The window under a window manager that maximizes as GNOME's does, on a 1366 × 768 screen (a common laptop's), where
// the detailed layout's window covers more than 80 % of the screen. Run in an entry of its own, with that screen.
class DashboardWindowUnderAMaximizingWindowManager : public DashboardFixture {
protected:
    static constexpr QMargins kNormalFrame{1, 22, 1, 5};
    static constexpr QMargins kMaximizedFrame{0, 21, 0, 0};
    static constexpr std::chrono::milliseconds kPartly = kSave / 4;

    void SetUp() override {
        DashboardFixture::SetUp();
        ASSERT_NE(qtConnection(), nullptr) << "needs an X server";
        screen = QGuiApplication::primaryScreen()->geometry();
        ASSERT_EQ(screen.size(), QSize(1366, 768)) << "run with the laptop's screen";
        // A window manager's parts of one maximize follow each other far within the save delay.
        saveDebounce = kSave * 4;
    }

    QRect screen;
};

// A fresh detailed window is as large as the screen, so the window manager maps it maximized. Restored, it keeps the
// detailed layout; the size the window manager restores it to is smaller than that layout's own minimum, so the window
// asks once for the layout's size, fitted into the screen, and remembers it. The next start opens the detailed layout.
TEST_F(DashboardWindowUnderAMaximizingWindowManager, aWindowMaximizedWhenFirstShownComesBackInTheLayoutItOpenedWith) {
    MaximizingWindowManager windowManager(screen, kNormalFrame, kMaximizedFrame);
    ASSERT_TRUE(windowManager.holds()) << "another window manager runs";
    makeServers(4);
    store->setWindowFrames({});
    makeWindow().show();
    windowManager.map(window->winId(), QPoint(kNormalFrame.left(), kNormalFrame.top()));
    ASSERT_TRUE(windowManager.isMaximized()) << "not as large as the window manager maximizes";
    ASSERT_TRUE(processEventsUntil([&] { return window->geometry() == windowManager.maximized(); }));
    settle();
    EXPECT_EQ(store->layoutMode(), DashboardLayoutMode::detailed);

    QSignalSpy asks(&window->controller(), &halvorin::dashboard::WindowController::geometryAsked);
    windowManager.toggle(window->winId(), [] { processEventsFor(kPartly); });
    const bool asked = processEventsUntil([&] { return windowManager.windowManager().hasRequests(); }, kSettle * 20);
    EXPECT_EQ(store->layoutMode(), DashboardLayoutMode::detailed) << "switched by the restored size";
    ASSERT_TRUE(asked) << "kept at " << window->geometry().width() << " × " << window->geometry().height();
    windowManager.windowManager().carryOutRequests();
    settle();
    const QRect framed = window->geometry().marginsAdded(kNormalFrame);
    EXPECT_TRUE(screen.contains(framed)) << "framed at " << framed.y();
    EXPECT_EQ(framed.height(), screen.height());
    EXPECT_EQ(window->width(), 1320);
    EXPECT_EQ(store->layoutMode(), DashboardLayoutMode::detailed);
    EXPECT_FALSE(windowManager.windowManager().hasRequests());
    EXPECT_EQ(asks.count(), 1); // once: a second ask of the same geometry would send the X server nothing
    const QRect restored = window->geometry();
    window.reset(); // the program quits

    makeStore(); // and starts again
    EXPECT_EQ(store->layoutMode(), DashboardLayoutMode::detailed);
    const auto saved = store->windowFrame(DashboardLayoutMode::detailed);
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(halvorin::dashboard::qtRectFromStoredFrame(*saved, screen), restored);
}

// A mini or micro window maximized and restored six times in quick succession, each a quarter of a settle period after
// the last, the window manager telling the geometry before the state: all of it is one burst of answers, whose
// maximized parts make it the window manager's, so no size in it switches the layout, and the window ends where it was,
// with the layout remembered the one shown.
TEST_F(DashboardWindowUnderAMaximizingWindowManager, quickTogglesSwitchNoLayoutAndRememberTheOneShown) {
    for (const DashboardLayoutMode mode : {DashboardLayoutMode::mini, DashboardLayoutMode::micro}) {
        SCOPED_TRACE(rawValue(mode));
        MaximizingWindowManager windowManager(screen, kNormalFrame, kMaximizedFrame);
        ASSERT_TRUE(windowManager.holds()) << "another window manager runs";
        makeStore();
        makeServers(4);
        store->setLayoutMode(mode);
        store->setWindowFrames({});
        makeWindow().show();
        windowManager.map(window->winId(), QPoint(300, 87));
        ASSERT_FALSE(windowManager.isMaximized());
        ASSERT_TRUE(processEventsUntil([this] { return window->geometry().topLeft() == QPoint(300, 87); }));
        settle();
        const QRect normal = window->geometry();

        for (int toggle = 1; toggle <= 6; ++toggle) {
            windowManager.toggle(window->winId(), [] { processEventsFor(kPartly); });
            processEventsFor(kSettle / 4);
        }
        ASSERT_TRUE(processEventsUntil([this, &normal] { return window->geometry() == normal; }));
        settle();
        EXPECT_EQ(window->geometry(), normal);
        EXPECT_EQ(store->layoutMode(), mode);
        EXPECT_FALSE(windowManager.windowManager().hasRequests());
        window.reset(); // the program quits

        makeStore(); // and starts again
        EXPECT_EQ(store->layoutMode(), mode);
        const auto saved = store->windowFrame(mode);
        ASSERT_TRUE(saved.has_value());
        EXPECT_EQ(halvorin::dashboard::qtRectFromStoredFrame(*saved, screen), normal);
    }
}

} // namespace
} // namespace halvorin::testsupport::dashboard
