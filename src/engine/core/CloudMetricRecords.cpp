/*
 * Builds the cloud record forms of a GPU metric bucket, a device preference and a fired alert
 * event, where each recordFields returns a map of typed fields. The metric bucket also embeds its
 * own JSON as "bucketJSON", written by toJson and read back by cloudMetricBucketFromJson.
 * bucketStart and recordID give all samples of one GPU in the same 300-second window one shared
 * record key.
 */
#include "core/CloudMetricRecords.h"

#include "core/Numbers.h"
#include "core/Text.h"

#include <cmath>

namespace halvorin {

Date CloudMetricBucket::bucketStart(Date capturedAt) {
    // Using floor rather than truncation keeps times before 1970 in the right bucket: 1000 s gives
    // 900, and -1 s gives -300 rather than 0.
    return Date::fromSecondsSince1970(std::floor(capturedAt.secondsSince1970 / kBucketSeconds) * kBucketSeconds);
}

std::string CloudMetricBucket::recordID() const {
    // Example: a bucket at 900 s ends its key in "-900", after the server UUID and the GPU uuid.
    return serverID.uuidString() + "-" + gpuUUID + "-" + std::to_string(saturatingInt64(bucketAt.secondsSince1970));
}

CloudRecordFields CloudMetricBucket::recordFields() const {
    // Empty for a number that is not finite; the same number in "utilization" or "memoryFraction" then fails the
    // payload's encoding.
    const std::string bucketJSON = dumpJsonOrEmpty(toJson(*this));
    // The version comes from the bucket itself, unlike the fixed 1 used for the alert event.
    return CloudRecordFields{{
        {"schemaVersion", CloudFieldValue::integer(schemaVersion)},
        {"serverID", CloudFieldValue::string(serverID.uuidString())},
        {"gpuUUID", CloudFieldValue::string(gpuUUID)},
        {"gpuIndex", CloudFieldValue::integer(gpuIndex)},
        {"bucketAt", CloudFieldValue::date(bucketAt)},
        {"sampleAt", CloudFieldValue::date(sampleAt)},
        {"utilization", CloudFieldValue::floatingPoint(utilization)},
        {"memoryFraction", CloudFieldValue::floatingPoint(memoryFraction)},
        {"bucketJSON", CloudFieldValue::utf8Data(bucketJSON)},
    }};
}

Json toJson(const CloudMetricBucket& bucket) {
    // Only gpuUUID passes through repairUtf8. The two measurements go in as they are, so a
    // non-finite one makes the dump fail.
    return Json{{"schemaVersion", bucket.schemaVersion},       {"serverID", bucket.serverID.uuidString()},
                {"gpuUUID", repairUtf8(bucket.gpuUUID)},       {"gpuIndex", bucket.gpuIndex},
                {"bucketAt", json::fromDate(bucket.bucketAt)}, {"sampleAt", json::fromDate(bucket.sampleAt)},
                {"utilization", bucket.utilization},           {"memoryFraction", bucket.memoryFraction}};
}

CloudMetricBucket cloudMetricBucketFromJson(const Json& j) {
    CloudMetricBucket out;
    // The schema version is read as stored and not compared with 1; any missing or mistyped key
    // throws.
    out.schemaVersion = json::requireInt64(j, "schemaVersion");
    out.serverID = json::requireUUID(j, "serverID");
    out.gpuUUID = json::requireString(j, "gpuUUID");
    out.gpuIndex = json::requireInt64(j, "gpuIndex");
    out.bucketAt = json::requireDate(j, "bucketAt");
    out.sampleAt = json::requireDate(j, "sampleAt");
    out.utilization = json::requireDouble(j, "utilization");
    out.memoryFraction = json::requireDouble(j, "memoryFraction");
    return out;
}

CloudRecordFields CloudDevicePreference::recordFields() const {
    // There are no optional fields here, so the map holds the same six keys every time.
    return CloudRecordFields{{
        {"schemaVersion", CloudFieldValue::integer(schemaVersion)},
        {"deviceID", CloudFieldValue::string(deviceID)},
        {"platform", CloudFieldValue::string(platform)},
        {"appearance", CloudFieldValue::string(appearance)},
        {"notificationsEnabled", CloudFieldValue::boolean(notificationsEnabled)},
        {"updatedAt", CloudFieldValue::date(updatedAt)},
    }};
}

CloudRecordFields CloudAlertEvent::recordFields() const {
    // The event has no version of its own; its record is version 1.
    CloudRecordFields fields{{
        {"schemaVersion", CloudFieldValue::integer(1)},
        {"eventID", CloudFieldValue::string(eventID)},
        {"key", CloudFieldValue::string(key)},
        {"title", CloudFieldValue::string(title)},
        {"body", CloudFieldValue::string(body)},
        {"createdAt", CloudFieldValue::date(createdAt)},
    }};
    // Absent ids leave their keys out of the record rather than writing empty strings.
    if (serverID) {
        fields.values.emplace("serverID", CloudFieldValue::string(serverID->uuidString()));
    }
    if (runID) {
        fields.values.emplace("runID", CloudFieldValue::string(*runID));
    }
    return fields;
}

} // namespace halvorin
