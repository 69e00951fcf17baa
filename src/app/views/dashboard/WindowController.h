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
    std::chrono::milliseconds settle{450}; // after a resize of our own, before resizes are the user's again
    // How long the window manager's answers must have been quiet before the window acts on them: the last frame of a
    // burst of resizes and moves is remembered, and the layout rule reads its size.
    std::chrono::milliseconds saveDebounce{350};
    // The longest wait for the window manager to answer a geometry asked of it; one that never answers leaves the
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
//
// What the controller learns of the window manager, the window's frame, placement, size and state, comes as one kind of
// answer (WindowManagerAnswers), read from the X server or, on other window systems, from Qt, into one path. Qt's Move
// and Resize of the window take part only as occasions for such a reading. Outside that path it reads two things, and
// only when the window sizes itself: before the window manager's first answer, Qt's frame, through the same object;
// and the window's geometry now, from that object (currentGeometry, the one its readings report) as what the new
// geometry starts from and what the window manager's answer must differ from, and from Qt's widget to tell whether Qt
// sends a request at all (none for the geometry the widget holds) and whether a resize keeps the window's place.
// The controller acts on the answers once they have settled, when none has come for the save delay: a window manager
// tells a maximize or a restore in parts, in any order (the state, the frame, the geometry, its size and place apart),
// and only the burst as a whole says whose change it was:
// - one that holds a maximized answer, or follows one without an unmaximized burst settling in between, is the window
//   manager's maximize or restore. It is never fitted and switches no layout: the window keeps the layout it has,
//   maximized or not, and a restored window stays where the window manager restores it, its frame remembered. A
//   restored size smaller than the layout's own minimum (its minimum without automatic switching: a window manager that
//   maximized the window when it first showed it may restore it to a fraction of the screen) is replaced, once, as when
//   the layout is chosen: by the layout's remembered frame, or its target size, fitted into the screen;
// - otherwise, a frame that the window manager has reported since the window was last fitted, however late, fits the
//   window again, once the window manager has also mapped it; the user's own moves and resizes change no frame, so
//   they stay as the user left them;
// - a size other than the one the window last settled at, by its own sizing or the user's, is the user's resize: the
//   layout rule reads it; a place other than that one is a move. A burst that ends where the window settled last (a
//   change of focus, say) remembers nothing.
// A maximized or full-screen window is never remembered, so the next start brings back the frame from before the
// maximize, and the layout remembered is always the one shown. When the program quits, the answers not acted on yet are
// acted on at once (actOnAnswersNow), so a resize or move made just before is remembered.
// A geometry the window asks for is its own until the window manager answers with anything that differs from the
// window as it was before the ask, and the settle delay has passed since; a window manager that does not answer within
// answerWait leaves the window as it is, and the user's resizes count again.
class WindowController final : public QObject {
    Q_OBJECT

public:
    explicit WindowController(QWidget& window, WindowControllerDelays delays = {});

    void apply(const WindowSizingInputs& inputs);
    // Acts on the window manager's answers that have not settled yet as if they had, reading first the one due: what
    // quitting does, so that nothing the window manager has answered is lost.
    void actOnAnswersNow();

    // Called with the layout a user resize switched to; the store shows and writes it.
    std::function<void(DashboardLayoutMode)> onModeChange;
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
    // Whether the window is being sized, or has answers to read or act on still.
    bool isSettling() const;
    const std::optional<std::string>& appliedSizingKey() const { return m_appliedSizingKey; }
    Qt::WindowFlags appliedFlags() const { return m_appliedFlags; }
    // The flags the window has for a layout and pin state.
    static Qt::WindowFlags flagsFor(DashboardLayoutMode mode, bool alwaysOnTop);

signals:
    // The window sets a geometry of its own: sized for its layout or fitted to its frame.
    void geometryAsked(const QRect& geometry);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void applyFlags(Qt::WindowFlags flags);
    void sizeForLayout();
    QSize windowSizeForContent(QSize content) const;
    QSize contentSize(QSize window) const;
    QMargins currentFrame() const;
    QRect fittedIntoScreen(QRect geometry) const;
    void resizeProgrammatically(QSize target);
    void setGeometryProgrammatically(const QRect& geometry);
    void startSettling(bool awaitAnswer);
    void settled();
    void followWindowManager(const WindowManagerAnswer& answer);
    void answersSettled();
    void restored(const WindowManagerAnswer& answer);
    bool fitToFrame(const WindowManagerAnswer& answer);
    void resizedByTheUser(const QRect& geometry);
    void remember(const QRect& frame, DashboardLayoutMode mode);

    QWidget& m_window; // the controller is its child, so it outlives the controller
    WindowControllerDelays m_delays;
    WindowSizingInputs m_inputs;
    std::optional<std::string> m_appliedSizingKey;
    bool m_modeWasChangedByResize = false;
    bool m_applyingProgrammaticResize = false;
    bool m_wasShown = false;
    WindowManagerAnswers* m_answers; // a child of the window
    std::optional<WindowManagerAnswer> m_lastAnswer;
    // The frame the window was last sized, fitted or restored with; never one of a maximize's or a restore's steps.
    QMargins m_fittedFrame;
    // Between a geometry asked of the window manager and its answer: the answer before the ask, with the geometry then.
    std::optional<WindowManagerAnswer> m_awaitedChangeFrom;
    QRect m_settledFrame;            // the geometry asked for, where the window manager has put it
    bool m_saveAtNextAnswer = false; // the window manager left the window's own resize unanswered
    // Set by a maximized answer; a burst that settles on an unmaximized one clears it. While set, the answers are a
    // maximize's or a restore's: it stays set as long as the window is maximized, and a restore's parts find it set.
    bool m_maximizeOrRestore = false;
    std::optional<QRect> m_ownFrame; // the window's own sizing, to be remembered once the answers settle
    QRect m_settledGeometry;         // the window's when it last settled: another size is a resize of the user's
    Qt::WindowFlags m_appliedFlags;
    bool m_flagsApplied = false;
    QTimer m_settle;
    QTimer m_answersQuiet; // runs the save delay from the last answer
};

} // namespace halvorin::dashboard
