#pragma once

// Window managers that the tests play on the X server they run on, through xcb: one that reports frames and states on
// Qt's own connection, and one that takes windows on as a real one does, on a connection of its own.

#include <QGuiApplication>
#include <QMargins>
#include <QPoint>
#include <QRect>
#include <QWindow>

#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace halvorin::testsupport::dashboard {

// Qt's connection to the X server the tests run on; none on other window systems.
inline xcb_connection_t* qtConnection() {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return QGuiApplication::platformName() == QLatin1String("xcb") && x11 ? x11->connection() : nullptr;
}

// Speaks for a window manager on the tests' X server: says that it reports the frames of the windows it manages, and
// frames a window when told to, placing it as well when asked. Says so no more once gone.
class LateWindowManager {
public:
    explicit LateWindowManager(xcb_connection_t* connection)
        : m_connection(connection)
        , m_root(xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root)
        , m_supported(atom("_NET_SUPPORTED"))
        , m_frameExtents(atom("_NET_FRAME_EXTENTS"))
        , m_state(atom("_NET_WM_STATE"))
        , m_maximizedVertically(atom("_NET_WM_STATE_MAXIMIZED_VERT"))
        , m_maximizedHorizontally(atom("_NET_WM_STATE_MAXIMIZED_HORZ"))
        , m_focused(atom("_NET_WM_STATE_FOCUSED")) {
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
        setExtents(window, margins);
        if (placeAt) {
            const std::array<uint32_t, 2> position = {uint32_t(placeAt->x()), uint32_t(placeAt->y())};
            xcb_configure_window(m_connection, xcb_window_t(window), XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y,
                                 position.data());
        }
        xcb_flush(m_connection); // in one go, as a window manager sends them
    }

    // What a window manager tells when it maximizes or restores a window, in an order of its own: the geometry whole,
    // or its size (at the old place) and its place apart.
    enum class Told { state, frame, geometry, size, place };
    using Order = std::vector<Told>;

    // Maximizes the window or restores it: tells its state, its frame and its geometry in `order`, or only the first
    // `steps` of them, as a window manager interrupted by the next toggle. In one go, or, with `between`, one at a time
    // with `between` run after each but the last.
    void maximize(WId window, bool maximized, const QMargins& margins, const QRect& geometry,
                  const Order& order = {Told::state, Told::frame, Told::geometry},
                  const std::function<void()>& between = {}, std::size_t steps = 5) {
        const auto id = xcb_window_t(window);
        for (std::size_t step = 0; step < steps && step < order.size(); ++step) {
            if (step > 0 && between) {
                xcb_flush(m_connection);
                between();
            }
            switch (order[step]) {
            case Told::state: {
                const std::array<xcb_atom_t, 2> states = {m_maximizedVertically, m_maximizedHorizontally};
                xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, id, m_state, XCB_ATOM_ATOM, 32,
                                    maximized ? uint32_t(states.size()) : 0, states.data());
                break;
            }
            case Told::frame:
                setExtents(window, margins);
                break;
            case Told::geometry:
            case Told::size:
            case Told::place: {
                const std::array<uint32_t, 4> values = {uint32_t(geometry.x()), uint32_t(geometry.y()),
                                                        uint32_t(geometry.width()), uint32_t(geometry.height())};
                const uint16_t place = XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y;
                const uint16_t size = XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT;
                const uint16_t told = order[step] == Told::geometry ? place | size
                                      : order[step] == Told::size   ? size
                                                                    : place;
                xcb_configure_window(m_connection, id, told, told == size ? values.data() + 2 : values.data());
                break;
            }
            }
        }
        xcb_flush(m_connection);
    }

    // Tells that the window has the focus, or has lost it, as a window manager does in the window's state.
    void focus(WId window, bool focused) {
        xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, xcb_window_t(window), m_state, XCB_ATOM_ATOM, 32,
                            focused ? 1 : 0, &m_focused);
        xcb_flush(m_connection);
    }

