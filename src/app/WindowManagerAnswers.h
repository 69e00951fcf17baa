#pragma once

#include <QAbstractNativeEventFilter>
#include <QMargins>
#include <QObject>
#include <QRect>

#include <functional>
#include <optional>

class QWidget;
struct xcb_connection_t;

namespace halvorin {

// What the window manager has settled on for a top-level window.
struct WindowManagerAnswer {
    QMargins frame;         // its frame around the window; none until it has framed it
    bool mapped = false;    // on the screen
    bool maximized = false; // maximized in either direction, or full screen
};

// Calls `answered` after the X window manager has answered about a top-level window: framed it, changed its frame,
// placed, resized, mapped, maximized or restored it. A window manager may answer long after it was asked (it can be
// busy, or start after the program), and Qt reports a change of the frame alone by no event, so the window's own events
// cannot tell.
// What a call can rely on: the answer was read from the X server at the moment of the call, in one go, and the window's
// geometry as Qt reports it (QWidget::geometry) is the one the X server holds then. So the geometry, the frame and the
// state belong together, and no geometry that the server had already given the window is still on its way to it. While
// Qt has yet to take in a geometry that the server holds, there is no call: the window's Move or Resize that brings it
// asks again. Several answers in a row give one call. Never called on other window systems.
class WindowManagerAnswers final : public QObject, public QAbstractNativeEventFilter {
    Q_OBJECT

public:
    WindowManagerAnswers(QWidget& window, std::function<void(const WindowManagerAnswer&)> answered);
    ~WindowManagerAnswers() override;

    // Whether the window's window manager is an X one, whose answers this watches.
    bool watches() const { return m_connection != nullptr; }
    // Asks the X server soon, as after the program has asked the window manager for a new geometry: the call comes once
    // the window manager has carried that out or answered otherwise.
    void askAgain();

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Reading {
        QRect geometry;
        WindowManagerAnswer answer;
    };
    std::optional<Reading> readServer();
    void check();

    QWidget& m_window; // the watcher is its child
    std::function<void(const WindowManagerAnswer&)> m_answered;
    xcb_connection_t* m_connection = nullptr; // Qt's own
    bool m_checkQueued = false;
    unsigned m_root = 0;
    unsigned m_frameExtents = 0;
    unsigned m_state = 0;
    unsigned m_maximizedStates[3] = {}; // vertically, horizontally, full screen
};

} // namespace halvorin
