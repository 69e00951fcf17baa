#pragma once

#include "sync/CloudKitRecord.h"

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace halvorin {

// An error of the cloud database itself (our stand-in for CloudKit's), passed through the CloudKit transport
// unchanged. The sync engine reads its code and retry-after value.
class CloudKitError : public std::runtime_error {
public:
    // The database's error codes that callers act on; any other code is carried as its number.
    static constexpr int kPartialFailure = 2;
    static constexpr int kServiceUnavailable = 6;
    static constexpr int kRequestRateLimited = 7;
    static constexpr int kUnknownItem = 11;
    static constexpr int kServerRecordChanged = 14;
    static constexpr int kZoneNotFound = 26;
    static constexpr int kUserDeletedZone = 28;

    CloudKitError(int code, std::string description, std::optional<double> retryAfterSeconds = std::nullopt)
        : std::runtime_error(std::move(description))
        , m_code(code)
        , m_retryAfterSeconds(retryAfterSeconds) {}

    // Some records of a modify operation failed, each with its own error; the others were written.
    static CloudKitError partialFailure(std::map<CloudKitRecordID, CloudKitError> itemErrors);
    // A save met a newer copy on the server; the error carries that copy.
    static CloudKitError serverRecordChanged(CloudKitRecord serverRecord);
    static CloudKitError unknownItem();
    static CloudKitError zoneNotFound();
    static CloudKitError userDeletedZone();

    int code() const { return m_code; }
    // The wait the database asked for before trying again, in seconds.
    std::optional<double> retryAfterSeconds() const { return m_retryAfterSeconds; }
    // The record zone is gone: the transport has to prepare it again.
    bool isZoneLost() const { return m_code == kZoneNotFound || m_code == kUserDeletedZone; }
    // The server's copy of a changed record; null for every other error.
    const CloudKitRecord* serverRecord() const { return m_serverRecord.get(); }
    // The error of one record inside a partial failure; null when the record did not fail or this is no partial
    // failure.
    const CloudKitError* itemError(const CloudKitRecordID& recordID) const;
    std::size_t itemErrorCount() const;

private:
    int m_code;
    std::optional<double> m_retryAfterSeconds;
    // Shared so that copying the exception cannot throw.
    std::shared_ptr<const CloudKitRecord> m_serverRecord;
    std::shared_ptr<const std::map<CloudKitRecordID, CloudKitError>> m_itemErrors;
};

} // namespace halvorin
