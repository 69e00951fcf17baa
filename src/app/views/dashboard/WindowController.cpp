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
    , m_answers(new WindowManagerAnswers(window,
                                         [this](const WindowManagerAnswer& answer) { followWindowManager(answer); })) {
    m_settle.setSingleShot(true);
    connect(&m_settle, &QTimer::timeout, this, &WindowController::settled);
    m_save.setSingleShot(true);
    m_save.setInterval(m_delays.saveDebounce);
    connect(&m_save, &QTimer::timeout, this, &WindowController::saveFrame);
    window.installEventFilter(this);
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
    const bool modeChanged = m_appliedMode != inputs.mode;
    m_appliedMode = inputs.mode;
    if (m_modeWasChangedByResize) {
        m_modeWasChangedByResize = false; // the user chose this size by resizing
        return;
    }
    if (modeChanged) {
        m_modeBeforeMaximize.reset(); // chosen, not switched to by the window's size: remembered as it is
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

QMargins WindowController::currentFrame() const {
    if (isMaximized()) {
        return m_fittedFrame; // the frame the window gets back when it leaves the maximize
    }
    return m_lastAnswer ? m_lastAnswer->frame : m_answers->currentFrame();
}

QRect WindowController::fittedIntoScreen(QRect geometry) const {
    const QScreen* screen = screenUnder(geometry, m_window);
    if (!screen) {
        return geometry;
    }
    const QRect visible = screen->availableGeometry();
    const QMargins& frame = m_fittedFrame;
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
    m_fittedFrame = currentFrame();
    if (!m_inputs.savedFrame && !m_wasShown) {
        // Nothing to place the window by yet: only its size is set, and the window manager places it when it is shown.
        // A position asked for here would be kept as it is by some window managers, title bar or not.
        const QSize size = windowSizeForContent(target);
        m_window.resize(fittedIntoScreen(QRect(m_window.geometry().topLeft(), size)).size());
        m_settledFrame = m_window.geometry();
        startSettling(false);
        return;
    }
    setGeometryProgrammatically(fittedIntoScreen(
        m_inputs.savedFrame ? qtRectFromStoredFrame(*m_inputs.savedFrame, primaryScreenGeometry())
                            : resizedKeepingTopCentre(m_window.geometry(), windowSizeForContent(target))));
}

void WindowController::setGeometryProgrammatically(const QRect& geometry) {
    m_applyingProgrammaticResize = true;
    m_save.stop(); // a frame saved now would be the one this replaces
    const QRect before = m_window.geometry();
    m_settledFrame = geometry;
    if (geometry.topLeft() == before.topLeft()) {
        m_window.resize(geometry.size()); // leaves a window that the window manager placed where it is
    } else {
        m_window.setGeometry(geometry);
    }
    if (m_window.isVisible() && geometry != before) {
        m_awaitedChangeFrom = m_lastAnswer.value_or(WindowManagerAnswer{});
        m_awaitedChangeFrom->geometry = before;
        startSettling(true);
    } else {
        startSettling(false);
    }
}

void WindowController::startSettling(bool awaitAnswer) {
    m_applyingProgrammaticResize = true;
    m_saveAtNextAnswer = false;
    if (!awaitAnswer) {
        m_awaitedChangeFrom.reset();
    }
    // The window manager carries a new geometry out when it gets to it, which may be long after it was asked: until
    // then, or until it is clear that it will not, what resizes the window is its answer, not the user.
    m_settle.start(awaitAnswer ? m_delays.answerWait : m_delays.settle);
}

void WindowController::settled() {
    m_applyingProgrammaticResize = false;
    if (m_awaitedChangeFrom) {
        // Unanswered: Qt's geometry is the one asked for, which the window manager may still carry out, late, or
        // never. The frame remembered is the one the window manager answers with next.
        m_awaitedChangeFrom.reset();
        m_saveAtNextAnswer = true;
        return;
    }
    scheduleFrameSave(m_settledFrame, m_inputs.mode);
}

void WindowController::followWindowManager(const WindowManagerAnswer& answer) {
    if (m_awaitedChangeFrom && answer != *m_awaitedChangeFrom) {
        // What the window asked for has been carried out, or answered otherwise: it settles from now.
        m_awaitedChangeFrom.reset();
        m_settle.start(m_delays.settle);
    }
    const bool wasMaximized = isMaximized();
    m_lastAnswer = answer;
    if (m_saveAtNextAnswer && !m_applyingProgrammaticResize) {
        m_saveAtNextAnswer = false;
        scheduleFrameSave(answer.geometry, m_inputs.mode);
    }
    if (answer.maximized) {
        // The window manager's own frame and size, which it gives back when it restores the window.
        if (answer.geometry.size() != m_normalSize) {
            m_maximizedSize = answer.geometry.size();
        }
        if (answer.frame != m_fittedFrame) {
            m_maximizedFrame = answer.frame;
        }
        if (!wasMaximized) {
            maximizeBegan(answer);
        }
        return;
    }
    if (wasMaximized) {
        m_modeBeforeMaximize.reset();
    }
    if (m_applyingProgrammaticResize && !m_awaitedChangeFrom) {
        m_settledFrame.moveTopLeft(answer.geometry.topLeft()); // the size set, where the window manager put it
    }
    // A window manager tells a maximize or a restore in steps, in any order: the state, the frame, and the geometry,
    // whose size and place may come apart. Between them the window has the maximized frame or the maximized size
    // without the maximized state: the window manager's still, and never fitted. Fitted, it would be sent back at the
    // maximized size, which the window manager would then keep. Every other step of either order pairs a normal size
    // with a normal frame, which fits it as it did before the maximize: fitting it moves nothing.
    if ((m_maximizedFrame && answer.frame == *m_maximizedFrame) ||
        (m_maximizedSize && answer.geometry.size() == *m_maximizedSize)) {
        return;
    }
    m_normalSize = answer.geometry.size();
    if (answer.frame == m_fittedFrame) {
        return; // a move of the user's own, or the window manager placing the window, changes no margins
    }
    if (!answer.mapped) {
        // The window manager is still taking the window on: it frames it first, places it, and maps it last. Fitted
        // once it has mapped it, where it has put it.
        return;
    }
    // Framed or reframed since it was last fitted, however late: fitted again with its frame. A window the user has
    // resized since keeps the user's size, unless it no longer fits.
    m_fittedFrame = answer.frame;
    const QRect fitted = fittedIntoScreen(answer.geometry);
    if (fitted != answer.geometry) {
        setGeometryProgrammatically(fitted); // settles anew, then remembers the fitted frame
    }
}

void WindowController::maximizeBegan(const WindowManagerAnswer& answer) {
    // A window manager may resize the window before it tells the state: a layout switch that this very size made is
    // the maximize's.
    const bool switchedByThisSize = m_lastResizeSwitch && m_lastResizeSwitch->size == answer.geometry.size();
    m_modeBeforeMaximize = switchedByThisSize ? m_lastResizeSwitch->from : m_inputs.mode;
    m_lastResizeSwitch.reset();
    if (*m_modeBeforeMaximize != m_inputs.mode && onRememberMode) {
        onRememberMode(*m_modeBeforeMaximize);
    }
}

bool WindowController::eventFilter(QObject* watched, QEvent* event) {
    if (watched != &m_window) {
        return QObject::eventFilter(watched, event);
    }
    const QEvent::Type type = event->type();
    if (type == QEvent::Show) {
        m_wasShown = true;
    } else if (m_window.isVisible() && type == QEvent::Resize) {
        handleUserResize();
    } else if (m_window.isVisible() && type == QEvent::Move) {
        scheduleFrameSave(m_window.geometry(), m_inputs.mode);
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
    if (next == current) {
        return;
    }
    m_modeWasChangedByResize = true;
    m_inputs.mode = next;
    m_lastResizeSwitch = ResizeSwitch{current, frame.size()};
    if (onModeChange) {
        onModeChange(next);
    }
    if (m_modeBeforeMaximize && *m_modeBeforeMaximize != next && onRememberMode) {
        onRememberMode(*m_modeBeforeMaximize); // switched by the maximized size
    }
}

void WindowController::scheduleFrameSave(const QRect& frame, DashboardLayoutMode mode) {
    m_pendingFrame = frame;
    m_pendingMode = mode;
    m_save.start(); // restarts a pending save: the last frame of a burst wins
}

void WindowController::saveFrame() {
    m_lastResizeSwitch.reset(); // settled: a maximize from now on is not what made it
    if (!isRememberedFrameSize(m_pendingFrame.size()) || !onSaveFrame || isMaximized()) {
        return;
    }
    onSaveFrame(storedFrameFromQtRect(m_pendingFrame, primaryScreenGeometry()), m_pendingMode);
}

} // namespace halvorin::dashboard
