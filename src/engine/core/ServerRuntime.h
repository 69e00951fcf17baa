#pragma once

#include "core/Date.h"
#include "core/HistorySeries.h"
#include "core/Model.h"

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvorin {

// A server's connection phase, in the order a poll moves through it.
enum class ConnectionPhase {
    idle,       // not polled since the runtime was created, reset or restored
    connecting, // a poll is running and the server has no snapshot yet
    online,     // the last poll succeeded
    offline,    // the last poll failed
};

// The span a utilisation chart shows. The raw value is kept under the settings key "historyRange".
enum class HistoryRange {
    recent, // the short series, last 300 seconds
    hour,   // the long series, last 3,600 seconds
    day,    // the long series, last 86,400 seconds
};

inline constexpr std::array<HistoryRange, 3> kAllHistoryRanges = {HistoryRange::recent, HistoryRange::hour,
                                                                  HistoryRange::day};

// "recent", "hour" and "day"; reading matches exactly, so any other text (another letter case, empty) gives none.
const char* rawValue(HistoryRange range);
std::optional<HistoryRange> historyRangeFromRawValue(std::string_view raw);
// The seconds before "now" that the range shows.
double windowSeconds(HistoryRange range);

// Utilisation points per GPU, keyed by the GPU's uuid exactly as the server reports it; each series ascends by date.
using GPUHistory = std::map<std::string, HistorySeries>;

// One server's live state. A plain value, built field by field; not locked, so one thread at a time. A field added
// here is carried over by `recorded` too.
struct ServerRuntime {
    static constexpr double kShortHistorySeconds = 300;
    static constexpr double kLongHistorySeconds = 86400;

    ConnectionPhase phase = ConnectionPhase::idle;
    std::optional<HostSnapshot> snapshot;    // the latest successful snapshot
    std::optional<std::string> errorMessage; // the friendly message of the last failed poll
    GPUHistory history;                      // the last 5 minutes, one point per sample
    GPUHistory longHistory;                  // the last 24 hours, at most one point per minute

    // Folds one successful poll in: the runtime goes online with this snapshot and no message; the series of GPUs
    // missing from it are dropped; every GPU gets a new point dated at the capture time, the long series keeping
    // only the latest sample of each minute. Points outside the windows ending at the capture time (later ones
    // included, when the clock was set back) are dropped.
    void record(HostSnapshot snapshot);
    // This runtime with one successful poll folded in, as `record` does to a copy, without copying the snapshot it
    // replaces.
    ServerRuntime recorded(HostSnapshot snapshot) const;

    // The points of one GPU's series for the range that lie between now minus the window and now, both ends
    // included, ascending by date. An unknown uuid gives none.
    std::vector<GPUHistoryPoint> historyPoints(const std::string& gpuUUID, HistoryRange range, Date now) const;
};

} // namespace halvorin
