#pragma once

#include "core/CloudRecordFields.h"
#include "core/Date.h"
#include "core/Hash.h"
#include "core/Json.h"
#include "core/UUID.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvorin {

// The five-minute utilisation and memory sample of one GPU of one server ("MetricBucket").
struct CloudMetricBucket {
    static constexpr std::string_view kRecordType = CloudRecordType::kMetricBucket;
    static constexpr double kBucketSeconds = 300;

    std::int64_t schemaVersion = 1;
    UUID serverID;
    std::string gpuUUID; // as the driver reports it
    std::int64_t gpuIndex = 0;
    Date bucketAt;             // start of the bucket, a whole multiple of 300 seconds since 1970
    Date sampleAt;             // capture time of the sample
    double utilization = 0;    // percent
    double memoryFraction = 0; // 0 to 1

    // The start of the bucket that holds `capturedAt`: rounded down to a whole multiple of 300 s since 1970.
    static Date bucketStart(Date capturedAt);

    // The bucket key: upper-case server UUID, "-", GPU uuid, "-", whole seconds since 1970 of bucketAt with the
    // fraction dropped (saturated at the 64-bit bounds; 0 for a time that is not a number).
    std::string recordID() const;
    std::string recordName() const { return CloudRecordIdentity::metricBucket(recordID()); }
    // Nine fields; "bucketJSON" is empty when the bucket has a number that is not finite.
    CloudRecordFields recordFields() const;

    friend bool operator==(const CloudMetricBucket&, const CloudMetricBucket&) = default;
};

// The bucket as JSON (the "bucketJSON" field): keys are the field names, every key required when reading.
Json toJson(const CloudMetricBucket& bucket);
CloudMetricBucket cloudMetricBucketFromJson(const Json& json);

// This computer's appearance and notification switch ("DevicePreference").
struct CloudDevicePreference {
    static constexpr std::string_view kRecordType = CloudRecordType::kDevicePreference;

    std::int64_t schemaVersion = 1;
    std::string deviceID;   // "mac-" followed by the collector id
    std::string platform;   // "macOS"
    std::string appearance; // "system", "light" or "dark"
    bool notificationsEnabled = false;
    Date updatedAt;

    std::string recordName() const { return CloudRecordIdentity::devicePreference(deviceID); }
    // Always the six fields.
    CloudRecordFields recordFields() const;

    friend bool operator==(const CloudDevicePreference&, const CloudDevicePreference&) = default;
};

// One fired alert ("AlertEvent"), also the unit that the notification sinks post.
struct CloudAlertEvent {
    static constexpr std::string_view kRecordType = CloudRecordType::kAlertEvent;

    std::string eventID;
    std::string key; // the alert's state key
    std::string title;
    std::string body;
    Date createdAt;
    std::optional<UUID> serverID;
    std::optional<std::string> runID;

    std::string recordName() const { return CloudRecordIdentity::alertEvent(eventID); }
    // Six fields, plus "serverID" and "runID" when present (an empty run id counts as present).
    CloudRecordFields recordFields() const;

    friend bool operator==(const CloudAlertEvent&, const CloudAlertEvent&) = default;
};

} // namespace halvorin

template <> struct std::hash<halvorin::CloudMetricBucket> {
    std::size_t operator()(const halvorin::CloudMetricBucket& b) const noexcept {
        return halvorin::hashFields(b.schemaVersion, b.serverID, b.gpuUUID, b.gpuIndex, b.bucketAt, b.sampleAt,
                                    b.utilization, b.memoryFraction);
    }
};

template <> struct std::hash<halvorin::CloudDevicePreference> {
    std::size_t operator()(const halvorin::CloudDevicePreference& p) const noexcept {
        return halvorin::hashFields(p.schemaVersion, p.deviceID, p.platform, p.appearance, p.notificationsEnabled,
                                    p.updatedAt);
    }
};

template <> struct std::hash<halvorin::CloudAlertEvent> {
    std::size_t operator()(const halvorin::CloudAlertEvent& e) const noexcept {
        return halvorin::hashFields(e.eventID, e.key, e.title, e.body, e.createdAt, e.serverID, e.runID);
    }
};
