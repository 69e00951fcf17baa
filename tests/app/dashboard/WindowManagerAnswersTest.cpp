// The X window manager's late answers, as they reach a real X server: a window manager that reports the dashboard
// window's frame long after the window was shown, one that places the window in the same breath, and one held while
// the program starts, which frames the window before it places and maps it. Under xcb only; the tests that run
// offscreen report frames through the window controller instead.

#include "DashboardFixture.h"
#include "views/dashboard/DashboardRules.h"
#include "views/dashboard/WindowController.h"

#include <QGuiApplication>
#include <QWindow>

#include <xcb/xcb.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <vector>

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

// A window manager that takes windows on as a real one does, on a connection of its own: a window the program shows
// stays unmapped until the window manager has framed, placed and mapped it, in one go; what the window asks for while
// it is taken on, the window manager does after that.
class HoldingWindowManager {
public:
    HoldingWindowManager()
        : m_connection(xcb_connect(nullptr, nullptr), &xcb_disconnect) {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(m_connection.get())).data->root;
        const uint32_t redirected = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT;
        const std::unique_ptr<xcb_generic_error_t, decltype(&std::free)> refused(
            xcb_request_check(m_connection.get(), xcb_change_window_attributes_checked(m_connection.get(), root,
                                                                                       XCB_CW_EVENT_MASK, &redirected)),
            &std::free);
        m_holds = !refused;
        m_frames.emplace(m_connection.get());
    }

    // Whether no other window manager runs, so that this one takes the windows on.
    bool holds() const { return m_holds; }

    void frame(WId window, const QMargins& margins) {
        takeRequests();
        m_asked.clear(); // asked before the window was taken on: the window manager places it itself
        m_frames->frame(window, margins, std::nullopt);
    }

    // Places and maps the window, then does what the window asked for since it was framed.
    void placeAndMap(WId window, QPoint at) {
        takeRequests();
        const auto id = static_cast<xcb_window_t>(window);
        const std::array<uint32_t, 2> position = {uint32_t(at.x()), uint32_t(at.y())};
        xcb_configure_window(m_connection.get(), id, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, position.data());
        xcb_map_window(m_connection.get(), id);
        for (const auto& asked : m_asked) {
            const std::array<uint32_t, 4> geometry = {uint32_t(asked.x), uint32_t(asked.y), asked.width, asked.height};
            // X, y, width and height are the first four values a configure request may carry, in that order.
            std::vector<uint32_t> values;
            uint16_t mask = 0;
            for (std::size_t field = 0; field < geometry.size(); ++field) {
                if (asked.value_mask & (1u << field)) {
                    mask = uint16_t(mask | (1u << field));
                    values.push_back(geometry[field]);
                }
            }
            xcb_configure_window(m_connection.get(), asked.window, mask, values.data());
        }
        m_asked.clear();
        xcb_flush(m_connection.get());
    }

private:
    void takeRequests() {
        xcb_flush(m_connection.get());
        while (xcb_generic_event_t* event = xcb_poll_for_event(m_connection.get())) {
            if ((event->response_type & 0x7f) == XCB_CONFIGURE_REQUEST) {
                m_asked.push_back(*reinterpret_cast<const xcb_configure_request_event_t*>(event));
            }
            std::free(event); // a request to map waits for placeAndMap
        }
    }

    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> m_connection;
    bool m_holds = false;
    std::optional<LateWindowManager> m_frames;
    std::vector<xcb_configure_request_event_t> m_asked;
};

class WindowManagerAnswers : public DashboardFixture {
protected:
    // Qt's connection to the X server the tests run on; none on other window systems.
    static xcb_connection_t* qtConnection() {
        auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
        return QGuiApplication::platformName() == QLatin1String("xcb") && x11 ? x11->connection() : nullptr;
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

} // namespace
} // namespace halvorin::testsupport::dashboard
