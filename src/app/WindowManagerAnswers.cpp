#include "WindowManagerAnswers.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QWidget>
#include <QWindow>

#include <xcb/xcb.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace halvorin {
namespace {

template <typename Reply> using ReplyPointer = std::unique_ptr<Reply, decltype(&std::free)>;

template <typename Reply> ReplyPointer<Reply> owned(Reply* reply) {
    return ReplyPointer<Reply>(reply, &std::free);
}

// The window an event that a window manager causes is about; 0 for every other event.
xcb_window_t answeredWindow(const xcb_generic_event_t& event) {
    switch (event.response_type & 0x7f) { // the high bit marks an event that another client sent
    case XCB_PROPERTY_NOTIFY:             // _NET_FRAME_EXTENTS and _NET_WM_STATE among others
        return reinterpret_cast<const xcb_property_notify_event_t&>(event).window;
    case XCB_CONFIGURE_NOTIFY:
        return reinterpret_cast<const xcb_configure_notify_event_t&>(event).window;
    case XCB_REPARENT_NOTIFY:
        return reinterpret_cast<const xcb_reparent_notify_event_t&>(event).window;
    case XCB_MAP_NOTIFY:
        return reinterpret_cast<const xcb_map_notify_event_t&>(event).window;
    default:
        return 0;
    }
}

// The values of a 32-bit property, none when it is unset or of another format.
std::pair<const uint32_t*, int> values32(const xcb_get_property_reply_t* reply) {
    if (reply == nullptr || reply->format != 32) {
        return {nullptr, 0};
    }
    return {static_cast<const uint32_t*>(xcb_get_property_value(reply)), xcb_get_property_value_length(reply) / 4};
}

} // namespace

WindowManagerAnswers::WindowManagerAnswers(QWidget& window, std::function<void(const WindowManagerAnswer&)> answered)
    : QObject(&window)
    , m_window(window)
    , m_answered(std::move(answered)) {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (QGuiApplication::platformName() != QLatin1String("xcb") || x11 == nullptr || x11->connection() == nullptr) {
        return;
    }
    m_connection = x11->connection();
    m_root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
    const char* names[] = {"_NET_FRAME_EXTENTS", "_NET_WM_STATE", "_NET_WM_STATE_MAXIMIZED_VERT",
                           "_NET_WM_STATE_MAXIMIZED_HORZ", "_NET_WM_STATE_FULLSCREEN"};
    unsigned* atoms[] = {&m_frameExtents, &m_state, &m_maximizedStates[0], &m_maximizedStates[1],
                         &m_maximizedStates[2]};
    xcb_intern_atom_cookie_t cookies[std::size(names)];
    for (std::size_t index = 0; index < std::size(names); ++index) {
        cookies[index] = xcb_intern_atom(m_connection, 0, uint16_t(std::strlen(names[index])), names[index]);
    }
    for (std::size_t index = 0; index < std::size(names); ++index) {
        const auto reply = owned(xcb_intern_atom_reply(m_connection, cookies[index], nullptr));
        *atoms[index] = reply ? reply->atom : unsigned(XCB_ATOM_NONE);
    }
    QCoreApplication::instance()->installNativeEventFilter(this);
    window.installEventFilter(this);
}

WindowManagerAnswers::~WindowManagerAnswers() {
    if (QCoreApplication* application = QCoreApplication::instance(); application && m_connection) {
        application->removeNativeEventFilter(this);
    }
}

bool WindowManagerAnswers::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (eventType != "xcb_generic_event_t") {
        return false;
    }
    const WId window = m_window.internalWinId();
    if (window != 0 && answeredWindow(*static_cast<const xcb_generic_event_t*>(message)) == window) {
        askAgain(); // after Qt has taken the event in, which comes after its filters
    }
    return false;
}

bool WindowManagerAnswers::eventFilter(QObject* watched, QEvent* event) {
    if (watched == &m_window && (event->type() == QEvent::Move || event->type() == QEvent::Resize)) {
        askAgain(); // after the Move that follows a Resize of the same change
    }
    return QObject::eventFilter(watched, event);
}

void WindowManagerAnswers::askAgain() {
    if (m_connection == nullptr || m_checkQueued) {
        return;
    }
    m_checkQueued = true;
    QMetaObject::invokeMethod(this, &WindowManagerAnswers::check, Qt::QueuedConnection);
}

void WindowManagerAnswers::check() {
    m_checkQueued = false;
    const auto reading = readServer();
    if (!reading) {
        return;
    }
    const QRect held = m_window.geometry();
    // Device pixels scaled by a fractional ratio may round to either neighbour.
    const int slack = m_window.devicePixelRatioF() == 1.0 ? 0 : 1;
    const auto near = [slack](int a, int b) {
        return std::abs(a - b) <= slack;
    };
    if (near(held.x(), reading->geometry.x()) && near(held.y(), reading->geometry.y()) &&
        near(held.width(), reading->geometry.width()) && near(held.height(), reading->geometry.height())) {
        m_answered(reading->answer);
    }
}

std::optional<WindowManagerAnswers::Reading> WindowManagerAnswers::readServer() {
    const auto window = static_cast<xcb_window_t>(m_window.internalWinId());
    if (window == 0) {
        return std::nullopt;
    }
    // Asked together and answered in the order asked, after every request Qt has sent before.
    const auto geometryCookie = xcb_get_geometry(m_connection, window);
    const auto positionCookie = xcb_translate_coordinates(m_connection, window, m_root, 0, 0);
    const auto attributesCookie = xcb_get_window_attributes(m_connection, window);
    const auto extentsCookie = xcb_get_property(m_connection, 0, window, m_frameExtents, XCB_ATOM_CARDINAL, 0, 4);
    const auto stateCookie = xcb_get_property(m_connection, 0, window, m_state, XCB_ATOM_ATOM, 0, 64);
    const auto geometry = owned(xcb_get_geometry_reply(m_connection, geometryCookie, nullptr));
    const auto position = owned(xcb_translate_coordinates_reply(m_connection, positionCookie, nullptr));
    const auto attributes = owned(xcb_get_window_attributes_reply(m_connection, attributesCookie, nullptr));
    const auto extents = owned(xcb_get_property_reply(m_connection, extentsCookie, nullptr));
    const auto state = owned(xcb_get_property_reply(m_connection, stateCookie, nullptr));
    if (!geometry || !position || !attributes) {
        return std::nullopt; // the window is gone
    }

    Reading reading;
    // The server counts device pixels; the widget, device-independent ones.
    const double ratio = m_window.devicePixelRatioF();
    const auto logical = [ratio](int pixels) {
        return int(std::lround(pixels / ratio));
    };
    reading.geometry =
        QRect(logical(position->dst_x), logical(position->dst_y), logical(geometry->width), logical(geometry->height));
    reading.answer.mapped = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    if (const auto [values, count] = values32(extents.get()); count == 4) {
        // Left, right, top, bottom.
        reading.answer.frame = QMargins(logical(int(values[0])), logical(int(values[2])), logical(int(values[1])),
                                        logical(int(values[3])));
    } else if (const QWindow* handle = m_window.windowHandle()) {
        reading.answer.frame = handle->frameMargins(); // Qt's own reading of a frame that is not announced
    }
    const auto [states, count] = values32(state.get());
    reading.answer.maximized = std::any_of(states, states + count, [this](uint32_t atom) {
        return std::find(std::begin(m_maximizedStates), std::end(m_maximizedStates), atom) !=
               std::end(m_maximizedStates);
    });
    return reading;
}

} // namespace halvorin
