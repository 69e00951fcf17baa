/*
 * Builds the three kinds of CloudSyncError, each with a fixed Korean user-facing text; the
 * account-unavailable kind takes its text from the account status it carries.
 */
#include "sync/CloudSyncError.h"

namespace halvorin {

namespace {
// Maps each non-available status to its own text. The available case, and any value outside the
// enum, fall through to the generic unknown-status text after the switch.
const char* accountStatusText(CloudKitAccountStatus status) {
    switch (status) {
    case CloudKitAccountStatus::couldNotDetermine:
        return "iCloud 계정 상태를 확인하지 못했습니다.";
    case CloudKitAccountStatus::restricted:
        return "이 Mac에서는 iCloud 사용이 제한되어 있습니다.";
    case CloudKitAccountStatus::noAccount:
        return "iCloud 계정에 로그인되어 있지 않습니다.";
    case CloudKitAccountStatus::temporarilyUnavailable:
        return "iCloud가 일시적으로 사용 불가능합니다.";
    case CloudKitAccountStatus::available:
        break;
    }
    return "알 수 없는 iCloud 계정 상태입니다.";
}
} // namespace

CloudSyncError CloudSyncError::accountUnavailable(CloudKitAccountStatus status) {
    return CloudSyncError(Kind::accountUnavailable, status, accountStatusText(status));
}

CloudSyncError CloudSyncError::notPrepared() {
    // Both notPrepared and missingEntitlement carry couldNotDetermine as their account status, so
    // accountStatus() on these kinds reads that value.
    return CloudSyncError(Kind::notPrepared, CloudKitAccountStatus::couldNotDetermine,
                          "CloudKit 저장소가 아직 준비되지 않았습니다.");
}

CloudSyncError CloudSyncError::missingEntitlement() {
    return CloudSyncError(Kind::missingEntitlement, CloudKitAccountStatus::couldNotDetermine,
                          "이 빌드에는 Halvorin iCloud entitlement가 없습니다. 서명된 개발 빌드에서 활성화됩니다.");
}

} // namespace halvorin
