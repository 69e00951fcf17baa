/*
 * Checks how ServerRuntime turns host snapshots into per-GPU history. record, and recorded, which
 * returns the next runtime, mark the server online and clear its error. Per GPU uuid they append
 * to a five-minute recent series and to a day-long series holding the latest sample of each
 * minute; a GPU missing from a snapshot loses both series, and an earlier capture drops later
 * points. PlainSeries rebuilds both series with plain vectors, so a parameterized test can compare
 * them after every poll and check that the runtime copied before a poll still reads as it did.
 * Further tests cover chunk sharing between copies, HistorySeries trimming and the raw names of
 * HistoryRange.
 */
#include "core/ServerRuntime.h"
#include "support/CaseName.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

namespace halvorin {
namespace {

const UUID kServerID = *UUID::fromString("6F1C2A9E-4B3D-4E8F-A1B2-C3D4E5F60718");
// As a multiple of 60, kMinute + 60 opens the next bucket and kMinute + 59.9 stays in this one.
constexpr double kMinute = 1'750'000'020.0; // the start of a minute bucket

// With the defaults the memory fraction is 100 / 1000 = 0.1, the value PlainSeries records below.
GPUDevice gpu(const std::string& uuid, double utilization, double usedMiB = 100, double totalMiB = 1000) {
    GPUDevice device;
    device.uuid = uuid;
    device.utilization = utilization;
    device.memoryUsedMiB = usedMiB;
    device.memoryTotalMiB = totalMiB;
    return device;
}

HostSnapshot snapshotAt(double capturedAt, std::vector<GPUDevice> gpus) {
    return HostSnapshot(kServerID, "lab", Date{capturedAt}, 10, std::move(gpus), {});
}

std::vector<double> dates(const std::vector<GPUHistoryPoint>& points) {
    std::vector<double> result;
    for (const GPUHistoryPoint& point : points) {
        result.push_back(point.date.secondsSince1970);
    }
    return result;
}

std::vector<double> dates(const HistorySeries& series) {
    return dates(series.points());
}

// GPU-a reports 250 of 1000 MiB, giving 0.25; GPU-b reports a total of 0, which must give 0.
TEST(ServerRuntimeRecord, aFirstSnapshotGoesOnlineWithOnePointPerSeries) {
    ServerRuntime runtime;
    runtime.phase = ConnectionPhase::offline;
    runtime.errorMessage = "연결 실패";
    runtime.record(snapshotAt(kMinute, {gpu("GPU-a", 40, 250), gpu("GPU-b", 0, 0, 0)}));

    EXPECT_EQ(runtime.phase, ConnectionPhase::online);
    EXPECT_EQ(runtime.errorMessage, std::nullopt);
    ASSERT_TRUE(runtime.snapshot.has_value());
    EXPECT_EQ(runtime.snapshot->capturedAt(), Date{kMinute});
    ASSERT_EQ(runtime.history.at("GPU-a").size(), 1U);
    const GPUHistoryPoint& point = runtime.history.at("GPU-a")[0];
    EXPECT_EQ(point.date, Date{kMinute});
    EXPECT_EQ(point.utilization, 40);
    EXPECT_EQ(point.memoryFraction, 0.25);
    // With a single point, the minute series holds exactly what the recent one does.
    EXPECT_EQ(runtime.longHistory.at("GPU-a"), runtime.history.at("GPU-a"));
    EXPECT_EQ(runtime.history.at("GPU-b")[0].memoryFraction, 0) << "no memory total";
}

// +10 and +13 fall in one minute, so the long series replaces its point with the later sample and
// keeps a single point dated +13.
TEST(ServerRuntimeRecord, theLongSeriesKeepsTheLatestSampleOfEachMinute) {
    ServerRuntime runtime;
    runtime.record(snapshotAt(kMinute + 10, {gpu("GPU-a", 10)}));
    runtime.record(snapshotAt(kMinute + 13, {gpu("GPU-a", 20)}));

    EXPECT_EQ(dates(runtime.history.at("GPU-a")), (std::vector<double>{kMinute + 10, kMinute + 13}));
    ASSERT_EQ(runtime.longHistory.at("GPU-a").size(), 1U);
    EXPECT_EQ(runtime.longHistory.at("GPU-a")[0].utilization, 20);
    EXPECT_EQ(runtime.longHistory.at("GPU-a")[0].date, Date{kMinute + 13});

    runtime.record(snapshotAt(kMinute + 60, {gpu("GPU-a", 30)}));
    EXPECT_EQ(dates(runtime.longHistory.at("GPU-a")), (std::vector<double>{kMinute + 13, kMinute + 60}))
        << "one second into the next minute starts a new point";
}

// Polls every 3 s from 0 to 600 give 201 captures; the recent window [+300, +600] holds (600 -
// 300) / 3 + 1 = 101 of them, and the minute series one point for each of minutes 0 to 10, so 11.
TEST(ServerRuntimeRecord, tenMinutesOfPollsKeepFiveMinutesAndOnePointPerMinute) {
    ServerRuntime runtime;
    for (double t = 0; t <= 600; t += 3) {
        runtime.record(snapshotAt(kMinute + t, {gpu("GPU-a", t)}));
    }
    const HistorySeries& recent = runtime.history.at("GPU-a");
    EXPECT_EQ(recent.size(), 101U);
    EXPECT_EQ(recent.front().date, Date{kMinute + 300}) << "a point exactly 300 s old stays";
    EXPECT_EQ(runtime.longHistory.at("GPU-a").size(), 11U);
    const std::vector<double> recentDates = dates(recent);
    EXPECT_EQ(std::set<double>(recentDates.begin(), recentDates.end()).size(), recent.size())
        << "a point is known by its date within its series";
}

// The recent window is 300 s with both edges kept: a point 300.001 s older goes. The day window is
// 86400 s: at +86400 the point at +0 is exactly a day old and stays; at +86460.5 the cut is at
// +60.5 and it goes.
TEST(ServerRuntimeRecord, windowsIncludeTheirEdgesOnly) {
    ServerRuntime runtime;
    runtime.record(snapshotAt(kMinute, {gpu("GPU-a", 1)}));
    runtime.record(snapshotAt(kMinute + 300.001, {gpu("GPU-a", 2)}));
    EXPECT_EQ(dates(runtime.history.at("GPU-a")), std::vector<double>{kMinute + 300.001});

    runtime.record(snapshotAt(kMinute + 86400, {gpu("GPU-a", 3)}));
    EXPECT_EQ(dates(runtime.longHistory.at("GPU-a")),
              (std::vector<double>{kMinute, kMinute + 300.001, kMinute + 86400}));
    runtime.record(snapshotAt(kMinute + 86460.5, {gpu("GPU-a", 4)}));
    EXPECT_EQ(dates(runtime.longHistory.at("GPU-a")).front(), kMinute + 300.001);
}

// Recording +150 after +200 trims both series to end at +150, so +200 goes and +100 stays; +150
// lies in a different minute from +100, so the long series keeps two points as well.
TEST(ServerRuntimeRecord, aClockSetBackDropsLaterPoints) {
    ServerRuntime runtime;
    runtime.record(snapshotAt(kMinute + 100, {gpu("GPU-a", 1)}));
    runtime.record(snapshotAt(kMinute + 200, {gpu("GPU-a", 2)}));
    runtime.record(snapshotAt(kMinute + 150, {gpu("GPU-a", 3)}));
    EXPECT_EQ(dates(runtime.history.at("GPU-a")), (std::vector<double>{kMinute + 100, kMinute + 150}));
    EXPECT_EQ(dates(runtime.longHistory.at("GPU-a")), (std::vector<double>{kMinute + 100, kMinute + 150}));
}

// GPU-b is in every snapshot, so its minute series collects +0, +60 and +120; GPU-a restarts with
// one point after its absence, and an empty snapshot clears both maps.
TEST(ServerRuntimeRecord, aMissingGPULosesItsSeriesAndStartsAgain) {
    ServerRuntime runtime;
    runtime.record(snapshotAt(kMinute, {gpu("GPU-a", 1), gpu("GPU-b", 2)}));
    runtime.record(snapshotAt(kMinute + 60, {gpu("GPU-b", 2)}));
    EXPECT_FALSE(runtime.history.contains("GPU-a"));
    EXPECT_FALSE(runtime.longHistory.contains("GPU-a"));
    runtime.record(snapshotAt(kMinute + 120, {gpu("GPU-a", 1), gpu("GPU-b", 2)}));
    EXPECT_EQ(runtime.history.at("GPU-a").size(), 1U);
    EXPECT_EQ(runtime.longHistory.at("GPU-b").size(), 3U);

    runtime.record(snapshotAt(kMinute + 180, {}));
    EXPECT_TRUE(runtime.history.empty());
    EXPECT_TRUE(runtime.longHistory.empty());
}

// Points every 60 s from +0 to +7200 give 121 captures, all within a day. With now at +7080 the
// hour range spans [+3480, +7080], 3600 s and 61 points, and the day range +0 to +7080, 119
// points. The recent range at +7200 covers the last 300 s, 6 points. An unknown uuid gives an
// empty list.
TEST(ServerRuntimeHistory, rangesReadTheirSeriesWithinTheirWindowUpToNow) {
    ServerRuntime runtime;
    for (double t = 0; t <= 7200; t += 60) {
        runtime.record(snapshotAt(kMinute + t, {gpu("GPU-a", 5)}));
    }
    const Date now{kMinute + 7080};
    const std::vector<GPUHistoryPoint> hour = runtime.historyPoints("GPU-a", HistoryRange::hour, now);
    EXPECT_EQ(hour.front().date, Date{kMinute + 3480});
    EXPECT_EQ(hour.back().date, now) << "the point after now is left out";
    EXPECT_EQ(hour.size(), 61U);
    EXPECT_EQ(runtime.historyPoints("GPU-a", HistoryRange::day, now).size(), 119U);
    EXPECT_EQ(dates(runtime.historyPoints("GPU-a", HistoryRange::recent, Date{kMinute + 7200})),
              (std::vector<double>{kMinute + 6900, kMinute + 6960, kMinute + 7020, kMinute + 7080, kMinute + 7140,
                                   kMinute + 7200}));
    EXPECT_TRUE(runtime.historyPoints("GPU-z", HistoryRange::day, now).empty());
}

// The series as plain lists: cut to the window ending at each capture, sorted stably, the long one keeping the
// latest sample of each minute.
struct PlainSeries {
    std::vector<GPUHistoryPoint> recent;
    std::vector<GPUHistoryPoint> day;

