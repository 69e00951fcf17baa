#include "core/ServerRuntime.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace halvorin {
namespace {

// Whole minutes since 1970, in seconds: the same bucket the database keeps its one-minute rows under.
double minuteBucket(Date date) {
    return std::floor(date.secondsSince1970 / 60) * 60;
}

// Keeps the points dated within [from, to] and sorts them stably by date. Series are kept sorted, so the sort,
// which takes a buffer as large as the series, runs only for a series that is not.
void keepWindow(std::vector<GPUHistoryPoint>& points, Date from, Date to) {
    std::erase_if(points, [&](const GPUHistoryPoint& point) { return !(point.date >= from && point.date <= to); });
    const auto byDate = [](const GPUHistoryPoint& a, const GPUHistoryPoint& b) {
        return a.date < b.date;
    };
    if (!std::is_sorted(points.begin(), points.end(), byDate)) {
        std::stable_sort(points.begin(), points.end(), byDate);
    }
}

// Adds `point`, dated after every point kept, to a series already cut to its window. A full series grows by one
// point, not by half or double its size: a runtime is copied for every poll, which leaves each copy without room,
// and a doubled series would keep that slack for as long as the runtime lives.
void appendFitted(std::vector<GPUHistoryPoint>& points, const GPUHistoryPoint& point) {
    if (points.size() == points.capacity()) {
        points.reserve(points.size() + 1);
    }
    points.push_back(point);
}

void dropMissingGPUs(GPUHistory& history, const std::set<std::string>& present) {
    std::erase_if(history, [&](const auto& entry) { return !present.contains(entry.first); });
}

} // namespace

const char* rawValue(HistoryRange range) {
    switch (range) {
    case HistoryRange::recent:
        return "recent";
    case HistoryRange::hour:
        return "hour";
    case HistoryRange::day:
        return "day";
    }
    return "recent";
}

std::optional<HistoryRange> historyRangeFromRawValue(std::string_view raw) {
    for (HistoryRange range : kAllHistoryRanges) {
        if (raw == rawValue(range)) {
            return range;
        }
    }
    return std::nullopt;
}

double windowSeconds(HistoryRange range) {
    switch (range) {
    case HistoryRange::recent:
        return ServerRuntime::kShortHistorySeconds;
    case HistoryRange::hour:
        return 3600;
    case HistoryRange::day:
        return ServerRuntime::kLongHistorySeconds;
    }
    return ServerRuntime::kShortHistorySeconds;
}

void ServerRuntime::record(const HostSnapshot& newSnapshot) {
    phase = ConnectionPhase::online;
    snapshot = newSnapshot;
    errorMessage.reset();

    std::set<std::string> present;
    for (const GPUDevice& gpu : newSnapshot.gpus()) {
        present.insert(gpu.uuid);
    }
    dropMissingGPUs(history, present);
    dropMissingGPUs(longHistory, present);

    // A series that gains a point is cut to the window ending at the capture time first, so the points that leave
    // make room for the new one. The point is dated at the window's end, after or with every point kept, so
    // appending it then gives the same series as appending first and then cutting and sorting stably.
    const Date capturedAt = newSnapshot.capturedAt();
    for (const GPUDevice& gpu : newSnapshot.gpus()) {
        const GPUHistoryPoint point{capturedAt, gpu.utilization, gpu.memoryFraction()};

        std::vector<GPUHistoryPoint>& shortSeries = history[gpu.uuid];
        keepWindow(shortSeries, capturedAt.adding(-kShortHistorySeconds), capturedAt);
        appendFitted(shortSeries, point);

        std::vector<GPUHistoryPoint>& longSeries = longHistory[gpu.uuid];
        if (!longSeries.empty() && minuteBucket(longSeries.back().date) == minuteBucket(capturedAt)) {
            longSeries.back() = point;
            keepWindow(longSeries, capturedAt.adding(-kLongHistorySeconds), capturedAt);
        } else {
            keepWindow(longSeries, capturedAt.adding(-kLongHistorySeconds), capturedAt);
            appendFitted(longSeries, point);
        }
    }
}

std::vector<GPUHistoryPoint> ServerRuntime::historyPoints(const std::string& gpuUUID, HistoryRange range,
                                                          Date now) const {
    const GPUHistory& series = range == HistoryRange::recent ? history : longHistory;
    const auto found = series.find(gpuUUID);
    if (found == series.end()) {
        return {};
    }
    std::vector<GPUHistoryPoint> points = found->second;
    keepWindow(points, now.adding(-windowSeconds(range)), now);
    return points;
}

} // namespace halvorin
