#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace halvorin {

// The SSH collector's own failures. what() and errorDescription() give the same user-facing Korean text.
class SSHCollectorError : public std::runtime_error {
public:
    enum class Kind { timedOut, commandFailed, emptyHost, unsupportedPlatform, outputTooLarge };

    // Bytes of a failed command's output that the error keeps, however much the command printed.
    static constexpr std::size_t kOutputBytes = 64 * 1024;

    // The run outlived its time limit and was stopped.
    static SSHCollectorError timedOut(double seconds);
    // The child exited with a non-zero status (or was ended by the signal numbered `code`); `output` is its combined
    // output as written. The description is the output's first 4 KiB, trimmed, with line ends made LF and other
    // control characters replaced; or the exit-code text when nothing printable is left. The error keeps the output's
    // first kOutputBytes bytes, repaired to valid UTF-8 and cut at a character boundary.
    static SSHCollectorError commandFailed(std::int32_t code, std::string_view output);
    static SSHCollectorError emptyHost();
    // Never raised by this system; kept so that every kind of the design has a text.
    static SSHCollectorError unsupportedPlatform();
    // The answer passed `limitBytes` and the run was stopped.
    static SSHCollectorError outputTooLarge(std::uint64_t limitBytes);

    Kind kind() const { return m_kind; }
    double seconds() const { return m_seconds; }
    std::int32_t code() const { return m_code; }
    const std::string& output() const { return m_output; }
    std::uint64_t limitBytes() const { return m_limitBytes; }
    std::string errorDescription() const { return what(); }

private:
    SSHCollectorError(Kind kind, const std::string& description);

    Kind m_kind;
    double m_seconds = 0;
    std::int32_t m_code = 0;
    std::string m_output;
    std::uint64_t m_limitBytes = 0;
};

} // namespace halvorin
