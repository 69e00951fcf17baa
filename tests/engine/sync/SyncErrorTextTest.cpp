/*
 * Checks the user-facing error text of the sync back ends and the equality rules of the sync
 * state. Each row of a table pairs a description, built when the suite is registered, with the
 * exact text it must equal. The rows are named after their `name` field through CaseName. A final
 * plain test checks that unavailable states compare by message and never equal any of the other
 * four states.
 */
#include "sync/CloudSyncError.h"
#include "sync/CloudSyncState.h"
#include "sync/FirebaseSyncError.h"

#include "support/CaseName.h"

#include <gtest/gtest.h>

namespace halvorin {
namespace {

using testsupport::CaseName;

// `name` becomes the test's row name, so it must be unique within one instantiation and valid as a
// gtest name. `description` is computed when `::testing::Values` builds the rows, so a throw there
// fails registration rather than a single test.
struct TextCase {
    const char* name;
    std::string description;
    const char* expected;
};

class ErrorText : public ::testing::TestWithParam<TextCase> {};

// Compares the texts as strings, since `description` is a std::string and the expected text
// converts to one.
TEST_P(ErrorText, isTheUsersText) {
    EXPECT_EQ(GetParam().description, GetParam().expected);
}

// Two rows read `what()` instead of `errorDescription()`, so they check that the exception text
// carries the same message. invalidURL and invalidResponse are expected to give the same text.
INSTANTIATE_TEST_SUITE_P(
    Firebase, ErrorText,
    ::testing::Values(
        TextCase{"unsupportedRecordType", FirebaseSyncError::unsupportedRecordType("Gadget").errorDescription(),
                 "지원하지 않는 동기화 데이터입니다: Gadget"},
        TextCase{"httpStatusWithMessage", FirebaseSyncError::httpStatus(403, "denied").errorDescription(),
                 "동기화 요청 실패(403): denied"},
        TextCase{"httpStatusWithoutMessage", FirebaseSyncError::httpStatus(500, std::nullopt).errorDescription(),
                 "동기화 요청 실패(500)"},
        TextCase{"keychainNegativeStatus", FirebaseSyncError::keychain(-25308).errorDescription(),
                 "Mac Keychain에서 연결 정보를 처리하지 못했습니다(-25308)."},
        TextCase{"configurationMissing", FirebaseSyncError::configurationMissing().errorDescription(),
                 "Firebase 프로젝트 설정이 이 Mac 빌드에 없습니다."},
        TextCase{"backendConfigurationMissing", FirebaseSyncError::backendConfigurationMissing().errorDescription(),
                 "Halvorin 서버 주소가 이 Mac 빌드에 없습니다."},
        TextCase{"pairingRequired", FirebaseSyncError::pairingRequired().errorDescription(),
                 "모바일 앱에서 만든 연결 코드를 입력해 주세요."},
        TextCase{"invalidPairingCode", FirebaseSyncError::invalidPairingCode().errorDescription(),
                 "연결 코드는 12자리여야 합니다."},
        TextCase{"invalidURL", FirebaseSyncError::invalidURL().errorDescription(),
                 "동기화 서버 응답을 처리하지 못했습니다."},
        TextCase{"invalidResponse", FirebaseSyncError::invalidResponse().what(),
                 "동기화 서버 응답을 처리하지 못했습니다."}),
    CaseName{});

// The unlistedStatus row casts an integer to CloudKitAccountStatus instead of naming an
// enumerator, and expects a text of its own for it.
INSTANTIATE_TEST_SUITE_P(
    CloudKit, ErrorText,
    ::testing::Values(
        TextCase{"couldNotDetermine",
                 CloudSyncError::accountUnavailable(CloudKitAccountStatus::couldNotDetermine).errorDescription(),
                 "iCloud 계정 상태를 확인하지 못했습니다."},
        TextCase{"restricted", CloudSyncError::accountUnavailable(CloudKitAccountStatus::restricted).what(),
                 "이 Mac에서는 iCloud 사용이 제한되어 있습니다."},
        TextCase{"noAccount", CloudSyncError::accountUnavailable(CloudKitAccountStatus::noAccount).errorDescription(),
                 "iCloud 계정에 로그인되어 있지 않습니다."},
        TextCase{"temporarilyUnavailable",
                 CloudSyncError::accountUnavailable(CloudKitAccountStatus::temporarilyUnavailable).errorDescription(),
                 "iCloud가 일시적으로 사용 불가능합니다."},
        TextCase{"unlistedStatus",
                 CloudSyncError::accountUnavailable(static_cast<CloudKitAccountStatus>(42)).errorDescription(),
                 "알 수 없는 iCloud 계정 상태입니다."},
        TextCase{"notPrepared", CloudSyncError::notPrepared().errorDescription(),
                 "CloudKit 저장소가 아직 준비되지 않았습니다."},
        TextCase{"missingEntitlement", CloudSyncError::missingEntitlement().errorDescription(),
                 "이 빌드에는 Halvorin iCloud entitlement가 없습니다. 서명된 개발 빌드에서 활성화됩니다."}),
    CaseName{});

// Equal messages must give equal states and different messages unequal ones.
TEST(SyncStateEquality, unavailableStatesCompareTheirMessages) {
    EXPECT_EQ(CloudSyncState::unavailable("a"), CloudSyncState::unavailable("a"));
    EXPECT_NE(CloudSyncState::unavailable("a"), CloudSyncState::unavailable("b"));
    for (const auto& other :
         {CloudSyncState::stopped(), CloudSyncState::preparing(), CloudSyncState::idle(), CloudSyncState::syncing()}) {
        // An unavailable state with an empty message still has to differ from each state that has
        // no message.
        EXPECT_NE(CloudSyncState::unavailable(""), other);
    }
}

} // namespace
} // namespace halvorin
