#pragma once

#include <stdexcept>
#include <string>

namespace halvorin {

// The iCloud account states that the cloud database reports.
enum class CloudKitAccountStatus { couldNotDetermine, available, restricted, noAccount, temporarilyUnavailable };

// The CloudKit back end's own failures, with their Korean texts. what() and errorDescription() agree.
class CloudSyncError : public std::runtime_error {
public:
    enum class Kind { accountUnavailable, notPrepared, missingEntitlement };

    // Never raised with CloudKitAccountStatus::available.
    static CloudSyncError accountUnavailable(CloudKitAccountStatus status);
    static CloudSyncError notPrepared();
    static CloudSyncError missingEntitlement();

    Kind kind() const { return m_kind; }
    CloudKitAccountStatus accountStatus() const { return m_status; }
    std::string errorDescription() const { return what(); }

private:
    CloudSyncError(Kind kind, CloudKitAccountStatus status, const std::string& description)
        : std::runtime_error(description)
        , m_kind(kind)
        , m_status(status) {}

    Kind m_kind;
    CloudKitAccountStatus m_status;
};

} // namespace halvorin
