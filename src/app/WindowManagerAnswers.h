#pragma once

#include <QAbstractNativeEventFilter>
#include <QMargins>
#include <QObject>
#include <QPoint>
#include <QRect>

#include <functional>
#include <optional>

class QWidget;
struct xcb_connection_t;

namespace halvorin {

// What the window manager has settled on for a top-level window, read at one moment. Every length is in Qt's
// device-independent pixels, as the window's own geometry is.
struct WindowManagerAnswer {
    QRect geometry;         // the window's client geometry
    QMargins frame;         // its frame around the window; none until it has framed it
    bool mapped = false;    // on the screen
    bool maximized = false; // maximized in either direction, or full screen

    friend bool operator==(const WindowManagerAnswer&, const WindowManagerAnswer&) = default;
};

// A screen's mapping between the X server's pixels and Qt's: Qt keeps each screen's top-left where the server has it
// and divides the distances from there by the screen's ratio, rounding each coordinate and length to the nearest.
struct ScreenScale {
    QPoint origin; // the screen's top-left, the same in both
    double ratio = 1;

    QRect toQt(const QRect& native) const;
    QMargins toQt(const QMargins& native) const;
};

// Reads what the window manager has answered about a top-level window and hands each reading to `answered`: the one
// way the window's controller learns of the window manager's frame, placement, size and state.
//
// Under an X window manager, the reading comes from the X server, soon after each event that a window manager causes
// on the window (a property, configure, reparent or map notify) and after each Move or Resize of the window: a window
// manager may answer long after it was asked (it can be busy, or start after the program), and Qt reports a change of
// the frame alone by no event. What a call can rely on: Qt's geometry of the window (its QWindow's) is the geometry
// that the reading found on the server, compared in the same pixels on every screen, so no geometry that the server had
// given the window before the reading is still on its way to Qt. While Qt has yet to take one in, there is no call: the
// Move or Resize that brings it asks again. The reading is one pipelined round trip of several requests, not atomic:
// the window manager's own requests may run between its parts, so a reading can pair, say, a new frame with the old
// state. The event that such a change causes brings another reading, so the last reading of a burst is whole.
//
// On other window systems the reading comes from Qt: the window's geometry, frame margins, exposure and window state,
// after each Show, Move, Resize or change of the window's state. Several events in a row give one call.
class WindowManagerAnswers final : public QObject, public QAbstractNativeEventFilter {
    Q_OBJECT

public:
    WindowManagerAnswers(QWidget& window, std::function<void(const WindowManagerAnswer&)> answered);
    ~WindowManagerAnswers() override;

    // Reads again soon, as when a frame set apart (frameMargins) has changed.
    void askAgain();
    // Whether a reading is due.
    bool isReading() const { return m_readQueued; }
    // Does the reading that is due now, if one is.
    void readNow();

    // The frame reported in every reading instead of the window manager's; unset, the window manager's own.
    std::function<QMargins()> frameMargins;
    // The frame as Qt has it now, or the one set apart: what a reading reports when the window manager announces none.
    QMargins currentFrame() const;
    // The window's geometry as a reading reports it: under X the platform window's, elsewhere the widget's.
    QRect currentGeometry() const;

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::optional<WindowManagerAnswer> readServer();
    WindowManagerAnswer readQt() const;
    void read();

    QWidget& m_window; // the reader is its child
    std::function<void(const WindowManagerAnswer&)> m_answered;
    xcb_connection_t* m_connection = nullptr; // Qt's own, when the window system is X
    bool m_readQueued = false;
    unsigned m_root = 0;
    unsigned m_frameExtents = 0;
    unsigned m_state = 0;
    unsigned m_maximizedStates[3] = {}; // vertically, horizontally, full screen
};

} // namespace halvorin
