#pragma once

#include "core/Model.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace halvorin {

// The outcome of one connection test: a headline, one line of detail and a hint for the next step.
struct ConnectionDiagnostic {
    bool isSuccess = false;
    std::string title;
    std::string detail;
    std::optional<std::string> suggestion;

    friend bool operator==(const ConnectionDiagnostic&, const ConnectionDiagnostic&) = default;
};

// The connection test of one server: none has run, one is running, or the last one's outcome.
class ConnectionTestState {
public:
    enum class Kind { idle, testing, result };

    static ConnectionTestState idle() { return ConnectionTestState(Kind::idle, std::nullopt); }
    static ConnectionTestState testing() { return ConnectionTestState(Kind::testing, std::nullopt); }
    static ConnectionTestState result(ConnectionDiagnostic diagnostic) {
        return ConnectionTestState(Kind::result, std::move(diagnostic));
    }

    Kind kind() const { return m_kind; }
    // Present for a result only.
    const std::optional<ConnectionDiagnostic>& diagnostic() const { return m_diagnostic; }

    friend bool operator==(const ConnectionTestState&, const ConnectionTestState&) = default;

private:
    ConnectionTestState(Kind kind, std::optional<ConnectionDiagnostic> diagnostic)
        : m_kind(kind)
        , m_diagnostic(std::move(diagnostic)) {}

    Kind m_kind;
    std::optional<ConnectionDiagnostic> m_diagnostic;
};

// The Korean wording of a failed collection, from its error text: the first known fragment found in the text, letter
// case ignored, decides. A headline for an unknown failure is the text's first non-empty line as it came.
std::string friendlyError(std::string_view message);
// The hint for a failed collection; for an unknown failure, the ssh command to try by hand.
std::string diagnosticSuggestion(std::string_view message, const ServerConfiguration& server);

ConnectionDiagnostic successDiagnostic(const HostSnapshot& snapshot);
ConnectionDiagnostic failureDiagnostic(std::string_view message, const ServerConfiguration& server);

} // namespace halvorin
