/*
 * Builds each kind of collector error from its Korean description and stores the value that kind
 * reports: seconds, exit code and output, or byte limit.
 */
#include "core/SSHCollectorError.h"

#include "core/Numbers.h"
#include "core/Text.h"

namespace halvorin {

namespace {
constexpr std::uint64_t kMebibyte = 1024 * 1024;

std::string sizeText(std::uint64_t bytes) {
    // 67108864 gives "64MiB"; 1000 gives "1000바이트", and so does 0.
    if (bytes != 0 && bytes % kMebibyte == 0) {
        return std::to_string(bytes / kMebibyte) + "MiB";
    }
    return std::to_string(bytes) + "바이트";
}
} // namespace

SSHCollectorError::SSHCollectorError(Kind kind, const std::string& description)
    : std::runtime_error(description)
    , m_kind(kind) {}

SSHCollectorError SSHCollectorError::timedOut(double seconds) {
    // The text shows the limit through saturatingInt64, while m_seconds keeps the exact value.
    SSHCollectorError error(Kind::timedOut, "SSH 명령이 " + std::to_string(saturatingInt64(seconds)) +
                                                "초 안에 끝나지 않아 중단했습니다.");
    error.m_seconds = seconds;
    return error;
}

SSHCollectorError SSHCollectorError::commandFailed(std::int32_t code, std::string_view output) {
    // Only the start of the output is looked at, so a huge answer costs no more than a short one.
    std::string message = descriptionExcerpt(output, true);
    // When nothing printable is left of the output, the exit code becomes the description.
    if (message.empty()) {
        message = "SSH 명령이 종료 코드 " + std::to_string(code) + "로 실패했습니다.";
    }
    SSHCollectorError error(Kind::commandFailed, message);
    error.m_code = code;
    // The kept output is at most kOutputBytes long, however long the command's output was.
    error.m_output = repairedPrefix(output, kOutputBytes);
    return error;
}

SSHCollectorError SSHCollectorError::emptyHost() {
    return {Kind::emptyHost, "SSH 호스트가 비어 있습니다."};
}

SSHCollectorError SSHCollectorError::unsupportedPlatform() {
    return {Kind::unsupportedPlatform, "직접 SSH 수집은 macOS 허브에서만 지원됩니다."};
}

SSHCollectorError SSHCollectorError::outputTooLarge(std::uint64_t limitBytes) {
    SSHCollectorError error(Kind::outputTooLarge, "SSH 응답이 " + sizeText(limitBytes) + "를 넘어 중단했습니다.");
    error.m_limitBytes = limitBytes;
    return error;
}

} // namespace halvorin
