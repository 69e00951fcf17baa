#pragma once

#include "core/CloudRecordFields.h"
#include "platform/Clock.h"
#include "sync/CloudKitInMemoryDatabase.h"
#include "sync/CloudKitLogger.h"
#include "sync/CloudKitSyncTransport.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace halvorin::testsupport {

struct CloudKitLogEntry {
    CloudKitLogLevel level;
    std::string message;

    friend bool operator==(const CloudKitLogEntry&, const CloudKitLogEntry&) = default;
};

class RecordingCloudKitLogger final : public CloudKitLogger {
public:
    void log(CloudKitLogLevel level, const std::string& message) override;
    std::vector<CloudKitLogEntry> entries() const;
    void clear();

private:
    mutable std::mutex m_mutex;
    std::vector<CloudKitLogEntry> m_entries;
};

// A CloudKit transport over an in-memory database, with the bundle values, the settings domain, the log and the
// clock it reads. By default the bundle grants the container entitlement and no development signing, so
// preparation makes no bootstrap records. Neither copyable nor movable: the transport's environment points here.
class CloudKitTransportHarness {
public:
    static constexpr double kNow = 1'800'000'000.5;

    CloudKitTransportHarness();
    CloudKitTransportHarness(const CloudKitTransportHarness&) = delete;
    CloudKitTransportHarness& operator=(const CloudKitTransportHarness&) = delete;

    void setBundleValue(const std::string& key, std::optional<std::string> value);
    void setSetting(const std::string& key, std::optional<std::int64_t> value);
    std::optional<std::int64_t> setting(const std::string& key) const;
    std::vector<std::string> logMessages() const;

    const std::shared_ptr<CloudKitInMemoryDatabase> database = std::make_shared<CloudKitInMemoryDatabase>();
    const std::shared_ptr<RecordingCloudKitLogger> logger = std::make_shared<RecordingCloudKitLogger>();
    ManualClock clock{kNow};
    CloudKitSyncTransport transport;

private:
    CloudKitTransportEnvironment environment();

    mutable std::mutex m_mutex;
    std::map<std::string, std::string> m_bundle;
    std::map<std::string, std::int64_t> m_settings;
};

// A prepared CloudKit transport over its own in-memory database, for suites written against SyncTransport.
std::shared_ptr<SyncTransport> makePreparedCloudKitTransport();

// The five messages of a preparation that succeeds without a bootstrap.
std::vector<std::string> readyPreparationMessages();

CloudKitRecordID zoneRecordID(const std::string& recordName);
SyncOutboxItem saveItem(const std::string& recordType, const std::string& recordID, const CloudRecordFields& fields);
SyncOutboxItem deleteItem(const std::string& recordType, const std::string& recordID);
// A stored record with the fields converted as the transport converts them.
CloudKitRecord zoneRecord(const std::string& recordType, const std::string& recordName,
                          const CloudRecordFields& fields);

} // namespace halvorin::testsupport
