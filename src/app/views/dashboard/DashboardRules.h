#pragma once

#include "DisplayPreferences.h"
#include "core/Model.h"
#include "core/ServerRuntime.h"
#include "design/Color.h"

#include <QRect>
#include <QSize>
#include <QString>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace halvorin::dashboard {

// Window sizes, all of them sizes of the layout's content, below the window's own bars.
QSize targetWindowSize(DashboardLayoutMode mode, int serverCount);
QSize minimumWindowSize(DashboardLayoutMode mode, bool automaticSwitching);
inline constexpr QSize kMaximumWindowSize{10000, 10000};
// "mini-3": the layout and the enabled server count the window was last sized for.
std::string sizingKey(DashboardLayoutMode mode, int serverCount);
// Frames smaller than 300 × 180 are never remembered.
bool isRememberedFrameSize(const QSize& size);

// Stored frames have their origin at the bottom-left corner of the primary screen with y upward; Qt's at the top-left
// of the virtual desktop with y downward. `primaryScreen` is the primary screen's geometry in Qt coordinates, so a
// primary screen that is not the desktop's leftmost moves both axes' origins.
QRect qtRectFromStoredFrame(const StoredWindowFrame& frame, const QRect& primaryScreen);
StoredWindowFrame storedFrameFromQtRect(const QRect& rect, const QRect& primaryScreen);
// Moves (never resizes) `rect` into `visible`; a rect larger than it keeps its left and top edges visible.
QRect clampIntoVisibleFrame(const QRect& rect, const QRect& visible);
// Where a programmatic resize to `size` puts a window now at `current`: same horizontal centre and top edge.
QRect resizedKeepingTopCentre(const QRect& current, const QSize& size);

// The card-scale step: to the nearest 0.05 after moving by `delta`, then into 0.65 … 1.2.
double steppedCardScale(double scale, double delta);
struct CardScaleCommands {
    bool smaller;
    bool larger;
    bool actualSize;
};
CardScaleCommands cardScaleCommands(DashboardLayoutMode mode, double scale);
// The card scale as a whole percentage, halves away from zero; 100 for a value that is not finite.
int cardScalePercent(double scale);

// The mini metrics of one GPU.
QString miniMetricValue(MiniMetricKind kind, const GPUDevice& gpu);
double miniMetricFraction(MiniMetricKind kind, const GPUDevice& gpu);
Color miniMetricTint(MiniMetricKind kind, const GPUDevice& gpu);
// The memory and hottest temperature of a mini block's header; a temperature colour none is the secondary colour.
QString miniHeaderMemoryText(const HostSnapshot& snapshot);
QString miniHeaderTemperatureText(const HostSnapshot& snapshot);
std::optional<Color> miniHeaderTemperatureColor(const HostSnapshot& snapshot);
Color gpuStateColor(GPUActivityState state);
// The processes of the snapshot that run on this GPU, in the snapshot's order.
std::vector<GPUProcessRecord> processesOnGPU(const HostSnapshot& snapshot, const GPUDevice& gpu);

// Footers and the sidebar.
QString miniFooterCountText(int online, int active);
QString pollIntervalText(double seconds, const char* suffix);
QString sidebarSecondLine(const ServerConfiguration& server, const ServerRuntime* runtime);

// How many of the micro board's four columns a server's tile spans.
int microColumnSpan(const ServerRuntime* runtime);

struct FlowPlacement {
    int index;
    QRectF rect;
};
struct FlowArrangement {
    std::vector<FlowPlacement> placements;
    QSizeF size;
};
// Packs tiles of the given spans into four columns, left to right; a tile that does not fit the rest of a row
// starts the next one. `heightForWidth` gives a tile's height for its width.
FlowArrangement microFlowArrangement(double width, double horizontalSpacing, double verticalSpacing,
                                     const std::vector<int>& spans,
                                     const std::function<double(int index, double width)>& heightForWidth);

} // namespace halvorin::dashboard
