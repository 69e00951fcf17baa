#include "WindowController.h"

#include "DashboardRules.h"
#include "WindowManagerAnswers.h"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <utility>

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
    m_answersQuiet.setSingleShot(true);
    m_answersQuiet.setInterval(m_delays.saveDebounce);
    connect(&m_answersQuiet, &QTimer::timeout, this, &WindowController::answersSettled);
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

bool WindowController::isSettling() const {
    return m_applyingProgrammaticResize || m_answersQuiet.isActive() || m_answers->isReading();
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
    sizeForLayout();
}

void WindowController::sizeForLayout() {
    QSize target = targetWindowSize(m_inputs.mode, m_inputs.serverCount);
    if (contentHeightNeeded) {
        target.setHeight(std::max(target.height(), contentHeightNeeded(m_inputs.mode, m_inputs.serverCount)));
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

QSize WindowController::contentSize(QSize window) const {
    return window - QSize(0, barsHeight ? barsHeight() : 0);
}

QMargins WindowController::currentFrame() const {
    if (!m_lastAnswer) {
        return m_answers->currentFrame();
    }
    if (m_maximizeOrRestore) {
        return m_fittedFrame; // the frame the window gets back when the window manager has restored it
    }
    return m_lastAnswer->frame;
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
        const QRect sized =
            fittedIntoScreen(QRect(m_answers->currentGeometry().topLeft(), windowSizeForContent(target)));
        emit geometryAsked(sized);
        m_window.resize(sized.size());
        m_settledFrame = m_window.geometry();
        startSettling(false);
        return;
    }
    setGeometryProgrammatically(fittedIntoScreen(
        m_inputs.savedFrame ? qtRectFromStoredFrame(*m_inputs.savedFrame, primaryScreenGeometry())
                            : resizedKeepingTopCentre(m_answers->currentGeometry(), windowSizeForContent(target))));
}

void WindowController::setGeometryProgrammatically(const QRect& geometry) {
    m_applyingProgrammaticResize = true;
    m_ownFrame.reset(); // a frame remembered now would be the one this replaces
    emit geometryAsked(geometry);
    // Qt's own geometry of the widget: Qt sends no request for the geometry it holds, and a resize keeps its place.
    const QRect held = m_window.geometry();
    // The window as the answers have it, to tell the window manager's answer from what was there before the ask.
    const QRect answered = m_answers->currentGeometry();
    m_settledFrame = geometry;
    if (geometry.topLeft() == held.topLeft()) {
        m_window.resize(geometry.size()); // leaves a window that the window manager placed where it is
    } else {
        m_window.setGeometry(geometry);
    }
    if (m_window.isVisible() && geometry != held) {
        m_awaitedChangeFrom = m_lastAnswer.value_or(WindowManagerAnswer{});
        m_awaitedChangeFrom->geometry = answered;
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
        // never. What is remembered is the window manager's next answer.
        m_awaitedChangeFrom.reset();
        m_saveAtNextAnswer = true;
        return;
    }
    m_ownFrame = m_settledFrame;
    // The size the window now has is its own: only another one is a resize of the user's. A place the window manager
    // gives it after this is a move.
    m_settledGeometry = m_lastAnswer ? m_lastAnswer->geometry : m_settledFrame;
    m_answersQuiet.start();
}

void WindowController::followWindowManager(const WindowManagerAnswer& answer) {
    if (m_awaitedChangeFrom && answer != *m_awaitedChangeFrom) {
        // What the window asked for has been carried out, or answered otherwise: it settles from now.
        m_awaitedChangeFrom.reset();
        m_settle.start(m_delays.settle);
    }
    const bool changed = !m_lastAnswer || answer.geometry != m_lastAnswer->geometry;
    m_maximizeOrRestore = m_maximizeOrRestore || answer.maximized;
    m_lastAnswer = answer;
    if (m_applyingProgrammaticResize) {
        if (!m_awaitedChangeFrom && !answer.maximized) {
            m_settledFrame.moveTopLeft(answer.geometry.topLeft()); // the size set, where the window manager put it
        }
    } else if (changed) {
        // Moved or resized since the window's own sizing settled: the window as it is now is what is remembered.
        m_ownFrame.reset();
        if (std::exchange(m_saveAtNextAnswer, false) && answer.geometry.size() == m_settledFrame.size()) {
            // The window's own resize, which the window manager carried out late: the window has settled there.
            m_ownFrame = answer.geometry;
            m_settledGeometry = answer.geometry;
        }
    }
    m_answersQuiet.start(); // restarted by every answer: the burst is acted on as a whole
}

void WindowController::answersSettled() {
    const std::optional<QRect> own = std::exchange(m_ownFrame, std::nullopt);
    if (!m_lastAnswer) {
        if (own) {
            remember(*own, m_inputs.mode); // sized before it was ever shown
        }
        return;
    }
    const WindowManagerAnswer answer = *m_lastAnswer;
    if (std::exchange(m_maximizeOrRestore, answer.maximized)) {
        if (!answer.maximized) {
            restored(answer);
        }
        return; // maximized: the window manager's, neither fitted, nor switched, nor remembered
    }
    if (fitToFrame(answer) || m_applyingProgrammaticResize) {
        return; // the window's own sizing remembers the frame once it has settled
    }
    if (own) {
        remember(*own, m_inputs.mode); // where the window settled, as m_settledGeometry already says
        return;
    }
    const QRect before = std::exchange(m_settledGeometry, answer.geometry);
    if (answer.geometry.size() != before.size()) {
        resizedByTheUser(answer.geometry);
    } else if (answer.geometry != before) {
        remember(answer.geometry, m_inputs.mode); // moved
    }
    // Otherwise the window is where it settled last (its focus or another state changed, or a frame that needs no
    // fit): nothing to remember.
}

void WindowController::actOnAnswersNow() {
    m_answers->readNow(); // the window manager has answered what a reading due would find
    if (m_answersQuiet.isActive()) {
        m_answersQuiet.stop();
        answersSettled();
    }
}

void WindowController::restored(const WindowManagerAnswer& answer) {
    // Left where the window manager has restored it, with the frame it gives back, in the layout it had.
    m_fittedFrame = answer.frame;
    m_settledGeometry = answer.geometry;
    if (m_applyingProgrammaticResize) {
        // A layout chosen while maximized is sizing the window: the frame remembered is the one that sizing settles at.
        // A window manager that drops the request has nothing remembered until its next answers settle.
        return;
    }
    const QSize content = contentSize(answer.geometry.size());
    const QSize least = minimumWindowSize(m_inputs.mode, false);
    if (content.width() < least.width() || content.height() < least.height()) {
        sizeForLayout(); // once: what the window manager answers to it is the window's own sizing
        return;
    }
    remember(answer.geometry, m_inputs.mode);
}

bool WindowController::fitToFrame(const WindowManagerAnswer& answer) {
    if (answer.frame == m_fittedFrame || !answer.mapped) {
        // The same frame, or a window manager still taking the window on: it frames it first, places it, and maps it
        // last. Fitted once it has mapped it, where it has put it.
        return false;
    }
    // Framed or reframed since it was last fitted, however late: fitted again with its frame. A window the user has
    // resized since keeps the user's size, unless it no longer fits.
    m_fittedFrame = answer.frame;
    const QRect fitted = fittedIntoScreen(answer.geometry);
    if (fitted == answer.geometry) {
        return false;
    }
    setGeometryProgrammatically(fitted);
    return true;
}

void WindowController::resizedByTheUser(const QRect& geometry) {
    const QSize content = contentSize(geometry.size());
    const DashboardLayoutMode current = m_inputs.mode;
    const DashboardLayoutMode next =
        m_inputs.automaticSwitching ? modeForResizedWindow(current, content.width(), content.height()) : current;
    remember(geometry, next);
    if (next == current) {
        return;
    }
    m_modeWasChangedByResize = true;
    m_inputs.mode = next;
    if (onModeChange) {
        onModeChange(next);
    }
}

bool WindowController::eventFilter(QObject* watched, QEvent* event) {
    if (watched == &m_window && event->type() == QEvent::Show) {
        m_wasShown = true;
    }
    return QObject::eventFilter(watched, event);
}

void WindowController::remember(const QRect& frame, DashboardLayoutMode mode) {
    if (!isRememberedFrameSize(frame.size()) || !onSaveFrame) {
        return;
    }
    onSaveFrame(storedFrameFromQtRect(frame, primaryScreenGeometry()), mode);
}

} // namespace halvorin::dashboard
