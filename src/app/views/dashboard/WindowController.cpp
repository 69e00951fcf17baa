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
    , m_delays(delays) {
    m_settle.setSingleShot(true);
    m_settle.setInterval(m_delays.settle);
    connect(&m_settle, &QTimer::timeout, this, [this] {
        if (m_window.isVisible()) {
            // A window manager that framed the window where it was asked to put it reported no move.
            followWindowManager();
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
    new WindowManagerAnswers(window, [this] { windowManagerAnswered(); });
}

void WindowController::windowManagerAnswered() {
    if (m_window.isVisible()) {
        followWindowManager();
    }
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
    const QSize table = targetWindowSize(inputs.mode, inputs.serverCount);
    QSize target = table;
    if (contentHeightNeeded) {
        target.setHeight(std::max(table.height(), contentHeightNeeded(inputs.mode, inputs.serverCount)));
    }
    m_applyingProgrammaticResize = true;
    m_settle.stop();
    if (!m_wasShown) {
        // At once, so that the window is shown at its size and the window manager places it as it will stay.
        resizeProgrammatically(table, target);
        return;
    }
    QTimer::singleShot(0, this, [this, table, target] { resizeProgrammatically(table, target); });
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
    if (m_grownMinimumHeight > 0) {
        // Grown past the table for the servers' sake: never past the screen, frame included, and never below the
        // table's height.
        const int roomOnScreen = visible.height() - frame.top() - frame.bottom();
        geometry.setHeight(std::max(m_grownMinimumHeight, std::min(geometry.height(), roomOnScreen)));
    }
    // The frame goes inside the visible area, so that the title bar stays on screen; the size is kept.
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

void WindowController::resizeProgrammatically(QSize table, QSize target) {
    const bool grown = !m_inputs.savedFrame && target.height() > table.height();
    m_grownMinimumHeight = grown ? windowSizeForContent(table).height() : 0;
    m_fittedFrameMargins = currentFrameMargins();
    if (!m_inputs.savedFrame && !m_wasShown) {
        // Nothing to place the window by yet: only its size is set, and the window manager places it when it is shown.
        // A position asked for here would be kept as it is by some window managers, title bar or not.
        const QSize size = windowSizeForContent(target);
        m_window.resize(fittedIntoScreen(QRect(m_window.geometry().topLeft(), size)).size());
        m_settledFrame = m_window.geometry();
    } else {
        const QRect frame = fittedIntoScreen(
            m_inputs.savedFrame ? qtRectFromStoredFrame(*m_inputs.savedFrame, primaryScreenGeometry())
                                : resizedKeepingTopCentre(m_window.geometry(), windowSizeForContent(target)));
        m_window.setGeometry(frame);
        m_settledFrame = frame;
    }
    m_settle.start();
}

void WindowController::followWindowManager() {
    const QRect current = m_window.geometry();
    const bool settling = m_settle.isActive();
    if (settling) {
        // The frame to remember is the size that was set, where the window manager has put the window.
        m_settledFrame.moveTopLeft(current.topLeft());
    }
    const QMargins margins = currentFrameMargins();
    if (margins == m_fittedFrameMargins) {
        return; // a move of the user's own, or the window manager placing the window, changes no margins
    }
    if (const QWindow* handle = m_window.windowHandle(); handle && !handle->isExposed()) {
        // The window manager is still taking the window on: it frames it first, places it, and maps it last. Fitted
        // once it has mapped it, where it has put it.
        return;
    }
    // Framed or reframed since it was last fitted, however late: fitted again with its frame. A window the user has
    // resized since keeps the user's size, unless it no longer fits.
    m_fittedFrameMargins = margins;
    const QRect fitted = fittedIntoScreen(settling ? m_settledFrame : current);
    m_settledFrame = fitted;
    if (fitted == current) {
        return;
    }
    m_applyingProgrammaticResize = true;
    if (fitted.topLeft() == current.topLeft()) {
        m_window.resize(fitted.size()); // leaves a window that the window manager placed where it is
    } else {
        m_window.setGeometry(fitted);
    }
    m_settle.start(); // settles anew, then remembers the fitted frame
}

bool WindowController::eventFilter(QObject* watched, QEvent* event) {
    if (watched != &m_window) {
        return QObject::eventFilter(watched, event);
    }
    const QEvent::Type type = event->type();
    if (type == QEvent::Show) {
        m_wasShown = true;
    } else if (m_window.isVisible() && (type == QEvent::Move || type == QEvent::Resize)) {
        // The window manager places the shown window and frames it, at once or much later.
        followWindowManager();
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
    m_grownMinimumHeight = 0; // the user has chosen the height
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
    if (!isRememberedFrameSize(m_pendingFrame.size()) || !onSaveFrame) {
        return;
    }
    onSaveFrame(storedFrameFromQtRect(m_pendingFrame, primaryScreenGeometry()), m_pendingMode);
}

} // namespace halvorin::dashboard
