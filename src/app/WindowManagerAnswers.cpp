#include "WindowManagerAnswers.h"

#include <QCoreApplication>
#include <QWidget>

#include <xcb/xcb.h>

namespace halvorin {
namespace {

// The window an event that a window manager causes is about; 0 for every other event.
xcb_window_t answeredWindow(const xcb_generic_event_t& event) {
    switch (event.response_type & 0x7f) { // the high bit marks an event that another client sent
    case XCB_PROPERTY_NOTIFY:             // _NET_FRAME_EXTENTS among others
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

} // namespace

WindowManagerAnswers::WindowManagerAnswers(QWidget& window, std::function<void()> answered)
    : QObject(&window)
    , m_window(window)
    , m_answered(std::move(answered)) {
    QCoreApplication::instance()->installNativeEventFilter(this);
}

WindowManagerAnswers::~WindowManagerAnswers() {
    if (QCoreApplication* application = QCoreApplication::instance()) {
        application->removeNativeEventFilter(this);
    }
}

bool WindowManagerAnswers::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (eventType != "xcb_generic_event_t") {
        return false;
    }
    const WId window = m_window.internalWinId();
    if (window == 0 || answeredWindow(*static_cast<const xcb_generic_event_t*>(message)) != window) {
        return false;
    }
    if (m_callQueued) {
        m_answeredAgain = true;
    } else {
        queueCall();
    }
    return false;
}

void WindowManagerAnswers::queueCall() {
    // Qt takes an event in after its filters have seen it, and delivers the geometry it carries to the window in a
    // later turn of the event loop than the one it takes it in: the call waits two turns.
    m_callQueued = true;
    m_answeredAgain = false;
    QMetaObject::invokeMethod(
        this,
        [this] {
            QMetaObject::invokeMethod(
                this,
                [this] {
                    m_callQueued = false;
                    m_answered();
                    if (m_answeredAgain) {
                        queueCall(); // answered again while the call waited: what that answer carries may be late
                    }
                },
                Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}

} // namespace halvorin
