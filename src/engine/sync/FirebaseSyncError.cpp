/*
 * Factories for FirebaseSyncError. Each builds the Korean description and fills only the payload
 * its kind carries; the rest stay at their defaults (empty record type, status 0, no message), and
 * equality compares those defaults too.
 */
#include "sync/FirebaseSyncError.h"

namespace halvorin {

FirebaseSyncError FirebaseSyncError::unsupportedRecordType(std::string recordType) {
    FirebaseSyncError error(Kind::unsupportedRecordType, "지원하지 않는 동기화 데이터입니다: " + recordType);
    error.m_recordType = std::move(recordType);
    return error;
}

FirebaseSyncError FirebaseSyncError::httpStatus(int status, std::optional<std::string> message) {
    // Example: status 403 with message "denied" gives a text ending "(403): denied"; without a
    // message the text ends at the closing parenthesis.
    std::string text = "동기화 요청 실패(" + std::to_string(status) + ")";
    if (message) {
        text += ": " + *message;
    }
    FirebaseSyncError error(Kind::httpStatus, text);
    error.m_status = status;
    error.m_message = std::move(message);
    return error;
}

FirebaseSyncError FirebaseSyncError::keychain(std::int32_t status) {
    FirebaseSyncError error(Kind::keychain,
                            "Mac Keychain에서 연결 정보를 처리하지 못했습니다(" + std::to_string(status) + ").");
    // Shares m_status with httpStatus, so status() reads both; kind() tells them apart.
    error.m_status = status;
    return error;
}

FirebaseSyncError FirebaseSyncError::configurationMissing() {
    return FirebaseSyncError(Kind::configurationMissing, "Firebase 프로젝트 설정이 이 Mac 빌드에 없습니다.");
}

FirebaseSyncError FirebaseSyncError::backendConfigurationMissing() {
    return FirebaseSyncError(Kind::backendConfigurationMissing, "Halvorin 서버 주소가 이 Mac 빌드에 없습니다.");
}

FirebaseSyncError FirebaseSyncError::pairingRequired() {
    return FirebaseSyncError(Kind::pairingRequired, "모바일 앱에서 만든 연결 코드를 입력해 주세요.");
}

FirebaseSyncError FirebaseSyncError::invalidPairingCode() {
    return FirebaseSyncError(Kind::invalidPairingCode, "연결 코드는 12자리여야 합니다.");
}

// Same text as invalidResponse; only kind() separates the two.
FirebaseSyncError FirebaseSyncError::invalidURL() {
    return FirebaseSyncError(Kind::invalidURL, "동기화 서버 응답을 처리하지 못했습니다.");
}

FirebaseSyncError FirebaseSyncError::invalidResponse() {
    return FirebaseSyncError(Kind::invalidResponse, "동기화 서버 응답을 처리하지 못했습니다.");
}

} // namespace halvorin
