#include "WindowController.h"

#include "DashboardRules.h"
#include "WindowManagerAnswers.h"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <algorithm>

namespace halvorin::dashboard {

namespace {

QRect primaryScreenGeometry() {
    const QScreen* primary = QGuiApplication::primaryScreen();
    return primary ? primary->geometry() : QRect();
}

// The screen under a window of this geometry; the window's own when no screen is.
const QScreen* screenUnder(const QRect& geometry, const QWidget& window) {
    const QScreen* screen = QGuiApplication::screenAt(geometry.center());
    return screen ? screen : window.screen();
}

} // namespace

WindowController::WindowController(QWidget& window, WindowControllerDelays delays)
    : QObject(&window)
    , m_window(window)
    , m_delays(delays)
    , m_answers(new WindowManagerAnswers(
          window, [this](const WindowManagerAnswer& answer) { answeredByXWindowManager(answer); })) {
    m_settle.setSingleShot(true);
    m_settle.setInterval(m_delays.settle);
    connect(&m_settle, &QTimer::timeout, this, [this] {
        if (m_window.isVisible() && !m_answers->watches()) {
            // A window manager that framed the window where it was asked to put it reported no move.
            followWindowManager(ownAnswer());
            if (m_settle.isActive()) {
                return; // fitted again; it settles anew
            }
        }
        m_applyingProgrammaticResize = false;
        scheduleFrameSave(m_settledFrame, m_inputs.mode);
    });
    m_save.setSingleShot(true);
    m_save.setInterval(m_delays.saveDebounce);
    connect(&m_save, &QTimer::timeout, this, &WindowController::saveFrame);
    window.installEventFilter(this);
}

void WindowController::windowManagerAnswered() {
    if (m_window.isVisible()) {
        followWindowManager(ownAnswer());
    }
}

void WindowController::answeredByXWindowManager(const WindowManagerAnswer& answer) {
    if (!m_window.isVisible()) {
        return;
    }
    WindowManagerAnswer settled = answer;
    if (frameMargins) {
        settled.frame = frameMargins(); // a frame set apart stands for the window manager's
    }
    if (m_awaitingAnswer) {
        // What the window was asked to become has been carried out, or answered otherwise: it settles from now.
        m_awaitingAnswer = false;
        m_settle.start();
    }
    followWindowManager(settled);
}

WindowManagerAnswer WindowController::ownAnswer() const {
    const QWindow* handle = m_window.windowHandle();
    return {currentFrameMargins(), handle == nullptr || handle->isExposed(), false};
}

Qt::WindowFlags WindowController::flagsFor(DashboardLayoutMode mode, bool alwaysOnTop) {
    Qt::WindowFlags flags = Qt::Window | Qt::WindowTitleHint | Qt::CustomizeWindowHint;
    if (mode != DashboardLayoutMode::micro) {
        flags |= Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint;
    }
    if (alwaysOnTop) {
        flags |= Qt::WindowStaysOnTopHint;
    }
    return flags;
}

void WindowController::apply(const WindowSizingInputs& inputs) {
    m_inputs = inputs;
    applyFlags(flagsFor(inputs.mode, inputs.alwaysOnTop));
    m_window.setMinimumSize(windowSizeForContent(minimumWindowSize(inputs.mode, inputs.automaticSwitching)));
    m_window.setMaximumSize(kMaximumWindowSize);

    const std::string key = sizingKey(inputs.mode, inputs.serverCount);
    if (m_appliedSizingKey == key) {
        return;
    }
    m_appliedSizingKey = key;
    if (m_modeWasChangedByResize) {
        m_modeWasChangedByResize = false; // the user chose this size by resizing
        return;
    }
    QSize target = targetWindowSize(inputs.mode, inputs.serverCount);
    if (contentHeightNeeded) {
        target.setHeight(std::max(target.height(), contentHeightNeeded(inputs.mode, inputs.serverCount)));
    }
    m_applyingProgrammaticResize = true;
    m_settle.stop();
    if (!m_wasShown) {
        // At once, so that the window is shown at its size and the window manager places it as it will stay.
        resizeProgrammatically(target);
        return;
    }
    QTimer::singleShot(0, this, [this, target] { resizeProgrammatically(target); });
}

QSize WindowController::windowSizeForContent(QSize content) const {
    return content + QSize(0, barsHeight ? barsHeight() : 0);
}

QMargins WindowController::currentFrameMargins() const {
    if (frameMargins) {
        return frameMargins();
    }
    const QWindow* handle = m_window.windowHandle();
    return handle ? handle->frameMargins() : QMargins();
}

QRect WindowController::fittedIntoScreen(QRect geometry) const {
    const QScreen* screen = screenUnder(geometry, m_window);
    if (!screen) {
        return geometry;
    }
    const QRect visible = screen->availableGeometry();
    const QMargins& frame = m_fittedFrameMargins;
    // The whole frame fits the visible area, title bar included, unless the window's minimum size is larger; then it
    // goes inside the area, so that the title bar stays on the screen.
    geometry.setSize(geometry.size().boundedTo(visible.size().shrunkBy(frame)).expandedTo(m_window.minimumSize()));
    return clampIntoVisibleFrame(geometry.marginsAdded(frame), visible).marginsRemoved(frame);
}

void WindowController::applyFlags(Qt::WindowFlags flags) {
    if (m_flagsApplied && flags == m_appliedFlags) {
        return;
    }
    m_flagsApplied = true;
    m_appliedFlags = flags;
    // Changing a shown widget's flags hides it; the native window's keep it on screen.
    if (QWindow* handle = m_window.windowHandle(); handle && m_window.isVisible()) {
        handle->setFlags(flags);
    } else {
        m_window.setWindowFlags(flags);
    }
}

void WindowController::resizeProgrammatically(QSize target) {
    m_fittedFrameMargins = currentFrameMargins();
    if (!m_inputs.savedFrame && !m_wasShown) {
        // Nothing to place the window by yet: only its size is set, and the window manager places it when it is shown.
        // A position asked for here would be kept as it is by some window managers, title bar or not.
        const QSize size = windowSizeForContent(target);
        m_window.resize(fittedIntoScreen(QRect(m_window.geometry().topLeft(), size)).size());
        m_settledFrame = m_window.geometry();
        m_settle.start();
        return;
    }
    const QRect frame = fittedIntoScreen(
        m_inputs.savedFrame ? qtRectFromStoredFrame(*m_inputs.savedFrame, primaryScreenGeometry())
                            : resizedKeepingTopCentre(m_window.geometry(), windowSizeForContent(target)));
    m_window.setGeometry(frame);
    m_settledFrame = frame;
    startSettling();
}

void WindowController::setGeometryProgrammatically(const QRect& geometry) {
    m_applyingProgrammaticResize = true;
    m_save.stop(); // a frame saved now would be the one this replaces
    if (geometry.topLeft() == m_window.geometry().topLeft()) {
        m_window.resize(geometry.size()); // leaves a window that the window manager placed where it is
    } else {
        m_window.setGeometry(geometry);
    }
    startSettling();
}

void WindowController::startSettling() {
    if (m_answers->watches() && m_window.isVisible()) {
        // The X window manager carries the new geometry out when it gets to it, which may be long after this: its
        // answer, not the user, resizes the window until then, and the window settles from that answer on.
        m_awaitingAnswer = true;
        m_settle.stop();
        m_answers->askAgain();
        return;
    }
    m_settle.start();
}

void WindowController::followWindowManager(const WindowManagerAnswer& answer) {
    const bool wasMaximized = isMaximized();
    m_maximized = answer.maximized;
    if (isMaximized()) {
        return; // the window manager's own frame, which it gives back when it restores the window
    }
    if (wasMaximized) {
        // Restored: the window manager gives the window back its frame and place from before, and may tell the frame
        // and the state before the place. Fitted then, the window would be sent back at its maximized geometry.
        m_fittedFrameMargins = answer.frame;
        return;
    }
    const QRect current = m_window.geometry();
    const bool settling = m_settle.isActive();
    if (settling) {
        // The frame to remember is the size that was set, where the window manager has put the window.
        m_settledFrame.moveTopLeft(current.topLeft());
    }
    if (answer.frame == m_fittedFrameMargins) {
        return; // a move of the user's own, or the window manager placing the window, changes no margins
    }
    if (!answer.mapped) {
        // The window manager is still taking the window on: it frames it first, places it, and maps it last. Fitted
        // once it has mapped it, where it has put it.
        return;
    }
    // Framed or reframed since it was last fitted, however late: fitted again with its frame. A window the user has
    // resized since keeps the user's size, unless it no longer fits.
    m_fittedFrameMargins = answer.frame;
    const QRect fitted = fittedIntoScreen(settling ? m_settledFrame : current);
    m_settledFrame = fitted;
    if (fitted != current) {
        setGeometryProgrammatically(fitted); // settles anew, then remembers the fitted frame
    }
}

bool WindowController::isMaximized() const {
    return m_maximized || (m_window.windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen));
}

