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
// included (frameMargins): a size that does not fit is reduced to fit, never below the window's minimum size, and the
// frame is placed inside the area, so that the window can always be moved by its title bar. The first sizing happens
// before the window is first shown and, without a remembered frame, sets only the size: the window manager places the
// window. The frame is known only once the window manager has framed the shown window, which may be long after the
// window was shown; whenever it becomes known or changes, the window is fitted again with it, once the window manager
// has also placed and mapped it and its geometry has settled. The user's own moves and resizes change no frame, so they
// stay as the user left them. A maximized or full-screen window belongs to the window manager: it is never fitted and
// its frame is never remembered, so a restored window comes back as the window manager restores it, and the next
// start brings back the frame from before the maximize.
class WindowController final : public QObject {
    Q_OBJECT

public:
    explicit WindowController(QWidget& window, WindowControllerDelays delays = {});

    void apply(const WindowSizingInputs& inputs);
    // The window manager has answered about the window (framed, reframed, placed or mapped it): when its frame is
    // not the one the window was last fitted with, the window is fitted with it. The frame is frameMargins(), the
    // window's state its own. The controller hears the answers of the X window manager itself.
    void windowManagerAnswered();

    // Called with the layout a user resize switched to; the store writes it.
    std::function<void(DashboardLayoutMode)> onModeChange;
    // Called with a settled frame of at least 300 × 180, and the layout it belongs to.
    std::function<void(const StoredWindowFrame&, DashboardLayoutMode)> onSaveFrame;
    // The height of the window's bars shown above the content now (menu and tool bars); none counts as 0.
    std::function<int()> barsHeight;
    // The least content height at which a layout shows this many servers without scrolling; 0 when it has no such
    // height. Asked when the window is sized for a new layout or server count.
    std::function<int(DashboardLayoutMode, int)> contentHeightNeeded;
    // The window manager's frame around the window now; unset, the window's own, which is none until it is framed.
    std::function<QMargins()> frameMargins;

    bool isApplyingProgrammaticResize() const { return m_applyingProgrammaticResize; }
    const std::optional<std::string>& appliedSizingKey() const { return m_appliedSizingKey; }
    Qt::WindowFlags appliedFlags() const { return m_appliedFlags; }
    // The flags the window has for a layout and pin state.
    static Qt::WindowFlags flagsFor(DashboardLayoutMode mode, bool alwaysOnTop);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void applyFlags(Qt::WindowFlags flags);
    QSize windowSizeForContent(QSize content) const;
    QMargins currentFrameMargins() const;
    QRect fittedIntoScreen(QRect geometry) const;
    void resizeProgrammatically(QSize target);
    void setGeometryProgrammatically(const QRect& geometry);
    void startSettling();
    void answeredByXWindowManager(const WindowManagerAnswer& answer);
    WindowManagerAnswer ownAnswer() const;
    void followWindowManager(const WindowManagerAnswer& answer);
    bool isMaximized() const;
    void handleUserResize();
    void scheduleFrameSave(const QRect& frame, DashboardLayoutMode mode);
    void saveFrame();

    QWidget& m_window; // the controller is its child, so it outlives the controller
    WindowControllerDelays m_delays;
    WindowSizingInputs m_inputs;
    std::optional<std::string> m_appliedSizingKey;
    bool m_modeWasChangedByResize = false;
    bool m_applyingProgrammaticResize = false;
    bool m_wasShown = false;
    QMargins m_fittedFrameMargins; // the frame the window was last sized or fitted with
    bool m_maximized = false;      // as the window manager last answered
    bool m_awaitingAnswer = false; // a geometry asked for the shown window that the X window manager has yet to answer
    bool m_followQueued = false;
    WindowManagerAnswers* m_answers; // a child of the window
    Qt::WindowFlags m_appliedFlags;
    bool m_flagsApplied = false;
    QTimer m_settle;
    QRect m_settledFrame;
    QTimer m_save;
    QRect m_pendingFrame;
    DashboardLayoutMode m_pendingMode = DashboardLayoutMode::detailed;
};

} // namespace halvorin::dashboard
