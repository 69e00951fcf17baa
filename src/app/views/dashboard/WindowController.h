#pragma once

#include "DisplayPreferences.h"
#include "WindowManagerAnswers.h"

#include <QMargins>
#include <QObject>
#include <QRect>
#include <QTimer>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

class QWidget;

namespace halvorin::dashboard {

// What the window is sized and pinned by, read from the store on every change.
struct WindowSizingInputs {
    DashboardLayoutMode mode = DashboardLayoutMode::detailed;
    int serverCount = 0;
    bool alwaysOnTop = false;
    bool automaticSwitching = true;
    std::optional<StoredWindowFrame> savedFrame;
};

struct WindowControllerDelays {
    std::chrono::milliseconds settle{450};       // after a resize of our own, before resizes are the user's again
    std::chrono::milliseconds saveDebounce{350}; // the last frame of a burst of resizes and moves is remembered
    // The longest wait for the window manager to carry out a geometry asked of it; one that never answers leaves the
    // window as it is after this.
    std::chrono::milliseconds answerWait{1000};
};

// Sizes, pins and remembers the dashboard window. apply() runs on every store change: it sets the window's flags
// (only when they change), its minimum and maximum sizes, and, when the layout or the enabled server count changed
// since the window was last sized, resizes it to the remembered frame of the layout or to the layout's target size.
// Resizes by the user may switch the layout; every resize and move is remembered, debounced, per layout.
// The layout's target and minimum sizes, and the sizes the layout rule reads, are those of the layout's content:
// the window is taller by the height of its own bars above the content (barsHeight), which the window manager's
// title bar does not hold here. A layout whose content needs more height than its table row gives to show every
// server without scrolling (contentHeightNeeded) gets that height, up to the screen's. Remembered frames are the
// window's whole client geometry, bars included, with a bottom-left origin, so a restored frame gives back the window
// as it was left.
// What is kept inside the screen's available area is the window manager's frame around the window, title bar
// included: a size that does not fit is reduced to fit, never below the window's minimum size, and the frame is
// placed inside the area, so that the window can always be moved by its title bar. The first sizing happens before the
// window is first shown and, without a remembered frame, sets only the size: the window manager places the window.
// Everything the controller learns of the window manager comes as one kind of answer (WindowManagerAnswers), read from
// the X server or, on other window systems, from Qt, into one path. The frame is known only once the window manager
// has framed the shown window, which may be long after the window was shown; whenever it becomes known or changes, the
// window is fitted again with it, once the window manager has also placed and mapped it. The user's own moves and
// resizes change no frame, so they stay as the user left them.
// A geometry the window asks for is its own until the window manager has carried it out and the settle delay has
// passed since; a window manager that does not answer within answerWait leaves the window as it is, and the user's
// resizes count again.
// A maximized or full-screen window belongs to the window manager: it is never fitted and its frame is never
// remembered, so a restored window comes back as the window manager restores it, and the next start brings back the
// frame from before the maximize. A layout that only the maximize switched to (the layout rule reads the maximized
// size) is not remembered either: the next start brings back the layout from before. One the user chooses while the
// window is maximized is.
class WindowController final : public QObject {
    Q_OBJECT

public:
    explicit WindowController(QWidget& window, WindowControllerDelays delays = {});

    void apply(const WindowSizingInputs& inputs);

    // Called with the layout a user resize switched to; the store shows and writes it.
    std::function<void(DashboardLayoutMode)> onModeChange;
    // Called with the layout that the next start is to open with when it is not the one shown: the layout from before
    // a maximize that switched it.
    std::function<void(DashboardLayoutMode)> onRememberMode;
    // Called with a settled frame of at least 300 × 180, and the layout it belongs to.
    std::function<void(const StoredWindowFrame&, DashboardLayoutMode)> onSaveFrame;
    // The height of the window's bars shown above the content now (menu and tool bars); none counts as 0.
    std::function<int()> barsHeight;
    // The least content height at which a layout shows this many servers without scrolling; 0 when it has no such
    // height. Asked when the window is sized for a new layout or server count.
    std::function<int(DashboardLayoutMode, int)> contentHeightNeeded;

    // Where the window manager's answers come from; tests set a frame apart on it.
    WindowManagerAnswers& answers() { return *m_answers; }
    bool isApplyingProgrammaticResize() const { return m_applyingProgrammaticResize; }
    const std::optional<std::string>& appliedSizingKey() const { return m_appliedSizingKey; }
    Qt::WindowFlags appliedFlags() const { return m_appliedFlags; }
    // The flags the window has for a layout and pin state.
    static Qt::WindowFlags flagsFor(DashboardLayoutMode mode, bool alwaysOnTop);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct ResizeSwitch {
        DashboardLayoutMode from;
        QSize size;
    };

    void applyFlags(Qt::WindowFlags flags);
    QSize windowSizeForContent(QSize content) const;
    QMargins currentFrame() const;
    QRect fittedIntoScreen(QRect geometry) const;
    void resizeProgrammatically(QSize target);
    void setGeometryProgrammatically(const QRect& geometry);
    void startSettling(bool awaitAnswer);
    void settled();
    void followWindowManager(const WindowManagerAnswer& answer);
    void maximizeBegan(const WindowManagerAnswer& answer);
    bool isMaximized() const { return m_lastAnswer && m_lastAnswer->maximized; }
    void handleUserResize();
    void scheduleFrameSave(const QRect& frame, DashboardLayoutMode mode);
    void saveFrame();

    QWidget& m_window; // the controller is its child, so it outlives the controller
    WindowControllerDelays m_delays;
    WindowSizingInputs m_inputs;
    std::optional<std::string> m_appliedSizingKey;
    std::optional<DashboardLayoutMode> m_appliedMode;
    bool m_modeWasChangedByResize = false;
    bool m_applyingProgrammaticResize = false;
    bool m_wasShown = false;
    WindowManagerAnswers* m_answers; // a child of the window
    std::optional<WindowManagerAnswer> m_lastAnswer;
    QMargins m_fittedFrame; // the frame of the normal window it was last sized or fitted with
    // The window's size and frame when it was last answered maximized, where they were not yet those of the normal
    // window: a window manager may tell the state before it has changed either.
    std::optional<QSize> m_maximizedSize;
    std::optional<QMargins> m_maximizedFrame;
    QSize m_normalSize; // the normal window's at the last answer that was none of a maximize's steps
    // Between a geometry asked of the window manager and its answer: the answer before the ask, with the geometry then.
    std::optional<WindowManagerAnswer> m_awaitedChangeFrom;
    std::optional<ResizeSwitch> m_lastResizeSwitch;
    // The layout from before the maximize, while the window is maximized and the user has chosen none since.
    std::optional<DashboardLayoutMode> m_modeBeforeMaximize;
    QRect m_settledFrame;            // the geometry asked for, where the window manager has put the window
    bool m_saveAtNextAnswer = false; // the window manager left the window's own resize unanswered
    Qt::WindowFlags m_appliedFlags;
    bool m_flagsApplied = false;
    QTimer m_settle;
    QTimer m_save;
    QRect m_pendingFrame;
    DashboardLayoutMode m_pendingMode = DashboardLayoutMode::detailed;
};

} // namespace halvorin::dashboard
