#pragma once

#include "core/CloudRecordFields.h"
#include "core/Date.h"
#include "core/Hash.h"
#include "core/Json.h"
#include "core/Model.h"
#include "core/UUID.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvorin {

// One GPU of a latest-snapshot summary.
struct CloudGPUSummary {
    std::int64_t index = 0;
    std::string name;
    double utilization = 0; // percent
    double memoryUsedMiB = 0;
    double memoryTotalMiB = 0;
    std::optional<double> temperatureCelsius;
    std::optional<double> powerDrawWatts;
    std::optional<double> powerLimitWatts;

    // Used over total, bounded to 0 to 1; 0 when the total is not above 0.
    double memoryFraction() const;

    friend bool operator==(const CloudGPUSummary&, const CloudGPUSummary&) = default;
};

// The processes of one GPU that share a safe task title.
struct CloudJobSummary {
    std::int64_t gpuIndex = -1; // -1: the processes' GPU is not among the snapshot's GPUs
    std::string title;          // safe task title: at most 80 user-perceived characters, never empty
    std::int64_t processCount = 0;
    double memoryUsedMiB = 0;
    std::optional<std::int64_t> longestElapsedSeconds; // absent when no process reports one

    friend bool operator==(const CloudJobSummary&, const CloudJobSummary&) = default;
};

// The compact summary of one poll for the phone ("LatestSnapshot").
struct CloudSnapshotSummary {
    static constexpr std::string_view kRecordType = CloudRecordType::kLatestSnapshot;
    static constexpr std::int64_t kSchemaVersion = 2;

    std::int64_t schemaVersion = kSchemaVersion;
    UUID serverID;
    std::string displayName;
    std::string accentHex;
    Date capturedAt;
    std::int64_t latencyMilliseconds = 0;
    std::vector<CloudGPUSummary> gpus; // ascending index
    std::int64_t processCount = 0;     // processes, not jobs
    std::optional<std::vector<CloudJobSummary>> jobs;

    // The summary of one poll: the GPUs in the snapshot's order, and its processes folded into jobs by GPU index
    // and safe task title, sorted by GPU index, then process count (descending), then title in the user's
    // locale (case-insensitive, digit runs by value).
    static CloudSnapshotSummary from(const ServerConfiguration& server, const HostSnapshot& snapshot);

    // Mean utilisation; 0 without GPUs.
    double averageUtilization() const;
    // Largest GPU memory fraction; 0 without GPUs.
    double maximumMemoryFraction() const;
    // Largest temperature among the GPUs that report one.
    std::optional<double> hottestTemperature() const;

    // Named after the configuration's id; the snapshot store names the record after the snapshot's serverID, which
    // is the same server.
    std::string recordName() const { return CloudRecordIdentity::latestSnapshot(serverID); }
    // Eleven fields, plus "hottestTemperature" when some GPU reports a temperature. "summaryJSON" is empty when
    // the summary has a number that is not finite.
    CloudRecordFields recordFields() const;

    friend bool operator==(const CloudSnapshotSummary&, const CloudSnapshotSummary&) = default;
};

// A task name made safe for the phone: control and format characters (Cc, Cf) removed, white space and line breaks
// trimmed from both ends, cut to its first 80 user-perceived characters; "GPU 작업" when nothing is left.
std::string safeTaskTitle(std::string_view taskName);

// JSON forms ("summaryJSON"): keys are the field names, absent optionals left out, dates in seconds since 2001.
// Reading requires every other key and throws JsonError.
Json toJson(const CloudGPUSummary& gpu);
Json toJson(const CloudJobSummary& job);
Json toJson(const CloudSnapshotSummary& summary);
CloudGPUSummary cloudGPUSummaryFromJson(const Json& json);
CloudJobSummary cloudJobSummaryFromJson(const Json& json);
CloudSnapshotSummary cloudSnapshotSummaryFromJson(const Json& json);

} // namespace halvorin

template <> struct std::hash<halvorin::CloudGPUSummary> {
    std::size_t operator()(const halvorin::CloudGPUSummary& g) const noexcept {
        return halvorin::hashFields(g.index, g.name, g.utilization, g.memoryUsedMiB, g.memoryTotalMiB,
                                    g.temperatureCelsius, g.powerDrawWatts, g.powerLimitWatts);
    }
};

template <> struct std::hash<halvorin::CloudJobSummary> {
    std::size_t operator()(const halvorin::CloudJobSummary& j) const noexcept {
        return halvorin::hashFields(j.gpuIndex, j.title, j.processCount, j.memoryUsedMiB, j.longestElapsedSeconds);
    }
};

template <> struct std::hash<halvorin::CloudSnapshotSummary> {
    std::size_t operator()(const halvorin::CloudSnapshotSummary& s) const noexcept {
        return halvorin::hashFields(s.schemaVersion, s.serverID, s.displayName, s.accentHex, s.capturedAt,
                                    s.latencyMilliseconds, s.gpus, s.processCount, s.jobs);
    }
};
