#pragma once

#include "platform/Clock.h"
#include "sync/CloudKitDatabase.h"
#include "sync/CloudKitLogger.h"
#include "sync/SyncTransport.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvorin {

// What the CloudKit transport reads from the application around it.
struct CloudKitTransportEnvironment {
    // A value of the application's bundle information, where its entitlements are found; none when absent.
    std::function<std::optional<std::string>(const std::string& key)> bundleValue;
    // An integer of the per-user settings domain (none when absent or of another type), and its writer.
    std::function<std::optional<std::int64_t>(const std::string& key)> integerSetting;
    std::function<void(const std::string& key, std::int64_t value)> setIntegerSetting;
    // Standard error when null.
    std::shared_ptr<CloudKitLogger> logger;
    const Clock* clock = &SystemClock::shared();
};

// Writes the outbox as records into one record zone of the user's private cloud database, reads the alert rules
// back from it and can delete everything it wrote. Thread-safe: calls may overlap; only the prepared flag is shared
// between them, and no lock is held across a database call.
class CloudKitSyncTransport final : public SyncTransport {
public:
    static constexpr const char* kContainerIdentifier = "iCloud.app.halvorin.Halvorin";
    static constexpr const char* kZoneName = "Halvorin";
    static constexpr const char* kContainerEntitlement = "com.apple.developer.icloud-container-identifiers";
    static constexpr const char* kSchemaVersionKey = "Halvorin.CloudKitDevelopmentSchemaVersion";
    static constexpr std::int64_t kSchemaVersion = 2;
    // The first save of an item and at most two saves of the server's copy after conflicts.
    static constexpr int kMaximumSaveAttempts = 3;

    // `database` is the private database of the application's container; without one, preparation fails with
    // CloudSyncError::notPrepared.
    CloudKitSyncTransport(std::shared_ptr<CloudKitDatabase> database, CloudKitTransportEnvironment environment);

    // Checks the entitlement and the account, creates or updates the record zone and bootstraps the development
    // schema when needed. Does nothing when already prepared. A lost zone reported by a later call makes the
    // transport unprepared again, so that the next preparation recreates the zone.
    void prepare() override;
    void apply(const SyncOutboxItem& item) override;
    // Every alert rule in the zone whose "ruleJSON" decodes, in the order received.
    std::vector<ExperimentAlertRule> fetchAlertRules() override;
    // Deletes the whole zone and prepares again.
    void deleteAllData() override;
    // There is no pairing with this back end.
    SyncPairingState pairingState() override { return SyncPairingState::notConfigured; }
    // Always fails with FirebaseSyncError::configurationMissing.
    void pair(const std::string& code, const std::string& collectorID, const std::string& collectorName) override;
    void unpair() override {}

    bool isPrepared() const { return m_isPrepared.load(); }

private:
    void bootstrapDevelopmentSchemaIfNeeded();
    void saveRecord(const SyncOutboxItem& item);
    void deleteRecord(const CloudKitRecordID& recordID);
    void modify(const std::vector<CloudKitRecord>& recordsToSave,
                const std::vector<CloudKitRecordID>& recordIDsToDelete);
    template <typename Call> auto callDatabase(Call&& call);
    bool hasCloudKitEntitlement() const;
    bool hasDevelopmentSigningEntitlement() const;
    std::optional<std::string> bundleValue(const std::string& key) const;
    void log(CloudKitLogLevel level, const std::string& message);

    const std::shared_ptr<CloudKitDatabase> m_database;
    const CloudKitTransportEnvironment m_environment;
    std::atomic<bool> m_isPrepared = false;
};

} // namespace halvorin
