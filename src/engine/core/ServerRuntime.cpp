/*
 * Keeps a server's per-GPU utilisation history in step with each successful poll and reads it back
 * per chart range. `record` replaces the snapshot and drops the series of GPUs it no longer lists.
 * It then extends a short series with every sample and a long series thinned to one point per
 * wall-clock minute; `recorded` does the same on a copy. `historyPoints` reads the short series
 * for `recent` and the long one otherwise, filtered to the range's window.
 */
#include "core/ServerRuntime.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

namespace halvorin {
namespace {

// Whole minutes since 1970, in seconds: the same bucket the database keeps its one-minute rows under.
double minuteBucket(Date date) {
    // Example: 125 and 170 seconds both floor to bucket 120, so a sample at 170 replaces one at
    // 125 in the long series; 180 opens bucket 180.
    return std::floor(date.secondsSince1970 / 60) * 60;
}

// A GPU that vanishes and later returns therefore starts over with empty series.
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

void ServerRuntime::record(HostSnapshot newSnapshot) {
    phase = ConnectionPhase::online;
    const HostSnapshot& stored = snapshot.emplace(std::move(newSnapshot));
    errorMessage.reset();

    std::set<std::string> present;
    for (const GPUDevice& gpu : stored.gpus()) {
        present.insert(gpu.uuid);
    }
    dropMissingGPUs(history, present);
    dropMissingGPUs(longHistory, present);

    // A series that gains a point is cut to the window ending at the capture time first. The point is dated at the
    // window's end, after or with every point kept, so appending it then gives the same series as appending first
    // and then cutting and sorting stably.
    const Date capturedAt = stored.capturedAt();
    for (const GPUDevice& gpu : stored.gpus()) {
        const GPUHistoryPoint point{capturedAt, gpu.utilization, gpu.memoryFraction()};

        HistorySeries& shortSeries = history[gpu.uuid];
        shortSeries.keepWithin(capturedAt.adding(-kShortHistorySeconds), capturedAt);
        shortSeries.append(point);

        HistorySeries& longSeries = longHistory[gpu.uuid];
        // The empty check guards back(); buckets are calendar minutes, so samples at 119 and 121
        // seconds differ.
        if (!longSeries.empty() && minuteBucket(longSeries.back().date) == minuteBucket(capturedAt)) {
            // Replacing before cutting keeps the swap on the same-minute point even when it is
            // dated after capturedAt (clock set back within the minute); cutting first would drop
            // it and let replaceLast overwrite an earlier minute's point.
            longSeries.replaceLast(point);
            longSeries.keepWithin(capturedAt.adding(-kLongHistorySeconds), capturedAt);
        } else {
            longSeries.keepWithin(capturedAt.adding(-kLongHistorySeconds), capturedAt);
            longSeries.append(point);
        }
    }
}

ServerRuntime ServerRuntime::recorded(HostSnapshot newSnapshot) const {
    ServerRuntime next{.phase = phase,
                       .snapshot = std::nullopt,
                       .errorMessage = errorMessage,
                       .history = history,
                       .longHistory = longHistory};
    next.record(std::move(newSnapshot));
    return next;
}

std::vector<GPUHistoryPoint> ServerRuntime::historyPoints(const std::string& gpuUUID, HistoryRange range,
                                                          Date now) const {
    const GPUHistory& series = range == HistoryRange::recent ? history : longHistory;
    const auto found = series.find(gpuUUID);
    if (found == series.end()) {
        return {};
    }
    // Example: hour at now 10,000 gives from 6,400; the scan keeps the series' ascending order.
    const Date from = now.adding(-windowSeconds(range));
    std::vector<GPUHistoryPoint> points;
    for (const GPUHistoryPoint& point : found->second) {
        if (point.date >= from && point.date <= now) {
            points.push_back(point);
        }
    }
    return points;
}

} // namespace halvorin
