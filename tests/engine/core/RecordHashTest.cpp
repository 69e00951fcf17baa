/*
 * Checks that record hashing agrees with equality where doubles are involved: zero of either sign,
 * and NaN of any sign or payload, hash alike. It checks this both through hashDouble directly and
 * through std::hash of each record type. The HashDouble suite runs a table of DoubleCase pairs.
 * recordCases builds, per record type, one value holding positive zeros and one holding negative
 * zeros, and stores whether they compare equal along with both hashes. Two plain tests then show
 * that records holding NaN compare unequal yet hash alike, and that changing an ordinary field
 * changes the hash.
 */
#include "core/AlertModels.h"
#include "core/CloudMetricRecords.h"
#include "core/CloudSnapshotSummary.h"
#include "core/ExperimentRunSummary.h"
#include "core/Hash.h"
#include "core/Model.h"

#include "support/CaseName.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>

namespace halvorin {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kNaNWithPayload = std::bit_cast<double>(std::uint64_t{0x7FF800000000BEEF});
const double kSignallingNaN = std::bit_cast<double>(std::uint64_t{0xFFF0000000000001});
// One fixed server id is shared by both values of every pair, so only the sign of zero or the NaN
// differs between them.
const UUID kServer = *UUID::fromString("0F8E2C5A-3B1D-4E7F-9A6C-2D4B8E1F7C30");
// Dates built from 0.0 and -0.0 seconds let the date fields of each record carry the sign of zero
// as well.
const Date kZeroDate = Date::fromSecondsSince1970(0.0);
const Date kNegativeZeroDate = Date::fromSecondsSince1970(-0.0);

struct DoubleCase {
    const char* name;
    double a;
    double b;
};

class HashDouble : public ::testing::TestWithParam<DoubleCase> {};

TEST_P(HashDouble, hashesAlike) {
    // Only the hashes are compared: 0.0 == -0.0 holds but NaN == NaN does not, so equality of the
    // pair itself is not a requirement here.
    EXPECT_EQ(hashDouble(GetParam().a), hashDouble(GetParam().b));
}

INSTANTIATE_TEST_SUITE_P(Table, HashDouble,
                         ::testing::Values(DoubleCase{"zeroOfEitherSign", 0.0, -0.0},
                                           DoubleCase{"nanOfEitherSign", kNaN, -kNaN},
                                           DoubleCase{"nanPayload", kNaN, kNaNWithPayload},
                                           DoubleCase{"signallingNaN", kNaN, kSignallingNaN}),
                         testsupport::CaseName{});

// Two values of one record that differ only in a double's sign of zero or a NaN's payload, with their hashes.
struct RecordCase {
    const char* name;
    bool valuesEqual;
    std::size_t hashA;
    std::size_t hashB;
};

// Equality and both hashes are computed here, while the table is built, so the test body only
// compares stored results. T needs operator== and a std::hash specialisation.
template <typename T> RecordCase twoValues(const char* name, const T& a, const T& b) {
    return RecordCase{name, a == b, std::hash<T>{}(a), std::hash<T>{}(b)};
}

// Every field but the two set from zero is fixed, so device(0.0) and device(-0.0) differ only in
// the sign of utilization and temperature.
GPUDevice device(double zero) {
    GPUDevice gpu;
    gpu.index = 1;
    gpu.uuid = "GPU-1";
    gpu.utilization = zero;
    gpu.temperatureCelsius = zero;
    return gpu;
}

GPUProcessRecord process(double zero) {
    GPUProcessRecord record;
    record.gpuUUID = "GPU-1";
    record.pid = 4242;
    record.usedMemoryMiB = zero;
    record.user = "kim";
    return record;
}

// The number goes both into a plain field and into the metrics map, so a signed zero or NaN
// reaches the hash through a map value as well as a scalar.
ExperimentRunSummary run(double number) {
    ExperimentRunSummary summary;
    summary.runID = "run-1";
    summary.serverID = kServer;
    summary.progress = number;
    summary.metrics = {{"loss", number}};
    return summary;
}

// Zero is threaded into the capture date, the nested GPU summary and the optional job list, so the
// hash must ignore the sign at every nesting level.
CloudSnapshotSummary snapshotSummary(double zero) {
    CloudSnapshotSummary summary;
    summary.serverID = kServer;
    summary.capturedAt = Date::fromSecondsSince1970(zero);
    summary.gpus = {CloudGPUSummary{0, "H100", zero, zero, 80, zero, std::nullopt, std::nullopt}};
    summary.jobs = std::vector<CloudJobSummary>{CloudJobSummary{0, "train", 1, zero, 60}};
    return summary;
}

// Each pair below differs only in the sign of its zeros. HostSnapshot nests devices and processes,
// and CloudRunSummary is built through CloudRunSummary::from, so derived records are covered too.
std::vector<RecordCase> recordCases() {
    ServerAlertConfiguration alerts;
    ServerAlertConfiguration negativeAlerts;
    alerts.temperatureThreshold = 0.0;
    negativeAlerts.temperatureThreshold = -0.0;
    const GPUHistoryPoint point{kZeroDate, 0.0, 0.0};
    const GPUHistoryPoint negativePoint{kNegativeZeroDate, -0.0, -0.0};
    const CloudRunMetricPoint metricPoint{kZeroDate, 3, {{"loss", 0.0}}};
    const CloudRunMetricPoint negativeMetricPoint{kNegativeZeroDate, 3, {{"loss", -0.0}}};
    ExperimentAlertRule rule;
    ExperimentAlertRule negativeRule;
    rule.threshold = 0.0;
    negativeRule.threshold = -0.0;
    // durationSeconds gets a signed zero as well, so the rule hashes two doubles that could each
    // break the match.
    rule.durationSeconds = 0.0;
    negativeRule.durationSeconds = -0.0;
    const CloudMetricBucket bucket{1, kServer, "GPU-1", 0, kZeroDate, kZeroDate, 0.0, 0.0};
    const CloudMetricBucket negativeBucket{1, kServer, "GPU-1", 0, kNegativeZeroDate, kNegativeZeroDate, -0.0, -0.0};
    const CloudDevicePreference preference{1, "mac-1", "macOS", "dark", true, kZeroDate};
    const CloudDevicePreference negativePreference{1, "mac-1", "macOS", "dark", true, kNegativeZeroDate};
    const CloudAlertEvent event{"e", "k", "t", "b", kZeroDate, kServer, "run-1"};
    const CloudAlertEvent negativeEvent{"e", "k", "t", "b", kNegativeZeroDate, kServer, "run-1"};
    return {
        twoValues("alertConfiguration", alerts, negativeAlerts),
        twoValues("gpuDevice", device(0.0), device(-0.0)),
        twoValues("processRecord", process(0.0), process(-0.0)),
        twoValues("hostSnapshot", HostSnapshot(kServer, "node", kZeroDate, 5, {device(0.0)}, {process(0.0)}),
                  HostSnapshot(kServer, "node", kNegativeZeroDate, 5, {device(-0.0)}, {process(-0.0)})),
        twoValues("historyPoint", point, negativePoint),
        twoValues("runSummary", run(0.0), run(-0.0)),
        twoValues("runMetricPoint", metricPoint, negativeMetricPoint),
        twoValues("cloudRunSummary", CloudRunSummary::from(run(0.0), {metricPoint}),
                  CloudRunSummary::from(run(-0.0), {negativeMetricPoint})),
        twoValues("alertRule", rule, negativeRule),
        twoValues("snapshotSummary", snapshotSummary(0.0), snapshotSummary(-0.0)),
        twoValues("metricBucket", bucket, negativeBucket),
        twoValues("devicePreference", preference, negativePreference),
        twoValues("alertEvent", event, negativeEvent),
    };
}

class RecordHash : public ::testing::TestWithParam<RecordCase> {};

TEST_P(RecordHash, equalValuesHashAlike) {
    // Equal values must hash alike for unordered containers to work, so the pair is first
    // confirmed equal, meaning operator== treats -0.0 like 0.0 in every field.
    EXPECT_TRUE(GetParam().valuesEqual);
    EXPECT_EQ(GetParam().hashA, GetParam().hashB);
}

INSTANTIATE_TEST_SUITE_P(Table, RecordHash, ::testing::ValuesIn(recordCases()), testsupport::CaseName{});

// A NaN never equals itself, so these records compare unequal, yet the hash folds every NaN
// together regardless of payload or sign.
TEST(RecordHash, valuesWithNaNAreUnequalButHashAlikeWhateverThePayload) {
    EXPECT_NE(run(kNaN), run(kNaNWithPayload));
    EXPECT_EQ(std::hash<ExperimentRunSummary>{}(run(kNaN)), std::hash<ExperimentRunSummary>{}(run(kNaNWithPayload)));
    EXPECT_EQ(std::hash<ExperimentRunSummary>{}(run(kNaN)), std::hash<ExperimentRunSummary>{}(run(kSignallingNaN)));
}

// Guards against a hash that ignores fields: a set errorMessage or isDeleted flag must change the
// result.
TEST(RecordHash, aChangedFieldChangesTheHash) {
    ExperimentRunSummary changed = run(1.0);
    changed.errorMessage = "out of memory";
    EXPECT_NE(std::hash<ExperimentRunSummary>{}(run(1.0)), std::hash<ExperimentRunSummary>{}(changed));
    ExperimentAlertRule rule;
    // deleted is a copy of the default rule with one flag flipped, so isDeleted alone must move
    // the hash.
    ExperimentAlertRule deleted = rule;
    deleted.isDeleted = true;
    EXPECT_NE(std::hash<ExperimentAlertRule>{}(rule), std::hash<ExperimentAlertRule>{}(deleted));
}

} // namespace
} // namespace halvorin
