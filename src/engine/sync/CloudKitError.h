#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace halvorin {

// An error of the cloud database itself (our stand-in for CloudKit's), passed through the CloudKit transport
// unchanged. The sync engine reads its code and retry-after value.
class CloudKitError : public std::runtime_error {
public:
    // The database's error codes that callers act on; any other code is carried as its number.
    static constexpr int kServiceUnavailable = 6;
    static constexpr int kRequestRateLimited = 7;
    static constexpr int kServerRecordChanged = 14;
    static constexpr int kZoneNotFound = 26;
    static constexpr int kUserDeletedZone = 28;

    CloudKitError(int code, std::string description, std::optional<double> retryAfterSeconds = std::nullopt)
        : std::runtime_error(std::move(description))
        , m_code(code)
        , m_retryAfterSeconds(retryAfterSeconds) {}

    int code() const { return m_code; }
    // The wait the database asked for before trying again, in seconds.
    std::optional<double> retryAfterSeconds() const { return m_retryAfterSeconds; }
    // The record zone is gone: the transport has to prepare it again.
    bool isZoneLost() const { return m_code == kZoneNotFound || m_code == kUserDeletedZone; }

private:
    int m_code;
    std::optional<double> m_retryAfterSeconds;
};

} // namespace halvorin
