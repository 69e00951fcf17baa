/*
 * Implements the CloudKit test harness. A logger records entries under a mutex. The harness's
 * transport reads bundle values and integer settings through callbacks into the harness's own
 * maps. Helpers build outbox items and stored zone records. The transport is built in the
 * initializer list from environment(), whose lambdas capture this and reach the maps only when
 * called. The logger and clock that environment() reads are declared before the transport, so they
 * already exist at that point.
 */
#include "CloudKitTestSupport.h"

namespace halvorin::testsupport {

// Every access to the entries takes the same mutex, so logging and reading do not interleave.
void RecordingCloudKitLogger::log(CloudKitLogLevel level, const std::string& message) {
    std::lock_guard lock(m_mutex);
    m_entries.push_back({level, message});
}

// Returns a copy made under the lock, which stays unchanged while logging goes on.
std::vector<CloudKitLogEntry> RecordingCloudKitLogger::entries() const {
    std::lock_guard lock(m_mutex);
    return m_entries;
}

void RecordingCloudKitLogger::clear() {
    std::lock_guard lock(m_mutex);
    m_entries.clear();
}

CloudKitTransportHarness::CloudKitTransportHarness()
    : transport(database, environment()) {
    // The default grant is a JSON array holding only the container identifier, the form the
    // entitlement check accepts.
    setBundleValue(CloudKitSyncTransport::kContainerEntitlement,
                   std::string("[\"") + CloudKitSyncTransport::kContainerIdentifier + "\"]");
}

CloudKitTransportEnvironment CloudKitTransportHarness::environment() {
    CloudKitTransportEnvironment out;
    // A key that is not in the map reads as nullopt, the same as a key the bundle lacks.
    out.bundleValue = [this](const std::string& key) -> std::optional<std::string> {
        std::lock_guard lock(m_mutex);
        const auto found = m_bundle.find(key);
        return found == m_bundle.end() ? std::nullopt : std::optional(found->second);
    };
    // The settings callbacks go through setting and setSetting, so they share the harness mutex
    // with the test's own calls.
    out.integerSetting = [this](const std::string& key) {
        return setting(key);
    };
    out.setIntegerSetting = [this](const std::string& key, std::int64_t value) {
        setSetting(key, value);
    };
    out.logger = logger;
    // The harness clock, which moves only when a test moves it.
    out.clock = &clock;
    return out;
}

// A nullopt value erases the key, so the transport then sees it as absent.
void CloudKitTransportHarness::setBundleValue(const std::string& key, std::optional<std::string> value) {
    std::lock_guard lock(m_mutex);
    if (value) {
        m_bundle.insert_or_assign(key, *value);
    } else {
        m_bundle.erase(key);
    }
}

void CloudKitTransportHarness::setSetting(const std::string& key, std::optional<std::int64_t> value) {
    std::lock_guard lock(m_mutex);
    if (value) {
        m_settings.insert_or_assign(key, *value);
    } else {
        m_settings.erase(key);
    }
}

std::optional<std::int64_t> CloudKitTransportHarness::setting(const std::string& key) const {
    std::lock_guard lock(m_mutex);
    const auto found = m_settings.find(key);
    return found == m_settings.end() ? std::nullopt : std::optional(found->second);
}

// Returns the messages only, in logged order, with the levels dropped.
std::vector<std::string> CloudKitTransportHarness::logMessages() const {
    std::vector<std::string> out;
    for (const CloudKitLogEntry& entry : logger->entries()) {
        out.push_back(entry.message);
    }
    return out;
}

// The aliasing shared_ptr points at the transport but owns the whole harness. This keeps the
// database, the logger and the maps the callbacks read alive for as long as the transport is in
// use.
std::shared_ptr<SyncTransport> makePreparedCloudKitTransport() {
    auto harness = std::make_shared<CloudKitTransportHarness>();
    harness->transport.prepare();
    return std::shared_ptr<SyncTransport>(harness, &harness->transport);
}

std::vector<std::string> readyPreparationMessages() {
    return {"Preparing CloudKit transport", "Checking iCloud account status", "iCloud account status: 1",
            "Creating or updating the Halvorin record zone", "CloudKit transport is ready"};
}

CloudKitRecordID zoneRecordID(const std::string& recordName) {
    return CloudKitRecordID{recordName, CloudKitSyncTransport::kZoneName};
}

// Encodes the fields into the payload bytes. Every item gets id 1.
SyncOutboxItem saveItem(const std::string& recordType, const std::string& recordID, const CloudRecordFields& fields) {
    const std::string payload = encodeCloudRecordFields(fields);
    SyncOutboxItem item;
    item.id = 1;
    item.recordType = recordType;
    item.recordID = recordID;
    item.operation = "save";
    item.payload.assign(payload.begin(), payload.end());
    return item;
}

// A delete item is a save item with an empty field set and the operation changed to "delete".
SyncOutboxItem deleteItem(const std::string& recordType, const std::string& recordID) {
    SyncOutboxItem item = saveItem(recordType, recordID, CloudRecordFields{});
    item.operation = "delete";
    return item;
}

CloudKitRecord zoneRecord(const std::string& recordType, const std::string& recordName,
                          const CloudRecordFields& fields) {
    // Starts with no fields and lets replaceFields convert the given ones.
    CloudKitRecord record{recordType, zoneRecordID(recordName), {}};
    replaceFields(record, fields);
    return record;
}

} // namespace halvorin::testsupport