bool WindowController::eventFilter(QObject* watched, QEvent* event) {
    if (watched != &m_window) {
        return QObject::eventFilter(watched, event);
    }
    const QEvent::Type type = event->type();
    if (type == QEvent::Show) {
        m_wasShown = true;
    } else if (m_window.isVisible() && (type == QEvent::Move || type == QEvent::Resize) && !m_answers->watches() &&
               !m_followQueued) {
        // The window manager places the shown window and frames it, at once or much later. A new geometry comes as a
        // Resize with the new size at the old place, then a Move: followed once both are in.
        m_followQueued = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                m_followQueued = false;
                windowManagerAnswered();
            },
            Qt::QueuedConnection);
    }
    if (m_window.isVisible()) {
        if (type == QEvent::Resize) {
            handleUserResize();
        } else if (type == QEvent::Move) {
            scheduleFrameSave(m_window.geometry(), m_inputs.mode);
        }
    }
    return QObject::eventFilter(watched, event);
}

void WindowController::handleUserResize() {
    if (m_applyingProgrammaticResize) {
        return;
    }
    const QRect frame = m_window.geometry();
    const QSize content = frame.size() - QSize(0, barsHeight ? barsHeight() : 0);
    const DashboardLayoutMode current = m_inputs.mode;
    const DashboardLayoutMode next =
        m_inputs.automaticSwitching ? modeForResizedWindow(current, content.width(), content.height()) : current;
    scheduleFrameSave(frame, next);
    if (next != current) {
        m_modeWasChangedByResize = true;
        m_inputs.mode = next;
        if (onModeChange) {
            onModeChange(next);
        }
    }
}

void WindowController::scheduleFrameSave(const QRect& frame, DashboardLayoutMode mode) {
    m_pendingFrame = frame;
    m_pendingMode = mode;
    m_save.start(); // restarts a pending save: the last frame of a burst wins
}

void WindowController::saveFrame() {
    if (!isRememberedFrameSize(m_pendingFrame.size()) || !onSaveFrame || isMaximized()) {
        return;
    }
    onSaveFrame(storedFrameFromQtRect(m_pendingFrame, primaryScreenGeometry()), m_pendingMode);
}

} // namespace halvorin::dashboard
