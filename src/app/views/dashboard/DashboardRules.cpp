/*
 * Stateless helpers for the dashboard. They cover window sizes per layout mode, conversion between
 * stored frames measured up from the primary screen's bottom and Qt's top-left rectangles, card
 * scale steps, mini board metric text, fill and colour, sidebar lines, and the micro board's
 * four-column flow. Non-finite or missing readings become "—", 0 or a neutral colour.
 */
#include "DashboardRules.h"

#include "design/AppPalette.h"
#include "design/DisplayFormat.h"
#include "views/detail/DetailRules.h"

#include <algorithm>
#include <cmath>

namespace halvorin::dashboard {

namespace {

// Halves away from zero; "—" for a value that is not finite.
QString rounded(double value, const char* suffix) {
    if (!std::isfinite(value)) {
        return QStringLiteral("—");
    }
    return QString::number(std::llround(value)) + QString::fromUtf8(suffix);
}

QString truncated(double value, const char* suffix) {
    if (!std::isfinite(value)) {
        return QStringLiteral("—");
    }
    // Truncates toward zero, e.g. 79.9 gives "79".
    return QString::number(static_cast<long long>(std::trunc(value))) + QString::fromUtf8(suffix);
}

double clamp01(double value) {
    // The condition is written as !(value > 0) so that NaN also yields 0.
    if (!(value > 0)) {
        return 0;
    }
    return std::min(value, 1.0);
}

double memoryFraction(const GPUDevice& gpu) {
    return gpu.memoryTotalMiB > 0 ? clamp01(gpu.memoryUsedMiB / gpu.memoryTotalMiB) : 0;
}

} // namespace

QSize targetWindowSize(DashboardLayoutMode mode, int serverCount) {
    switch (mode) {
    case DashboardLayoutMode::detailed:
        return {1320, 860};
    case DashboardLayoutMode::mini:
        // Adds 90 per server beyond two, from 360 up to 630: 1 server gives 360, 4 give 540, 5 or
        // more give 630.
        return {720, std::min(std::max(serverCount - 2, 0) * 90 + 360, 630)};
    case DashboardLayoutMode::micro:
        // Adds 50 per server to 190, kept within 240 to 500: 1 gives 240, 3 give 340, 7 or more
        // give 500.
        return {480, std::min(std::max(serverCount * 50 + 190, 240), 500)};
    }
    return {1320, 860};
}

QSize minimumWindowSize(DashboardLayoutMode mode, bool automaticSwitching) {
    if (automaticSwitching) {
        // With automatic switching every mode shares the micro minimum.
        return {420, 220};
    }
    switch (mode) {
    case DashboardLayoutMode::detailed:
        return {1080, 700};
    case DashboardLayoutMode::mini:
        return {660, 310};
    case DashboardLayoutMode::micro:
        return {420, 220};
    }
    return {420, 220};
}

std::string sizingKey(DashboardLayoutMode mode, int serverCount) {
    return std::string(rawValue(mode)) + "-" + std::to_string(serverCount);
}

bool isRememberedFrameSize(const QSize& size) {
    // Frames smaller than 300 by 180 are not treated as remembered.
    return size.width() >= 300 && size.height() >= 180;
}

QRect qtRectFromStoredFrame(const StoredWindowFrame& frame, const QRect& primaryScreen) {
    const auto width = int(std::lround(frame.width));
    const auto height = int(std::lround(frame.height));
    const auto x = primaryScreen.x() + int(std::lround(frame.x));
    // Stored y counts up from the primary screen's bottom edge. On a 0,0,1920x1080 screen, stored
    // y 100 and height 500 give top 480.
    const auto top = primaryScreen.y() + primaryScreen.height() - int(std::lround(frame.y)) - height;
    return {x, top, width, height};
}

StoredWindowFrame storedFrameFromQtRect(const QRect& rect, const QRect& primaryScreen) {
    // Inverts the conversion above: top 480 and height 500 on that screen give stored y 100.
    const double bottom = primaryScreen.y() + primaryScreen.height() - (rect.y() + rect.height());
    return {double(rect.x() - primaryScreen.x()), bottom, double(rect.width()), double(rect.height())};
}

QRect clampIntoVisibleFrame(const QRect& rect, const QRect& visible) {
    const int right = visible.x() + visible.width();
    const int bottom = visible.y() + visible.height();
    // The left edge is moved so the right edge stays inside, and a rect wider than the visible
    // area is pinned to its left. With visible 0..1000, width 300 at x 900 gives 700, and width
    // 1200 gives 0.
    const int x = std::min(std::max(visible.x(), rect.x()), std::max(visible.x(), right - rect.width()));
    const int y = std::min(std::max(visible.y(), rect.y()), std::max(visible.y(), bottom - rect.height()));
    return {x, y, rect.width(), rect.height()};
}

QRect resizedKeepingTopCentre(const QRect& current, const QSize& size) {
    const double centre = current.x() + current.width() * 0.5;
    // e.g. x 100 and width 400 have centre 300, so a new width of 600 gives x 0 with the top
    // unchanged.
    return {int(std::lround(centre - size.width() * 0.5)), current.y(), size.width(), size.height()};
}

double steppedCardScale(double scale, double delta) {
    // Snaps to steps of 0.05 and clamps to 0.65..1.2: 1.0 + 0.05 gives 1.05, and 0.7 - 0.1 gives
    // 0.65. A non-finite sum gives 1.0.
    double step = double(std::llround((scale + delta) * 20)) / 20;
    if (!std::isfinite(scale + delta)) {
        step = 1.0;
    }
    if (step <= 0.65) {
        step = 0.65;
    }
    if (step > 1.2) {
        step = 1.2;
    }
    return step;
}

CardScaleCommands cardScaleCommands(DashboardLayoutMode mode, double scale) {
    const bool detailed = mode == DashboardLayoutMode::detailed;
    // The three flags are, in order: above the minimum, below the maximum, and away from 1.0. All
    // are false outside the detailed layout.
    return {detailed && scale > 0.65, detailed && scale < 1.2, detailed && scale != 1.0};
}

int cardScalePercent(double scale) {
    // e.g. 0.85 gives 85; a non-finite scale shows 100.
    return std::isfinite(scale) ? int(std::llround(scale * 100)) : 100;
}

QString miniMetricValue(MiniMetricKind kind, const GPUDevice& gpu) {
    switch (kind) {
    case MiniMetricKind::utilization:
        // llround halves away from zero, e.g. 49.5 shows 50%.
        return rounded(gpu.utilization, "%");
    case MiniMetricKind::memory:
        // Memory is the clamped used/total fraction as a percent, so a zero total reads 0%.
        return rounded(100 * memoryFraction(gpu), "%");
    case MiniMetricKind::power:
        return gpu.powerDrawWatts ? rounded(*gpu.powerDrawWatts, "W") : QStringLiteral("—");
    case MiniMetricKind::temperature:
        return gpu.temperatureCelsius ? rounded(*gpu.temperatureCelsius, "°") : QStringLiteral("—");
    }
    return {};
}

double miniMetricFraction(MiniMetricKind kind, const GPUDevice& gpu) {
    switch (kind) {
    case MiniMetricKind::utilization:
        return std::isfinite(gpu.utilization) ? gpu.utilization / 100 : 0;
    case MiniMetricKind::memory:
        return memoryFraction(gpu);
    case MiniMetricKind::power:
        // Both readings and a positive limit are needed; otherwise the bar is empty.
        if (gpu.powerDrawWatts && gpu.powerLimitWatts && *gpu.powerLimitWatts > 0) {
            return clamp01(*gpu.powerDrawWatts / *gpu.powerLimitWatts);
        }
        return 0;
    case MiniMetricKind::temperature:
        // Temperature fills against 100°, e.g. 65° gives 0.65.
        return gpu.temperatureCelsius ? clamp01(*gpu.temperatureCelsius / 100) : 0;
    }
    return 0;
}

Color miniMetricTint(MiniMetricKind kind, const GPUDevice& gpu) {
    switch (kind) {
    case MiniMetricKind::utilization:
        // 95 or more is red, 70 up to 95 is amber, and below 70 is teal.
        return gpu.utilization >= 95 ? AppPalette::red : gpu.utilization >= 70 ? AppPalette::amber : AppPalette::teal;
    case MiniMetricKind::memory:
        return memoryFraction(gpu) >= 0.95 ? AppPalette::red : AppPalette::blue;
    case MiniMetricKind::power:
        return AppPalette::amber;
    case MiniMetricKind::temperature:
        if (!gpu.temperatureCelsius) {
            return AppPalette::green;
        }
        return *gpu.temperatureCelsius >= 82   ? AppPalette::red
               : *gpu.temperatureCelsius >= 70 ? AppPalette::amber
                                               : AppPalette::green;
    }
    return AppPalette::teal;
}

QString miniHeaderMemoryText(const HostSnapshot& snapshot) {
    const double total = snapshot.totalMemoryMiB();
    // The percentage is truncated over all GPUs, e.g. 3000 of 8000 MiB gives 37%.
    return total > 0 ? truncated(snapshot.totalMemoryUsedMiB() / total * 100, "%") : QStringLiteral("0%");
}

QString miniHeaderTemperatureText(const HostSnapshot& snapshot) {
    const auto hottest = snapshot.hottestTemperature();
    return hottest ? truncated(*hottest, "°") : QStringLiteral("—");
}

std::optional<Color> miniHeaderTemperatureColor(const HostSnapshot& snapshot) {
    const auto hottest = snapshot.hottestTemperature();
    if (!hottest) {
        return std::nullopt;
    }
    // Uses the same thresholds as the temperature tint: 82 or more is red and 70 or more is amber.
    return *hottest >= 82 ? AppPalette::red : *hottest >= 70 ? AppPalette::amber : AppPalette::green;
}

Color gpuStateColor(GPUActivityState state) {
    switch (state) {
    case GPUActivityState::idle:
        return AppPalette::blue;
    case GPUActivityState::busy:
        return AppPalette::amber;
    case GPUActivityState::max:
        return AppPalette::red;
    }
    return AppPalette::blue;
}

std::vector<GPUProcessRecord> processesOnGPU(const HostSnapshot& snapshot, const GPUDevice& gpu) {
    std::vector<GPUProcessRecord> found;
    for (const auto& process : snapshot.processes()) {
        // Matches by GPU index and keeps the snapshot's order.
        if (process.gpuIndex == gpu.index) {
            found.push_back(process);
        }
    }
    return found;
}

QString miniFooterCountText(int online, int active) {
    // The online count comes first, e.g. 3 online of 5 active gives 3/5.
    return QStringLiteral("%1/%2 온라인").arg(online).arg(active);
}

QString pollIntervalText(double seconds, const char* suffix) {
    return truncated(seconds, suffix);
}

QString sidebarSecondLine(const ServerConfiguration& server, const ServerRuntime* runtime) {
    // A snapshot wins over the connection phase. An enabled server without a runtime shows the
    // idle phase, and a disabled one shows a fixed inactive text.
    if (runtime && runtime->snapshot) {
        const auto& snapshot = *runtime->snapshot;
        return QStringLiteral("%1 GPU  •  %2")
            .arg(snapshot.gpus().size())
            .arg(QString::fromStdString(DisplayFormat::percent(snapshot.averageUtilization())));
    }
    if (server.isEnabled) {
        return QString::fromUtf8(detail::phaseText(runtime ? runtime->phase : ConnectionPhase::idle));
    }
    return QStringLiteral("비활성");
}

int microColumnSpan(const ServerRuntime* runtime) {
    if (!runtime || !runtime->snapshot) {
        return 1;
    }
    const int count = int(runtime->snapshot->gpus().size());
    // Spans one column per GPU, between 1 and 4; a server without a snapshot takes one column.
    return std::min(std::max(count, 1), 4);
}

FlowArrangement microFlowArrangement(double width, double horizontalSpacing, double verticalSpacing,
                                     const std::vector<int>& spans,
                                     const std::function<double(int index, double width)>& heightForWidth) {
    // A non-finite width or one below 1 is taken as 1, and four columns share it with three gaps.
    const double w = std::max(std::isfinite(width) ? width : 1.0, 1.0);
    const double h = horizontalSpacing;
    // e.g. width 400 and spacing 10 give columns of 92.5, so a span of 2 is 195 wide.
    const double column = std::max((w - 3 * h) / 4, 1.0);
    FlowArrangement result{{}, {w, 0}};
    int col = 0;
    double rowY = 0;
    double rowHeight = 0;
    bool lastFilledRow = false;
    for (std::size_t i = 0; i < spans.size(); ++i) {
        const int span = std::clamp(spans[i], 1, 4);
        // A tile that does not fit the rest of the row starts a new one, so spans 3 then 2 put the
        // second tile on the next row. A row's height is its tallest tile.
        if (col > 0 && col + span > 4) {
            rowY += rowHeight + verticalSpacing;
            col = 0;
            rowHeight = 0;
        }
        const double tileWidth = column * span + h * (span - 1);
        const double tileHeight = heightForWidth(int(i), tileWidth);
        result.placements.push_back({int(i), QRectF(col * (column + h), rowY, tileWidth, tileHeight)});
        rowHeight = std::max(rowHeight, tileHeight);
        col += span;
        lastFilledRow = col == 4;
        // A row filled to exactly four columns closes at once, so the next tile starts at column
        // 0.
        if (lastFilledRow) {
            rowY += rowHeight + verticalSpacing;
            col = 0;
            rowHeight = 0;
        }
    }
    // An unfinished last row adds its height to the total.
    const double total = lastFilledRow ? rowY : rowY + rowHeight;
    result.size.setHeight(total > 0 ? total : 0);
    return result;
}

} // namespace halvorin::dashboard
