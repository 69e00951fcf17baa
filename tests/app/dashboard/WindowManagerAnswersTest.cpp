// The X window manager's late answers, as they reach a real X server: a window manager that reports the dashboard
// window's frame long after the window was shown, and places the window in the same breath. Under xcb only; the tests
// that run offscreen report frames through the window controller instead.

#include "DashboardFixture.h"
#include "views/dashboard/DashboardRules.h"
#include "views/dashboard/WindowController.h"

#include <QGuiApplication>
#include <QWindow>

#include <xcb/xcb.h>

#include <array>
#include <cstdlib>
#include <memory>

namespace halvorin::testsupport::dashboard {
namespace {

// Speaks for a window manager on the tests' X server: says that it reports the frames of the windows it manages, and
// frames a window when told to, placing it as well when asked. Says so no more once gone.
class LateWindowManager {
public:
    explicit LateWindowManager(xcb_connection_t* connection)
        : m_connection(connection)
        , m_root(xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root)
        , m_supported(atom("_NET_SUPPORTED"))
        , m_frameExtents(atom("_NET_FRAME_EXTENTS")) {
        xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, m_root, m_supported, XCB_ATOM_ATOM, 32, 1,
                            &m_frameExtents);
        xcb_flush(m_connection);
    }
    ~LateWindowManager() {
        xcb_delete_property(m_connection, m_root, m_supported);
        xcb_flush(m_connection);
    }
    LateWindowManager(const LateWindowManager&) = delete;
    LateWindowManager& operator=(const LateWindowManager&) = delete;

    // The frame's extents first, then the place: the order in which a window manager that takes a window on tells.
    void frame(WId window, const QMargins& margins, std::optional<QPoint> placeAt) {
        const auto id = static_cast<xcb_window_t>(window);
        // Left, right, top, bottom.
        const std::array<uint32_t, 4> extents = {uint32_t(margins.left()), uint32_t(margins.right()),
                                                 uint32_t(margins.top()), uint32_t(margins.bottom())};
        xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, id, m_frameExtents, XCB_ATOM_CARDINAL, 32, 4,
                            extents.data());
        if (placeAt) {
            const std::array<uint32_t, 2> position = {uint32_t(placeAt->x()), uint32_t(placeAt->y())};
            xcb_configure_window(m_connection, id, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, position.data());
        }
        xcb_flush(m_connection); // in one go, as a window manager sends them
    }

private:
    xcb_atom_t atom(const char* name) {
        const xcb_intern_atom_cookie_t cookie = xcb_intern_atom(m_connection, 0, uint16_t(std::strlen(name)), name);
        const std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
            xcb_intern_atom_reply(m_connection, cookie, nullptr), &std::free);
        return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    }

    xcb_connection_t* m_connection;
    xcb_window_t m_root;
    xcb_atom_t m_supported;
    xcb_atom_t m_frameExtents;
};

class WindowManagerAnswers : public DashboardFixture {};

// The window was remembered with its content at the screen's top, where a frame has no room. The window manager frames
// it only long after its sizing has settled: where it is, or placing it lower at the same time. Either way the whole
// frame ends on the screen, and a window that the window manager placed where its frame fits stays there.
TEST_F(WindowManagerAnswers, aLateFrameFromTheXServerFitsTheWindowWhereTheWindowManagerLeftIt) {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (QGuiApplication::platformName() != QLatin1String("xcb") || x11 == nullptr || x11->connection() == nullptr) {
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
        LateWindowManager windowManager(x11->connection());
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

} // namespace
} // namespace halvorin::testsupport::dashboard
