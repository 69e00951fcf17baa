/*
 * Checks three cloud record types: the per-GPU metric bucket, the device preference and the alert
 * event. Each test builds a value and compares its record name and fields with a golden payload
 * file or with an expected set of field names. Metric buckets group samples into five-minute
 * windows, and the window start goes into the record ID, so samples from one server and GPU in the
 * same window share a record name. The remaining tests cover how the ID renders unusual times and
 * how non-finite samples and absent optionals shape the fields.
 */
#include "core/CloudMetricRecords.h"

#include "GoldenPayload.h"
#include "support/CaseName.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace halvorin {
namespace {

const UUID kServer = *UUID::fromString("0f8e2c5a-3b1d-4e7f-9a6c-2d4b8e1f7c30");
const char* const kGPU = "GPU-5f1c9a2e-8d47-4b3a-b6e1-0c9d2f7a4e18";
const Date kCapturedAt = Date::fromSecondsSince1970(1709294400.25);

CloudMetricBucket bucket() {
    return CloudMetricBucket{
        1, kServer, kGPU, 0, Date::fromSecondsSince1970(1709294400), Date::fromSecondsSince1970(1709294537.5), 87, 0.5};
}

// Reads a data field's bytes back as text, for record fields that embed JSON.
std::string embeddedText(const CloudRecordFields& fields, const std::string& name) {
    const auto bytes = fields.values.at(name).dataValue().value();
    return std::string(bytes.begin(), bytes.end());
}

// The record ID joins the server UUID in upper case, the GPU string and bucketAt in whole seconds.
// The embedded bucketJSON must decode back to an equal bucket.
TEST(CloudMetricBucketRecord, matchesGoldenPayload) {
    const CloudMetricBucket value = bucket();
    EXPECT_EQ(value.recordID(), "0F8E2C5A-3B1D-4E7F-9A6C-2D4B8E1F7C30-" + std::string(kGPU) + "-1709294400");
    EXPECT_EQ(value.recordName(), "metric-bucket-" + value.recordID());
    testsupport::expectGoldenPayload(value.recordFields(), "metric-bucket.json");
    EXPECT_EQ(cloudMetricBucketFromJson(parseJson(embeddedText(value.recordFields(), "bucketJSON"))), value);
}

// Both 1709294401 and 1709294699.9 round down to 1709294400, because the next window starts at
// 1709294700. The two samples therefore share a record name, while sampleAt still carries each
// sample's own time.
TEST(CloudMetricBucketRecord, samplesOfOneWindowShareTheRecordName) {
    CloudMetricBucket first = bucket();
    first.bucketAt = CloudMetricBucket::bucketStart(Date::fromSecondsSince1970(1709294401));
    first.sampleAt = Date::fromSecondsSince1970(1709294401);
    CloudMetricBucket later = first;
    later.bucketAt = CloudMetricBucket::bucketStart(Date::fromSecondsSince1970(1709294699.9));
    later.sampleAt = Date::fromSecondsSince1970(1709294699.9);
    EXPECT_EQ(first.recordName(), later.recordName());
    EXPECT_EQ(later.recordFields().values.at("sampleAt"), CloudFieldValue::date(later.sampleAt));
}

struct BucketStartCase {
    const char* name;
    double capturedAt;
    double bucketAt;
};

class BucketStart : public ::testing::TestWithParam<BucketStartCase> {};

// Floors to a multiple of 300 seconds: 359.5 gives 300, and -0.5 gives -300 rather than 0, so
// times before 1970 also round down.
TEST_P(BucketStart, roundsDownToFiveMinutes) {
    EXPECT_EQ(CloudMetricBucket::bucketStart(Date::fromSecondsSince1970(GetParam().capturedAt)),
              Date::fromSecondsSince1970(GetParam().bucketAt));
}

INSTANTIATE_TEST_SUITE_P(Times, BucketStart,
                         ::testing::Values(BucketStartCase{"insideWindow", 359.5, 300},
                                           BucketStartCase{"justBeforeBoundary", 299.9, 0},
                                           BucketStartCase{"onBoundary", 600, 600},
                                           BucketStartCase{"beforeEpochRoundsDown", -0.5, -300}),
                         testsupport::CaseName{});

struct BucketKeyCase {
    const char* name;
    double bucketAt;
    const char* seconds;
};

class BucketKey : public ::testing::TestWithParam<BucketKeyCase> {};

// Only the whole-second part of bucketAt is written, truncated, so 1709294400.75 gives 1709294400.
// NaN becomes 0 and infinity clamps to the largest signed 64-bit value.
TEST_P(BucketKey, endsInWholeSeconds) {
    CloudMetricBucket value = bucket();
    value.gpuUUID = "G";
    value.bucketAt = Date::fromSecondsSince1970(GetParam().bucketAt);
    EXPECT_EQ(value.recordID(), "0F8E2C5A-3B1D-4E7F-9A6C-2D4B8E1F7C30-G-" + std::string(GetParam().seconds));
}

INSTANTIATE_TEST_SUITE_P(Seconds, BucketKey,
                         ::testing::Values(BucketKeyCase{"wholeMultiple", 1709294400, "1709294400"},
                                           BucketKeyCase{"fractionDropped", 1709294400.75, "1709294400"},
                                           BucketKeyCase{"notANumberIsZero", std::nan(""), "0"},
                                           BucketKeyCase{"infinitySaturates", std::numeric_limits<double>::infinity(),
                                                         "9223372036854775807"}),
                         testsupport::CaseName{});

// A NaN utilization empties bucketJSON but keeps all nine fields, and encoding those fields must
// then fail with invalidValue instead of writing a payload.
TEST(CloudMetricBucketRecord, nonFiniteSampleEmptiesJsonAndFailsPayload) {
    CloudMetricBucket value = bucket();
    value.utilization = std::nan("");
    const CloudRecordFields fields = value.recordFields();
    EXPECT_EQ(fields.values.size(), 9u);
    EXPECT_EQ(fields.values.at("bucketJSON"), CloudFieldValue::data({}));
    try {
        encodeCloudRecordFields(fields);
        FAIL() << "encoded a NaN";
    } catch (const CloudFieldCodingError& error) {
        EXPECT_EQ(error.kind(), CloudFieldCodingError::Kind::invalidValue);
    }
}

// The record name is the prefix plus the device id as given.
TEST(CloudDevicePreferenceRecord, matchesGoldenPayload) {
    const CloudDevicePreference preference{
        1, "mac-7C1E4B2A-9D3F-4A6E-8B5C-1F2E3D4C5B6A", "macOS", "dark", true, kCapturedAt};
    EXPECT_EQ(preference.recordName(), "device-preference-mac-7C1E4B2A-9D3F-4A6E-8B5C-1F2E3D4C5B6A");
    testsupport::expectGoldenPayload(preference.recordFields(), "device-preference.json");
}

// The event id extends the rule key with a numeric suffix. serverID and runID are both set here,
// and the field-set test clears them per row.
CloudAlertEvent alertEvent() {
    return CloudAlertEvent{"rule-5E0B3C71-2A4D-4F8E-9B16-7C3D2E1F0A94-730987200",
                           "rule-5E0B3C71-2A4D-4F8E-9B16-7C3D2E1F0A94",
                           "Metric 이하",
                           "llama7b sft: eval/loss 1.42 < 1.5",
                           kCapturedAt,
                           kServer,
                           "llama7b-sft-0301"};
}

TEST(CloudAlertEventRecord, matchesGoldenPayload) {
    EXPECT_EQ(alertEvent().recordName(), "alert-event-rule-5E0B3C71-2A4D-4F8E-9B16-7C3D2E1F0A94-730987200");
    testsupport::expectGoldenPayload(alertEvent().recordFields(), "alert-event.json");
}

struct EventFieldsCase {
    const char* name;
    std::optional<UUID> serverID;
    std::optional<std::string> runID;
    std::set<std::string> fields;
};

class AlertEventFields : public ::testing::TestWithParam<EventFieldsCase> {};

// The set of field names must match exactly; schemaVersion is written as the integer 1, and a set
// runID is stored as plain text.
TEST_P(AlertEventFields, optionalFieldsOnlyWhenPresent) {
    CloudAlertEvent event = alertEvent();
    event.serverID = GetParam().serverID;
    event.runID = GetParam().runID;
    const CloudRecordFields fields = event.recordFields();
    EXPECT_EQ(testsupport::namesOf(fields), GetParam().fields);
    EXPECT_EQ(fields.values.at("schemaVersion"), CloudFieldValue::integer(1));
    if (event.runID) {
        EXPECT_EQ(fields.values.at("runID"), CloudFieldValue::string(*event.runID));
    }
}

// The fields every alert event writes, whatever its optionals hold.
const std::set<std::string> kEventBase{"schemaVersion", "eventID", "key", "title", "body", "createdAt"};

// Copies the base set, adds the extra names and returns the copy, leaving the base unchanged.
std::set<std::string> with(std::set<std::string> names, std::initializer_list<const char*> more) {
    names.insert(more.begin(), more.end());
    return names;
}

// An empty run ID still counts as set, so whether runID is written depends on the optional and not
// on the text being non-empty.
INSTANTIATE_TEST_SUITE_P(
    Optionals, AlertEventFields,
    ::testing::Values(EventFieldsCase{"neitherServerNorRun", std::nullopt, std::nullopt, kEventBase},
                      EventFieldsCase{"serverOnly", kServer, std::nullopt, with(kEventBase, {"serverID"})},
                      EventFieldsCase{"emptyRunIdCountsAsPresent", std::nullopt, "", with(kEventBase, {"runID"})}),
    testsupport::CaseName{});

} // namespace
} // namespace halvorin
