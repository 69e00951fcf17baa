#pragma once

#include "sync/CloudKitDatabase.h"

#include <deque>
#include <map>
#include <mutex>
#include <set>

namespace halvorin {

// A private cloud database held in memory, for tests: it behaves as the interface says and can be told to fail.
// Thread-safe.
class CloudKitInMemoryDatabase final : public CloudKitDatabase {
public:
    enum class Operation { accountStatus, saveZone, deleteZone, modifyRecords, queryRecords };

    struct ModifyCall {
        std::vector<CloudKitRecord> recordsToSave;
        std::vector<CloudKitRecordID> recordIDsToDelete;
    };

    struct QueryCall {
        std::string recordType; // empty for a page after a cursor
        std::string zoneName;
        std::vector<std::string> desiredKeys;
        std::size_t resultsLimit = 0;
        bool fromCursor = false;
    };

    static constexpr std::size_t kDefaultMaximumPageSize = 400;

    CloudKitAccountStatus accountStatus() override;
    void saveZone(const std::string& zoneName) override;
    void deleteZone(const std::string& zoneName) override;
    void modifyRecords(const std::vector<CloudKitRecord>& recordsToSave,
                       const std::vector<CloudKitRecordID>& recordIDsToDelete) override;
    CloudKitQueryPage queryRecords(const std::string& recordType, const std::string& zoneName,
                                   const std::vector<std::string>& desiredKeys, std::size_t resultsLimit) override;
    CloudKitQueryPage queryRecords(const CloudKitQueryCursor& cursor, const std::vector<std::string>& desiredKeys,
                                   std::size_t resultsLimit) override;

    // Faults and settings.
    void setAccountStatus(CloudKitAccountStatus status);
    void setMaximumPageSize(std::size_t size);
    // A coming call of the operation fails with the error before it changes anything: the next one, or the one
    // after `afterCalls` more calls went through. Errors queue up per operation.
    void failNext(Operation operation, CloudKitError error, int afterCalls = 0);
    // The next `count` saves of the record, while the database holds it, fail with serverRecordChanged carrying the
    // stored copy, inside a partial failure.
    void conflictOnNextSaves(const CloudKitRecordID& recordID, int count);
    // Queries report this error in place of the record.
    void failRecordInQueries(const CloudKitRecordID& recordID, CloudKitError error);
    // The user removed the zone and its records elsewhere: record operations and queries on it fail with
    // userDeletedZone until it is saved again; deleting it fails with zoneNotFound.
    void deleteZoneAsUser(const std::string& zoneName);
    // Stores a record as it is, creating its zone when missing.
    void putRecord(CloudKitRecord record);

    // What the database holds and what it was asked.
    bool hasZone(const std::string& zoneName) const;
    std::optional<CloudKitRecord> record(const CloudKitRecordID& recordID) const;
    std::vector<CloudKitRecord> records() const;
    int callCount(Operation operation) const;
    int totalCallCount() const;
    std::vector<ModifyCall> modifyCalls() const;
    std::vector<QueryCall> queryCalls() const;

private:
    using Zone = std::map<std::string, CloudKitRecord>;

    void beginCall(Operation operation);
    Zone& existingZone(const std::string& zoneName);
    void saveRecord(const CloudKitRecord& record, std::map<CloudKitRecordID, CloudKitError>& itemErrors);
    CloudKitQueryPage page(const std::string& recordType, const std::string& zoneName,
                           const std::string& afterRecordName, const std::vector<std::string>& desiredKeys,
                           std::size_t resultsLimit);

    mutable std::mutex m_mutex;
    CloudKitAccountStatus m_accountStatus = CloudKitAccountStatus::available;
    std::size_t m_maximumPageSize = kDefaultMaximumPageSize;
    std::map<std::string, Zone> m_zones;
    std::set<std::string> m_zonesDeletedByUser;
    struct InjectedError {
        int callsBefore;
        CloudKitError error;
    };

    std::map<Operation, std::deque<InjectedError>> m_injectedErrors;
    std::map<CloudKitRecordID, int> m_pendingConflicts;
    std::map<CloudKitRecordID, CloudKitError> m_queryItemErrors;
    std::map<Operation, int> m_callCounts;
    std::vector<ModifyCall> m_modifyCalls;
    std::vector<QueryCall> m_queryCalls;
};

} // namespace halvorin
