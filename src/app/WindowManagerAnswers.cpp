#include "WindowManagerAnswers.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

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

ScreenScale scaleOf(const QScreen& screen) {
    return {screen.geometry().topLeft(), screen.devicePixelRatio()};
}

// Whether a point in the server's pixels lies on the screen.
bool holds(const QScreen& screen, QPoint native) {
    const double ratio = screen.devicePixelRatio();
    const QSize size = screen.geometry().size();
    return QRect(screen.geometry().topLeft(), QSize(qRound(size.width() * ratio), qRound(size.height() * ratio)))
        .contains(native);
}

// What the X server holds for the window, in its own pixels.
struct ServerReading {
    QRect geometry; // root-relative
    std::optional<QMargins> extents;
    bool mapped = false;
    bool maximized = false;
};

} // namespace

QRect ScreenScale::toQt(const QRect& native) const {
    const double factor = 1.0 / ratio;
    const QPoint offset = native.topLeft() - origin;
    return {origin + QPoint(qRound(offset.x() * factor), qRound(offset.y() * factor)),
            QSize(qRound(native.width() * factor), qRound(native.height() * factor))};
}

QMargins ScreenScale::toQt(const QMargins& native) const {
    const double factor = 1.0 / ratio;
    return {qRound(native.left() * factor), qRound(native.top() * factor), qRound(native.right() * factor),
            qRound(native.bottom() * factor)};
}

WindowManagerAnswers::WindowManagerAnswers(QWidget& window, std::function<void(const WindowManagerAnswer&)> answered)
    : QObject(&window)
    , m_window(window)
    , m_answered(std::move(answered)) {
    window.installEventFilter(this);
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
    if (watched == &m_window) {
        switch (event->type()) {
        case QEvent::Show:
            if (QWindow* handle = m_window.windowHandle()) {
                handle->installEventFilter(this); // once: a filter installed again only moves to the front
            }
            askAgain();
            break;
        case QEvent::Move:
        case QEvent::Resize: // a new geometry comes as a Resize with the new size at the old place, then a Move
        case QEvent::WindowStateChange:
            askAgain();
            break;
        default:
            break;
        }
    } else if (watched == m_window.windowHandle() && event->type() == QEvent::Expose) {
        askAgain(); // mapped, or unmapped
    }
    return QObject::eventFilter(watched, event);
}

void WindowManagerAnswers::askAgain() {
    if (m_readQueued) {
        return;
    }
    m_readQueued = true;
    QMetaObject::invokeMethod(this, &WindowManagerAnswers::read, Qt::QueuedConnection);
}

void WindowManagerAnswers::readNow() {
    if (m_readQueued) {
        read();
    }
}

void WindowManagerAnswers::read() {
    m_readQueued = false;
    if (!m_window.isVisible()) {
        return;
    }
    std::optional<WindowManagerAnswer> answer = m_connection ? readServer() : readQt();
    if (!answer) {
        return;
    }
    if (frameMargins) {
        answer->frame = frameMargins();
    }
    m_answered(*answer);
}

QMargins WindowManagerAnswers::currentFrame() const {
    if (frameMargins) {
        return frameMargins();
    }
    const QWindow* handle = m_window.windowHandle();
    return handle ? handle->frameMargins() : QMargins();
}

QRect WindowManagerAnswers::currentGeometry() const {
    // The platform window's geometry is the last one asked of the server or taken in from it. The widget's can keep the
    // place of a request that the window manager dropped, as a configure notify at the old place moves no widget.
    const QWindow* handle = m_window.windowHandle();
    return m_connection && handle ? handle->geometry() : m_window.geometry();
}

WindowManagerAnswer WindowManagerAnswers::readQt() const {
    const QWindow* handle = m_window.windowHandle();
    return {currentGeometry(), currentFrame(), handle == nullptr || handle->isExposed(),
            bool(m_window.windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen))};
}

std::optional<WindowManagerAnswer> WindowManagerAnswers::readServer() {
    const auto window = static_cast<xcb_window_t>(m_window.internalWinId());
    if (window == 0) {
        return std::nullopt;
    }
    // Sent together and answered in the order sent, after every request Qt has sent before.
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

    ServerReading server;
    server.geometry = QRect(position->dst_x, position->dst_y, geometry->width, geometry->height);
    server.mapped = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    if (const auto [values, count] = values32(extents.get()); count == 4) {
        // Left, right, top, bottom.
        server.extents = QMargins(int(values[0]), int(values[2]), int(values[1]), int(values[3]));
    }
    const auto [states, count] = values32(state.get());
    server.maximized = std::any_of(states, states + count, [this](uint32_t atom) {
        return std::find(std::begin(m_maximizedStates), std::end(m_maximizedStates), atom) !=
               std::end(m_maximizedStates);
    });

    // Qt maps a window's geometry through its screen; a version that picks the screen by the window's place uses the
    // one under its top-left.
    std::vector<ScreenScale> scales;
    if (const QScreen* own = m_window.screen()) {
        scales.push_back(scaleOf(*own));
    }
    for (const QScreen* screen : QGuiApplication::screens()) {
        if (holds(*screen, server.geometry.topLeft())) {
            scales.push_back(scaleOf(*screen));
            break;
        }
    }
    const QRect held = currentGeometry();
    for (const ScreenScale& scale : scales) {
        if (scale.toQt(server.geometry) != held) {
            continue;
        }
        WindowManagerAnswer answer{held, {}, server.mapped, server.maximized};
        answer.frame = server.extents ? scale.toQt(*server.extents) : currentFrame();
        return answer;
    }
    return std::nullopt; // Qt has yet to take in what the server holds
}

} // namespace halvorin