    // Drops points outside [from, to], keeping both edges, then sorts by date; since `to` is the
    // newest capture, a capture earlier than stored points removes those points.
    static void keep(std::vector<GPUHistoryPoint>& points, double from, double to) {
        std::erase_if(points, [&](const GPUHistoryPoint& p) {
            return !(p.date.secondsSince1970 >= from && p.date.secondsSince1970 <= to);
        });
        std::stable_sort(points.begin(), points.end(), [](const auto& a, const auto& b) { return a.date < b.date; });
    }

    void record(const GPUHistoryPoint& point) {
        const double t = point.date.secondsSince1970;
        recent.push_back(point);
        keep(recent, t - 300, t);
        // Minutes are floor(seconds / 60), so a capture replaces the last minute point only when
        // both fall in the same such minute.
        if (!day.empty() && std::floor(day.back().date.secondsSince1970 / 60) == std::floor(t / 60)) {
            day.back() = point;
        } else {
            day.push_back(point);
        }
        // The day window is 86400 s back from the capture just recorded.
        keep(day, t - 86400, t);
    }
};

struct RecordCase {
    const char* name;
    std::vector<double> captures; // seconds after kMinute, in poll order
};

// Both ends are included: steps(0, 4200, 10) gives 421 values.
std::vector<double> steps(double from, double to, double step) {
    std::vector<double> result;
    for (double t = from; t <= to; t += step) {
        result.push_back(t);
    }
    return result;
}

std::vector<double> joined(std::vector<double> first, const std::vector<double>& then) {
    first.insert(first.end(), then.begin(), then.end());
    return first;
}

class ServerRuntimeSeries : public testing::TestWithParam<RecordCase> {};

// Every poll makes the runtime that follows from the one before, as the coordinator does, and the runtime it
// followed must read as it did.
TEST_P(ServerRuntimeSeries, readTheSamePointsAsPlainListsThroughCopies) {
    ServerRuntime runtime;
    PlainSeries plain;
    int poll = 0;
    for (double t : GetParam().captures) {
        // Kept to check, after the poll, that producing the next runtime left this copy's series
        // as they were.
        const ServerRuntime before = runtime;
        const std::vector<GPUHistoryPoint> dayBefore = plain.day;
        // Utilization runs 0 to 100 and repeats, so consecutive points differ and a replaced
        // minute point is visible.
        const double utilization = poll++ % 101;
        // runtime is replaced only after recorded returns, so the copy `before` is read below
        // while the new runtime is alive.
        ServerRuntime next = runtime.recorded(snapshotAt(kMinute + t, {gpu("GPU-a", utilization)}));
        // 0.1 is the fraction that gpu()'s default memory gives.
        plain.record({Date{kMinute + t}, utilization, 0.1});
        runtime = std::move(next);

        ASSERT_EQ(runtime.history.at("GPU-a").points(), plain.recent) << "poll " << poll << " at " << t;
        ASSERT_EQ(runtime.longHistory.at("GPU-a").points(), plain.day) << "poll " << poll << " at " << t;
        const HistorySeries& day = runtime.longHistory.at("GPU-a");
        // Indexing is checked apart from points(), since the series keeps its points in chunks.
        for (std::size_t i = 0; i < day.size(); ++i) {
            ASSERT_EQ(day[i], plain.day[i]) << i;
        }
        // On the first poll there is no earlier series to compare.
        if (before.longHistory.contains("GPU-a")) {
            ASSERT_EQ(before.longHistory.at("GPU-a").points(), dayBefore) << "poll " << poll;
        }
    }
}

// The cases trim the day window (26 hours of minutes), replace minute points six times a minute
// (10 s polls), set the clock back two hours after a full day, set it back inside one minute, and
// jump past a whole day. In the fourth, +3895 shares a minute with +3840 and replaces it, then
// +3860 replaces +3895 in that minute.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServerRuntimeSeries,
    testing::Values(RecordCase{"aDayAndTwoHoursOfMinutes", steps(0, 93600, 60)},
                    RecordCase{"seventyMinutesEveryTenSeconds", steps(0, 4200, 10)},
                    RecordCase{"aClockSetBackTwoHoursAfterADay", joined(steps(0, 86400, 60), steps(79200, 80400, 30))},
                    RecordCase{"aClockSetBackWithinTheMinuteThatOpensAChunk",
                               joined(steps(0, 64 * 60 + 50, 60), {64 * 60 + 55, 64 * 60 + 20})},
                    RecordCase{"aGapLongerThanTheDay", joined(steps(0, 7200, 60), steps(100000, 104000, 60))}),
    testsupport::CaseName{});

// Minutes from +0 to +87000 give 1451 captures, of which the day window keeps the 1441 from +600.
// The copy's capture at +87010 replaces the point at +87000 in its minute and pushes +600 out;
// +87060 opens a new minute, so the copy again holds 1441 points.
TEST(ServerRuntimeCopies, aPollOfACopySharesEveryStoredChunkOfTheLongSeries) {
    ServerRuntime published;
    for (double t = 0; t <= 86400 + 600; t += 60) {
        published.record(snapshotAt(kMinute + t, {gpu("GPU-a", 1), gpu("GPU-b", 2)}));
    }
    ServerRuntime polled = published;
    polled.record(snapshotAt(kMinute + 86400 + 610, {gpu("GPU-a", 3), gpu("GPU-b", 4)}));
    polled.record(snapshotAt(kMinute + 86400 + 660, {gpu("GPU-a", 5), gpu("GPU-b", 6)}));

    for (const char* uuid : {"GPU-a", "GPU-b"}) {
        // storage() yields one pointer per stored chunk, so an equal pointer marks a chunk shared
        // with the published runtime.
        const std::vector<const GPUHistoryPoint*> before = published.longHistory.at(uuid).storage();
        const std::vector<const GPUHistoryPoint*> after = polled.longHistory.at(uuid).storage();
        ASSERT_GE(after.size(), 2U);
        std::size_t shared = 0;
        // Each chunk but the last must appear exactly once in the published runtime's storage.
        for (std::size_t i = 0; i + 1 < after.size(); ++i) {
            shared += std::ranges::count(before, after[i]) == 1 ? 1 : 0;
        }
        EXPECT_EQ(shared, after.size() - 1) << uuid << ": every chunk but the copy's own tail";
        // A day holds 1440 minutes, so at least that many full chunks, less one, are shared.
        EXPECT_GE(shared, 1440 / HistorySeries::kChunkPoints - 1) << uuid;
        EXPECT_EQ(std::ranges::count(before, after.back()), 0) << uuid << ": the tail is the copy's own";
        EXPECT_EQ(polled.longHistory.at(uuid).size(), 1441U) << uuid;
        // Polling the copy left the published series ending at its own last capture.
        EXPECT_EQ(published.longHistory.at(uuid).back().date, Date{kMinute + 86400 + 600}) << uuid;
    }
}

// kChunkPoints + 1 minute points fill one chunk and leave one point in the tail. Keeping from +120
// drops the points at +0 and +60, both in the chunk; the newest, one second after the last point,
// then replaces the tail's only point.
TEST(HistorySeriesStorage, theNewestPointReplacedAloneInItsTailAfterTheOldestWereDropped) {
    std::vector<GPUHistoryPoint> points;
    for (std::size_t i = 0; i <= HistorySeries::kChunkPoints; ++i) {
        points.push_back({Date{kMinute + 60.0 * static_cast<double>(i)}, 1, 0});
    }
    HistorySeries series(points);
    ASSERT_EQ(series.storage().size(), 2U) << "one chunk and a tail of one point";
    series.keepWithin(Date{kMinute + 120}, Date{kMinute + 1e6});
    const GPUHistoryPoint newest{points.back().date.adding(1), 2, 0};
    series.replaceLast(newest);

    std::vector<GPUHistoryPoint> expected(points.begin() + 2, points.end() - 1);
    expected.push_back(newest);
    EXPECT_EQ(series.points(), expected);
    EXPECT_EQ(series.front(), expected.front());
    EXPECT_EQ(series.size(), expected.size());
}

// Raw values round-trip for every range, and reading is exact: other case, a leading space or an
// unknown name gives nullopt.
TEST(HistoryRangeRawValues, onlyTheExactNamesRead) {
    for (HistoryRange range : kAllHistoryRanges) {
        EXPECT_EQ(historyRangeFromRawValue(rawValue(range)), range);
    }
    EXPECT_STREQ(rawValue(HistoryRange::recent), "recent");
    EXPECT_STREQ(rawValue(HistoryRange::hour), "hour");
    EXPECT_STREQ(rawValue(HistoryRange::day), "day");
    for (const char* other : {"", "Hour", "DAY", " recent", "week"}) {
        EXPECT_EQ(historyRangeFromRawValue(other), std::nullopt) << other;
    }
}

} // namespace
} // namespace halvorin
