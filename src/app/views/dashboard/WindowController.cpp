#include "WindowController.h"

#include "DashboardRules.h"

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

} // namespace

WindowController::WindowController(QWidget& window, WindowControllerDelays delays)
    : QObject(&window)
    , m_window(window)
    , m_delays(delays) {
    m_settle.setSingleShot(true);
    m_settle.setInterval(m_delays.settle);
    connect(&m_settle, &QTimer::timeout, this, [this] {
        m_applyingProgrammaticResize = false;
        scheduleFrameSave(m_settledFrame, m_inputs.mode);
    });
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
    QTimer::singleShot(0, this, [this, table, target] { resizeProgrammatically(table, target); });
}

QSize WindowController::windowSizeForContent(QSize content) const {
    return content + QSize(0, barsHeight ? barsHeight() : 0);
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
    QRect frame = m_inputs.savedFrame ? qtRectFromStoredFrame(*m_inputs.savedFrame, primaryScreenGeometry())
                                      : resizedKeepingTopCentre(m_window.geometry(), windowSizeForContent(target));
    const QScreen* screen = QGuiApplication::screenAt(frame.center());
    if (!screen) {
        screen = m_window.screen();
    }
    if (screen) {
        const QRect visible = screen->availableGeometry();
        if (!m_inputs.savedFrame && target.height() > table.height()) {
            // Grown past the table for the servers' sake: never past the screen, never below the table's height.
            frame.setHeight(std::max(windowSizeForContent(table).height(), std::min(frame.height(), visible.height())));
        }
        frame = clampIntoVisibleFrame(frame, visible);
    }
    m_window.setGeometry(frame);
    m_settledFrame = frame;
    m_settle.start();
}

bool WindowController::eventFilter(QObject* watched, QEvent* event) {
    if (watched == &m_window && m_window.isVisible()) {
        if (event->type() == QEvent::Resize) {
            handleUserResize();
        } else if (event->type() == QEvent::Move) {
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
    if (!isRememberedFrameSize(m_pendingFrame.size()) || !onSaveFrame) {
        return;
    }
    onSaveFrame(storedFrameFromQtRect(m_pendingFrame, primaryScreenGeometry()), m_pendingMode);
}

} // namespace halvorin::dashboard
