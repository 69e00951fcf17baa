/*
 * Keeps zones as ordered maps from record name to record, under one mutex that every public method
 * takes. Each interface method logs its arguments where they are recorded, then goes through
 * beginCall, which counts the call and may throw a queued injected error before anything changes.
 * Zones are then looked up through existingZone, which tells a user-deleted zone from a missing
 * one. The fault setters and inspectors take the same lock but skip beginCall, so they are never
 * counted or failed.
 */
#include "sync/CloudKitInMemoryDatabase.h"

#include <algorithm>

namespace halvorin {

CloudKitAccountStatus CloudKitInMemoryDatabase::accountStatus() {
    std::lock_guard lock(m_mutex);
    beginCall(Operation::accountStatus);
    return m_accountStatus;
}

void CloudKitInMemoryDatabase::saveZone(const std::string& zoneName) {
    std::lock_guard lock(m_mutex);
    beginCall(Operation::saveZone);
    // try_emplace keeps an existing zone's records, so saving a zone twice changes nothing;
    // erasing the user-deleted mark makes the zone ordinary again.
    m_zones.try_emplace(zoneName);
    m_zonesDeletedByUser.erase(zoneName);
}

void CloudKitInMemoryDatabase::deleteZone(const std::string& zoneName) {
    std::lock_guard lock(m_mutex);
    beginCall(Operation::deleteZone);
    // Looks only at m_zones, so a zone the user deleted fails here with zoneNotFound, not
    // userDeletedZone, and keeps its mark.
    if (m_zones.erase(zoneName) == 0) {
        throw CloudKitError::zoneNotFound();
    }
}

void CloudKitInMemoryDatabase::modifyRecords(const std::vector<CloudKitRecord>& recordsToSave,
                                             const std::vector<CloudKitRecordID>& recordIDsToDelete) {
    std::lock_guard lock(m_mutex);
    // Logged before beginCall, so a call failed by an injected error still appears in modifyCalls.
    m_modifyCalls.push_back({recordsToSave, recordIDsToDelete});
    beginCall(Operation::modifyRecords);
    // A missing zone fails the operation before any record is written.
    for (const CloudKitRecord& record : recordsToSave) {
        existingZone(record.recordID.zoneName);
    }
    for (const CloudKitRecordID& recordID : recordIDsToDelete) {
        existingZone(recordID.zoneName);
    }
    // Saves run before deletions, and emplace keeps the first error for an id: an id listed twice
    // for deletion is removed by the first erase and gets unknownItem from the second.
    std::map<CloudKitRecordID, CloudKitError> itemErrors;
    for (const CloudKitRecord& record : recordsToSave) {
        saveRecord(record, itemErrors);
    }
    for (const CloudKitRecordID& recordID : recordIDsToDelete) {
        if (existingZone(recordID.zoneName).erase(recordID.recordName) == 0) {
            itemErrors.emplace(recordID, CloudKitError::unknownItem());
        }
    }
    // Writes that succeeded stay in place when this throws; nothing is rolled back.
    if (!itemErrors.empty()) {
        throw CloudKitError::partialFailure(std::move(itemErrors));
    }
}

void CloudKitInMemoryDatabase::saveRecord(const CloudKitRecord& record,
                                          std::map<CloudKitRecordID, CloudKitError>& itemErrors) {
    Zone& zone = existingZone(record.recordID.zoneName);
    const auto stored = zone.find(record.recordID.recordName);
    const auto conflict = m_pendingConflicts.find(record.recordID);
    // A conflict fires only while the record is stored and its counter is above zero; each one
    // uses up a unit and leaves the stored copy untouched. With a count of 2, the first two saves
    // fail carrying the stored copy and the third replaces it. The counter entry stays at zero
    // afterwards.
    if (stored != zone.end() && conflict != m_pendingConflicts.end() && conflict->second > 0) {
        --conflict->second;
        itemErrors.emplace(record.recordID, CloudKitError::serverRecordChanged(stored->second));
        return;
    }
    zone.insert_or_assign(record.recordID.recordName, record);
}

CloudKitQueryPage CloudKitInMemoryDatabase::queryRecords(const std::string& recordType, const std::string& zoneName,
                                                         const std::vector<std::string>& desiredKeys,
                                                         std::size_t resultsLimit) {
    std::lock_guard lock(m_mutex);
    m_queryCalls.push_back({recordType, zoneName, desiredKeys, resultsLimit, false});
    beginCall(Operation::queryRecords);
    return page(recordType, zoneName, {}, desiredKeys, resultsLimit);
}

CloudKitQueryPage CloudKitInMemoryDatabase::queryRecords(const CloudKitQueryCursor& cursor,
                                                         const std::vector<std::string>& desiredKeys,
                                                         std::size_t resultsLimit) {
    std::lock_guard lock(m_mutex);
    // A cursor query logs an empty record type with fromCursor set, though paging still uses the
    // cursor's own type.
    m_queryCalls.push_back({{}, cursor.zoneName, desiredKeys, resultsLimit, true});
    beginCall(Operation::queryRecords);
    return page(cursor.recordType, cursor.zoneName, cursor.afterRecordName, desiredKeys, resultsLimit);
}

CloudKitQueryPage CloudKitInMemoryDatabase::page(const std::string& recordType, const std::string& zoneName,
                                                 const std::string& afterRecordName,
                                                 const std::vector<std::string>& desiredKeys,
                                                 std::size_t resultsLimit) {
    const Zone& zone = existingZone(zoneName);
    // kCloudKitMaximumResults means the configured maximum, and any other limit is capped by it.
    // With the default maximum of 400, a limit of 500 gives pages of 400 and a limit of 10 gives
    // pages of 10.
    const std::size_t pageSize =
        resultsLimit == kCloudKitMaximumResults ? m_maximumPageSize : std::min(resultsLimit, m_maximumPageSize);
    CloudKitQueryPage out;
    // upper_bound resumes strictly after the last name already returned, in record-name order; an
    // empty name starts at the zone's beginning.
    auto it = afterRecordName.empty() ? zone.begin() : zone.upper_bound(afterRecordName);
    for (; it != zone.end(); ++it) {
        const CloudKitRecord& stored = it->second;
        if (stored.recordType != recordType) {
            continue;
        }
        // A cursor is set only when one more matching record lies past a full page. With a page
        // size of 2 and matching records a, b, c, the first page holds a and b plus a cursor after
        // b; with only a and b there is no cursor.
        if (out.results.size() == pageSize) {
            out.cursor = CloudKitQueryCursor{recordType, zoneName, out.results.back().recordID.recordName};
            break;
        }
        CloudKitQueryResult result{stored.recordID, std::nullopt, std::nullopt};
        // An injected query error takes the record's place but still fills a slot of the page.
        if (const auto error = m_queryItemErrors.find(stored.recordID); error != m_queryItemErrors.end()) {
            result.error = error->second;
        } else {
            CloudKitRecord trimmed{stored.recordType, stored.recordID, {}};
            // Only desired keys the stored record has are copied; absent keys are left out, and an
            // empty key list gives records with no fields.
            for (const std::string& key : desiredKeys) {
                if (const CloudKitValue* value = stored.value(key)) {
                    trimmed.fields.emplace(key, *value);
                }
            }
            result.record = std::move(trimmed);
        }
        out.results.push_back(std::move(result));
    }
    return out;
}

void CloudKitInMemoryDatabase::beginCall(Operation operation) {
    ++m_callCounts[operation];
    auto& queue = m_injectedErrors[operation];
    if (queue.empty()) {
        return;
    }
    // Only the front entry counts down, so later queued errors wait behind it. With afterCalls 1,
    // the next call passes and brings the count to zero, and the one after throws. The call is
    // counted even when it throws.
    if (queue.front().callsBefore > 0) {
        --queue.front().callsBefore;
        return;
    }
    CloudKitError error = queue.front().error;
    queue.pop_front();
    throw error;
}

CloudKitInMemoryDatabase::Zone& CloudKitInMemoryDatabase::existingZone(const std::string& zoneName) {
    const auto zone = m_zones.find(zoneName);
    if (zone != m_zones.end()) {
        return zone->second;
    }
    // The user-deleted mark matters only once the zone is gone from m_zones.
    if (m_zonesDeletedByUser.contains(zoneName)) {
        throw CloudKitError::userDeletedZone();
    }
    throw CloudKitError::zoneNotFound();
}

void CloudKitInMemoryDatabase::setAccountStatus(CloudKitAccountStatus status) {
    std::lock_guard lock(m_mutex);
    m_accountStatus = status;
}

void CloudKitInMemoryDatabase::setMaximumPageSize(std::size_t size) {
    std::lock_guard lock(m_mutex);
    // Clamped to at least one, so a full page always holds a record for the cursor to point after.
    m_maximumPageSize = std::max<std::size_t>(size, 1);
}

void CloudKitInMemoryDatabase::failNext(Operation operation, CloudKitError error, int afterCalls) {
    std::lock_guard lock(m_mutex);
    m_injectedErrors[operation].push_back({afterCalls, std::move(error)});
}

void CloudKitInMemoryDatabase::conflictOnNextSaves(const CloudKitRecordID& recordID, int count) {
    std::lock_guard lock(m_mutex);
    // Replaces any remaining count for the record rather than adding to it.
    m_pendingConflicts[recordID] = count;
}

void CloudKitInMemoryDatabase::failRecordInQueries(const CloudKitRecordID& recordID, CloudKitError error) {
    std::lock_guard lock(m_mutex);
    m_queryItemErrors.insert_or_assign(recordID, std::move(error));
}

void CloudKitInMemoryDatabase::deleteZoneAsUser(const std::string& zoneName) {
    std::lock_guard lock(m_mutex);
    m_zones.erase(zoneName);
    m_zonesDeletedByUser.insert(zoneName);
}

void CloudKitInMemoryDatabase::putRecord(CloudKitRecord record) {
    std::lock_guard lock(m_mutex);
    m_zonesDeletedByUser.erase(record.recordID.zoneName);
    // The name is copied first because the record is moved in the same expression.
    const std::string name = record.recordID.recordName;
    // Unlike a save, this write never meets a pending conflict.
    m_zones[record.recordID.zoneName].insert_or_assign(name, std::move(record));
}

bool CloudKitInMemoryDatabase::hasZone(const std::string& zoneName) const {
    std::lock_guard lock(m_mutex);
    return m_zones.contains(zoneName);
}

std::optional<CloudKitRecord> CloudKitInMemoryDatabase::record(const CloudKitRecordID& recordID) const {
    std::lock_guard lock(m_mutex);
    const auto zone = m_zones.find(recordID.zoneName);
    if (zone == m_zones.end()) {
        return std::nullopt;
    }
    const auto found = zone->second.find(recordID.recordName);
    if (found == zone->second.end()) {
        return std::nullopt;
    }
    return found->second;
}

std::vector<CloudKitRecord> CloudKitInMemoryDatabase::records() const {
    std::lock_guard lock(m_mutex);
    std::vector<CloudKitRecord> out;
    for (const auto& [zoneName, zone] : m_zones) {
        for (const auto& [name, record] : zone) {
            out.push_back(record);
        }
    }
    return out;
}

int CloudKitInMemoryDatabase::callCount(Operation operation) const {
    std::lock_guard lock(m_mutex);
    const auto found = m_callCounts.find(operation);
    return found == m_callCounts.end() ? 0 : found->second;
}

int CloudKitInMemoryDatabase::totalCallCount() const {
    std::lock_guard lock(m_mutex);
    // Sums every operation's count, including calls that threw an injected error.
    int total = 0;
    for (const auto& [operation, count] : m_callCounts) {
        total += count;
    }
    return total;
}

std::vector<CloudKitInMemoryDatabase::ModifyCall> CloudKitInMemoryDatabase::modifyCalls() const {
    std::lock_guard lock(m_mutex);
    return m_modifyCalls;
}

std::vector<CloudKitInMemoryDatabase::QueryCall> CloudKitInMemoryDatabase::queryCalls() const {
    std::lock_guard lock(m_mutex);
    return m_queryCalls;
}

} // namespace halvorin
