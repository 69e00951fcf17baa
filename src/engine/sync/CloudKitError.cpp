/*
 * Builds the database's named errors from their code and a fixed description, and looks up a
 * partial failure's per-record errors. The server's copy and the item-error map are moved into
 * shared const storage, so every copy of one error sees the same data.
 */
#include "sync/CloudKitError.h"

namespace halvorin {

CloudKitError CloudKitError::partialFailure(std::map<CloudKitRecordID, CloudKitError> itemErrors) {
    CloudKitError error(kPartialFailure, "Failed to modify some records");
    error.m_itemErrors = std::make_shared<const std::map<CloudKitRecordID, CloudKitError>>(std::move(itemErrors));
    return error;
}

CloudKitError CloudKitError::serverRecordChanged(CloudKitRecord serverRecord) {
    CloudKitError error(kServerRecordChanged, "The record on the server has changed");
    error.m_serverRecord = std::make_shared<const CloudKitRecord>(std::move(serverRecord));
    return error;
}

CloudKitError CloudKitError::unknownItem() {
    return CloudKitError(kUnknownItem, "The record does not exist");
}

CloudKitError CloudKitError::zoneNotFound() {
    return CloudKitError(kZoneNotFound, "The record zone does not exist");
}

CloudKitError CloudKitError::userDeletedZone() {
    return CloudKitError(kUserDeletedZone, "The user deleted the record zone");
}

// Null both for an error that is no partial failure, since only partialFailure sets the map, and
// for a record absent from the map.
const CloudKitError* CloudKitError::itemError(const CloudKitRecordID& recordID) const {
    if (!m_itemErrors) {
        return nullptr;
    }
    const auto found = m_itemErrors->find(recordID);
    return found == m_itemErrors->end() ? nullptr : &found->second;
}

std::size_t CloudKitError::itemErrorCount() const {
    return m_itemErrors ? m_itemErrors->size() : 0;
}

} // namespace halvorin
