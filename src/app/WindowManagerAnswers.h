#pragma once

#include <QAbstractNativeEventFilter>
#include <QObject>

#include <functional>

class QWidget;

namespace halvorin {

// Calls `answered` after the X window manager has answered about a top-level window: framed it, changed its frame,
// placed, mapped or reparented it. A window manager may answer long after it was asked (it can be busy, or start after
// the program), and Qt reports a change of the frame alone by no event, so the window's own events cannot tell. The
// call comes from the event loop once Qt has taken in the event and delivered what it carries, so that the window's
// frame margins and geometry read then are the answered ones; several events in a row give one call. Never called on
// other window systems.
class WindowManagerAnswers final : public QObject, public QAbstractNativeEventFilter {
    Q_OBJECT

public:
    WindowManagerAnswers(QWidget& window, std::function<void()> answered);
    ~WindowManagerAnswers() override;

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    void queueCall();

    QWidget& m_window; // the watcher is its child
    std::function<void()> m_answered;
    bool m_callQueued = false;
    bool m_answeredAgain = false; // an answer came while the call waited
};

} // namespace halvorin
