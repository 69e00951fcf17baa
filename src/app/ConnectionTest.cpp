/*
 * Turns a failed collection's error text into Korean wording and builds the diagnostics shown for
 * a connection test. Each table is searched in order with letter case ignored, and the first
 * fragment found wins. A failure that matches nothing falls back to its first non-empty line and a
 * hand-run ssh command.
 */
#include "ConnectionTest.h"

#include <QString>

#include <array>
#include <utility>

namespace halvorin {
namespace {

using Wording = std::pair<const char*, const char*>; // fragment of the lower-cased message, text

constexpr std::array<Wording, 5> kHeadlines = {{
    {"could not resolve hostname", "호스트를 찾을 수 없습니다. SSH 별칭을 확인하세요."},
    {"permission denied", "SSH 인증에 실패했습니다. 키 또는 SSH config를 확인하세요."},
    {"connection refused", "SSH 연결이 거부되었습니다."},
    {"timed out", "연결 시간이 초과되었습니다."},
    {"nvidia-smi: command not found", "서버에서 nvidia-smi를 찾지 못했습니다."},
}};

// The last fragment is plain "nvidia-smi", wider than the headline's, so any message naming
// nvidia-smi gets the driver hint even when the headline falls back to the raw line.
constexpr std::array<Wording, 5> kSuggestions = {{
    {"could not resolve hostname", "~/.ssh/config의 Host 별칭과 HostName을 확인하세요."},
    {"permission denied", "터미널에서 같은 별칭으로 접속해 SSH 키와 Keychain 등록을 확인하세요."},
    {"connection refused", "서버의 SSH 서비스와 포트 번호를 확인하세요."},
    {"timed out", "VPN·네트워크 경로와 서버 전원을 확인하세요."},
    {"nvidia-smi", "원격 사용자의 PATH와 NVIDIA 드라이버 설치 상태를 확인하세요."},
}};

template <std::size_t N> const char* firstMatch(const std::array<Wording, N>& table, std::string_view message) {
    // The message is lower-cased once so that the lower-case fragments match whatever its letter
    // case.
    const QString lowered = QString::fromUtf8(message.data(), qsizetype(message.size())).toLower();
    for (const auto& [fragment, text] : table) {
        if (lowered.contains(QLatin1String(fragment))) {
            return text;
        }
    }
    return nullptr;
}

} // namespace

std::string friendlyError(std::string_view message) {
    if (const char* headline = firstMatch(kHeadlines, message)) {
        return headline;
    }
    // Takes the first non-empty line: for "\nssh: oops\n" the empty first line is skipped (end ==
    // start == 0) and "ssh: oops" is returned. An empty message, or one made only of newlines,
    // reaches the fallback.
    std::size_t start = 0;
    while (start <= message.size()) {
        const std::size_t end = std::min(message.find('\n', start), message.size());
        if (end > start) {
            return std::string(message.substr(start, end - start));
        }
        start = end + 1;
    }
    return "알 수 없는 연결 오류";
}

std::string diagnosticSuggestion(std::string_view message, const ServerConfiguration& server) {
    if (const char* hint = firstMatch(kSuggestions, message)) {
        return hint;
    }
    // Port 22 is left out of the command; port 2222 on host gpu1 gives "ssh -p 2222 gpu1
    // nvidia-smi".
    const std::string port = server.port == 22 ? "" : " -p " + std::to_string(server.port);
    return "터미널에서 `ssh" + port + " " + server.sshHost + " nvidia-smi`를 실행해 원본 오류를 확인하세요.";
}

ConnectionDiagnostic successDiagnostic(const HostSnapshot& snapshot) {
    return ConnectionDiagnostic{true, "연결 준비 완료",
                                snapshot.hostname() + " · GPU " + std::to_string(snapshot.gpus().size()) + "개 · " +
                                    std::to_string(snapshot.latencyMilliseconds()) + " ms",
                                "SSH 인증과 nvidia-smi 조회가 모두 정상입니다."};
}

ConnectionDiagnostic failureDiagnostic(std::string_view message, const ServerConfiguration& server) {
    return ConnectionDiagnostic{false, friendlyError(message), server.sshHost, diagnosticSuggestion(message, server)};
}

} // namespace halvorin
