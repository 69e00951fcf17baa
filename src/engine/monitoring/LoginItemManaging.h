#pragma once

#include <stdexcept>
#include <string>

namespace halvorin {

// The application's registration to start at login.
enum class LoginItemStatus { notRegistered = 0, enabled = 1, requiresApproval = 2, notFound = 3 };

// Registers the application to start at login and reads that registration. Errors of the system are thrown as they
// come; a registration that still waits for the user's approval throws LoginItemManagerError.
class LoginItemManaging {
public:
    virtual ~LoginItemManaging() = default;
    virtual LoginItemStatus status() = 0;
    virtual void setEnabled(bool enabled) = 0;
};

// The one failure of the login item's own: it was registered but the user still has to allow it.
class LoginItemManagerError : public std::runtime_error {
public:
    enum class Kind { requiresApproval };

    static LoginItemManagerError requiresApproval() {
        return LoginItemManagerError("Halvorin가 로그인 항목에 등록되었지만 승인이 필요합니다. 시스템 설정 > 일반 > "
                                     "로그인 항목에서 허용하세요.");
    }

    Kind kind() const { return Kind::requiresApproval; }
    std::string errorDescription() const { return what(); }

private:
    explicit LoginItemManagerError(const std::string& description)
        : std::runtime_error(description) {}
};

} // namespace halvorin