private:
    void setExtents(WId window, const QMargins& margins) {
        // Left, right, top, bottom.
        const std::array<uint32_t, 4> extents = {uint32_t(margins.left()), uint32_t(margins.right()),
                                                 uint32_t(margins.top()), uint32_t(margins.bottom())};
        xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, xcb_window_t(window), m_frameExtents,
                            XCB_ATOM_CARDINAL, 32, 4, extents.data());
    }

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
    xcb_atom_t m_state;
    xcb_atom_t m_maximizedVertically;
    xcb_atom_t m_maximizedHorizontally;
    xcb_atom_t m_focused;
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
        carryOutRequests();
    }

    // Maximizes or restores the window as LateWindowManager::maximize does, then does what the window asked for
    // meanwhile.
    void maximize(WId window, bool maximized, const QMargins& margins, const QRect& geometry,
                  const LateWindowManager::Order& order = {LateWindowManager::Told::state,
                                                           LateWindowManager::Told::frame,
                                                           LateWindowManager::Told::geometry},
                  const std::function<void()>& between = {}, std::size_t steps = 5) {
        m_frames->maximize(window, maximized, margins, geometry, order, between, steps);
        carryOutRequests();
    }

    // Gives the window the focus, or takes it away: a change of its state alone.
    void focus(WId window, bool focused) { m_frames->focus(window, focused); }

    // Resizes and places the window as the user does by dragging its frame.
    void resizeForTheUser(WId window, const QRect& geometry) {
        const std::array<uint32_t, 4> values = {uint32_t(geometry.x()), uint32_t(geometry.y()),
                                                uint32_t(geometry.width()), uint32_t(geometry.height())};
        xcb_configure_window(m_connection.get(), xcb_window_t(window),
                             XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                                 XCB_CONFIG_WINDOW_HEIGHT,
                             values.data());
        xcb_flush(m_connection.get());
    }

    // Forgets what the windows have asked for, answering nothing, as a window manager that refuses a request without
    // the answer the X conventions ask for.
    void dropRequests() {
        takeRequests();
        m_asked.clear();
    }

    // Does what the windows have asked for until now, each height made `heightChange` larger, as a window manager that
    // keeps windows to its own steps does.
    void carryOutRequests(int heightChange = 0) {
        takeRequests();
        for (const auto& asked : m_asked) {
            const std::array<uint32_t, 4> geometry = {uint32_t(asked.x), uint32_t(asked.y), asked.width,
                                                      uint32_t(asked.height + heightChange)};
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

    // Whether a window has asked for something that is not done yet.
    bool hasRequests() {
        takeRequests();
        return !m_asked.empty();
    }

    // The window's geometry on the server, root-relative.
    QRect geometry(WId window) {
        xcb_connection_t* connection = m_connection.get();
        const auto id = xcb_window_t(window);
        const auto geometryCookie = xcb_get_geometry(connection, id);
        const auto rootCookie = xcb_translate_coordinates(
            connection, id, xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root, 0, 0);
        const std::unique_ptr<xcb_get_geometry_reply_t, decltype(&std::free)> size(
            xcb_get_geometry_reply(connection, geometryCookie, nullptr), &std::free);
        const std::unique_ptr<xcb_translate_coordinates_reply_t, decltype(&std::free)> place(
            xcb_translate_coordinates_reply(connection, rootCookie, nullptr), &std::free);
        return size && place ? QRect(place->dst_x, place->dst_y, size->width, size->height) : QRect();
    }

    // The least size the window says it can have (WM_NORMAL_HINTS); none when it says none.
    QSize minimumSize(WId window) {
        const auto cookie = xcb_get_property(m_connection.get(), 0, xcb_window_t(window), XCB_ATOM_WM_NORMAL_HINTS,
                                             XCB_ATOM_WM_SIZE_HINTS, 0, 18);
        const std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
            xcb_get_property_reply(m_connection.get(), cookie, nullptr), &std::free);
        if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 7 * 4) {
            return {};
        }
        // Flags, then x, y, width, height, then the minimum width and height; PMinSize is the flags' fifth bit.
        const auto* hints = static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
        return (hints[0] & (1u << 4)) ? QSize(int(hints[5]), int(hints[6])) : QSize();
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

// A window manager that maximizes as GNOME's does, on a connection of its own. It maps a window whose frame covers more
// than 80 % of the work area maximized. It restores a window to the size it had before the maximize, about the same
// centre, but a side whose frame filled the work area is cut to three quarters of it, and a frame that still covers
// more than 80 % of the area is scaled down to that with its aspect kept; never below the window's minimum size. It
// tells a maximize by the geometry first, then the frame, then the state, and a restore by the frame, the geometry,
// then the state.
class MaximizingWindowManager {
public:
    using Told = LateWindowManager::Told;

    MaximizingWindowManager(const QRect& workArea, const QMargins& frame, const QMargins& maximizedFrame)
        : m_workArea(workArea)
        , m_frame(frame)
        , m_maximizedFrame(maximizedFrame) {}

    bool holds() const { return m_windowManager.holds(); }

    // Takes on a window the program has shown: frames it, places it at `at`, maximizes it if it is that large, and maps
    // it.
    void map(WId window, QPoint at) {
        m_windowManager.frame(window, m_frame);
        const QRect asked(at, m_windowManager.geometry(window).size());
        const QSize framed = asked.marginsAdded(m_frame).size();
        if (area(framed) > kMostUnmaximized * area(m_workArea.size())) {
            m_normal = asked;
            m_windowManager.maximize(window, true, m_maximizedFrame, maximized(), kMaximizeOrder);
        }
        m_windowManager.placeAndMap(window, m_normal ? maximized().topLeft() : at);
    }

    // Maximizes the window, or restores it, as a double-click on its title bar does; with `between`, one part at a
    // time, with `between` run after each but the last.
    void toggle(WId window, const std::function<void()>& between = {}) {
        if (!m_normal) {
            m_normal = m_windowManager.geometry(window);
            m_windowManager.maximize(window, true, m_maximizedFrame, maximized(), kMaximizeOrder, between);
            return;
        }
        QSize framed = m_normal->marginsAdded(m_frame).size();
        if (framed.width() >= m_workArea.width()) {
            framed.setWidth(m_workArea.width() * 3 / 4);
        }
        if (framed.height() >= m_workArea.height()) {
            framed.setHeight(m_workArea.height() * 3 / 4);
        }
        const double most = kMostUnmaximized * area(m_workArea.size());
        if (area(framed) > most) {
            const double scale = std::sqrt(most / area(framed));
            framed = QSize(int(framed.width() * scale), int(framed.height() * scale));
        }
        QRect restored(QPoint(), framed.shrunkBy(m_frame).expandedTo(m_windowManager.minimumSize(window)));
        restored.moveCenter(m_normal->center());
        const QRect restoredFrame = restored.marginsAdded(m_frame);
        restored.translate(std::max(0, m_workArea.left() - restoredFrame.left()),
                           std::max(0, m_workArea.top() - restoredFrame.top()));
        m_normal.reset();
        m_windowManager.maximize(window, false, m_frame, restored, {Told::frame, Told::geometry, Told::state}, between);
    }

    bool isMaximized() const { return m_normal.has_value(); }
    QRect maximized() const { return m_workArea.marginsRemoved(m_maximizedFrame); }
    HoldingWindowManager& windowManager() { return m_windowManager; }

private:
    static constexpr double kMostUnmaximized = 0.8;
    inline static const LateWindowManager::Order kMaximizeOrder = {Told::geometry, Told::frame, Told::state};

    static double area(QSize size) { return double(size.width()) * size.height(); }

    HoldingWindowManager m_windowManager;
    QRect m_workArea;
    QMargins m_frame;
    QMargins m_maximizedFrame;
    std::optional<QRect> m_normal; // the geometry before the maximize, while maximized
};

} // namespace halvorin::testsupport::dashboard
