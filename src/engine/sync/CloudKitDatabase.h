#pragma once

#include "sync/CloudKitError.h"
#include "sync/CloudKitRecord.h"
#include "sync/CloudSyncError.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace halvorin {

// One entry of a query page: the record, or the error that kept it from being read.
struct CloudKitQueryResult {
    CloudKitRecordID recordID;
    std::optional<CloudKitRecord> record;
    std::optional<CloudKitError> error;
};

// Where the next page of a query starts. Only the database that made it reads it.
struct CloudKitQueryCursor {
    std::string recordType;
    std::string zoneName;
    std::string afterRecordName;
};

struct CloudKitQueryPage {
    std::vector<CloudKitQueryResult> results;
    std::optional<CloudKitQueryCursor> cursor; // present while more records follow
};

// Asks for the largest page that the database allows.
inline constexpr std::size_t kCloudKitMaximumResults = 0;

// The signed-in user's private cloud database: the account, the record zones, modify operations and queries.
// Implementations are thread-safe; every call may block on the network. Failures throw CloudKitError, which may
// carry a retry-after value.
class CloudKitDatabase {
public:
    virtual ~CloudKitDatabase() = default;

    virtual CloudKitAccountStatus accountStatus() = 0;
    // Creates the zone, or updates it when it exists.
    virtual void saveZone(const std::string& zoneName) = 0;
    // Deletes the zone with every record in it; a missing zone fails with zoneNotFound.
    virtual void deleteZone(const std::string& zoneName) = 0;
    // One operation, not atomic: every record to save is written with all its keys (a stored record is replaced
    // whole), every id to delete is removed. When some records fail and others succeed, a partial failure carries
    // each failed record's own error (unknownItem for a missing record to delete, serverRecordChanged with the
    // server's copy). A missing zone fails the whole operation.
    virtual void modifyRecords(const std::vector<CloudKitRecord>& recordsToSave,
                               const std::vector<CloudKitRecordID>& recordIDsToDelete) = 0;
    // The first page of all records of a type in a zone, each carrying only the desired keys. `resultsLimit` is
    // the page size, or kCloudKitMaximumResults.
    virtual CloudKitQueryPage queryRecords(const std::string& recordType, const std::string& zoneName,
                                           const std::vector<std::string>& desiredKeys, std::size_t resultsLimit) = 0;
    // The page after a cursor of an earlier page.
    virtual CloudKitQueryPage queryRecords(const CloudKitQueryCursor& cursor,
                                           const std::vector<std::string>& desiredKeys, std::size_t resultsLimit) = 0;
};

} // namespace halvorin
