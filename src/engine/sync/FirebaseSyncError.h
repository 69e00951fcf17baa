/*
 * Declares the Firebase error type: a runtime_error whose kind names the failure and whose
 * payloads hold what that kind reports. The constructor is private, so instances come only from
 * the static factories. what() holds the user-facing text given at construction, and
 * errorDescription returns a copy of it.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace halvorin {

// The Firebase side's own failures, with their Korean texts. what() and errorDescription() agree. Equal when the
// kind and the payloads are equal.
class FirebaseSyncError : public std::runtime_error {
public:
    enum class Kind {
        unsupportedRecordType,
        httpStatus,
        keychain,
        configurationMissing,
        backendConfigurationMissing,
        pairingRequired,
        invalidPairingCode,
        invalidURL,
        invalidResponse,
    };

    static FirebaseSyncError unsupportedRecordType(std::string recordType);
    static FirebaseSyncError httpStatus(int status, std::optional<std::string> message);
    // `status` is the credential store's own status code.
    static FirebaseSyncError keychain(std::int32_t status);
    static FirebaseSyncError configurationMissing();
    static FirebaseSyncError backendConfigurationMissing();
    static FirebaseSyncError pairingRequired();
    static FirebaseSyncError invalidPairingCode();
    static FirebaseSyncError invalidURL();
    static FirebaseSyncError invalidResponse();

    Kind kind() const { return m_kind; }
    const std::string& recordType() const { return m_recordType; }
    int status() const { return m_status; }
    const std::optional<std::string>& message() const { return m_message; }
    std::string errorDescription() const { return what(); }

    // The description is not compared, so errors with the same kind and payloads are equal
    // whatever their text.
    friend bool operator==(const FirebaseSyncError& a, const FirebaseSyncError& b) {
        return a.m_kind == b.m_kind && a.m_recordType == b.m_recordType && a.m_status == b.m_status &&
               a.m_message == b.m_message;
    }

private:
    FirebaseSyncError(Kind kind, const std::string& description)
        : std::runtime_error(description)
        , m_kind(kind) {}

    Kind m_kind;
    std::string m_recordType;
    // Stays 0 unless the error was made by httpStatus or keychain.
    int m_status = 0;
    // Set only by httpStatus; it holds the reply's error message when there was one.
    std::optional<std::string> m_message;
};

} // namespace halvorin
