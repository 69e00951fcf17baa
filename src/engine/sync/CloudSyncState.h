#pragma once

#include <string>
#include <utility>

namespace halvorin {

// What the sync engine publishes about itself. Equal when the case is equal and, for unavailable, the message too.
class CloudSyncState {
public:
    enum class Kind { unavailable, stopped, preparing, idle, syncing };

    static CloudSyncState unavailable(std::string message) {
        return CloudSyncState(Kind::unavailable, std::move(message));
    }
    static CloudSyncState stopped() { return CloudSyncState(Kind::stopped); }
    static CloudSyncState preparing() { return CloudSyncState(Kind::preparing); }
    static CloudSyncState idle() { return CloudSyncState(Kind::idle); }
    static CloudSyncState syncing() { return CloudSyncState(Kind::syncing); }

    Kind kind() const { return m_kind; }
    // The user-facing message of an unavailable state; empty for every other case.
    const std::string& message() const { return m_message; }

    friend bool operator==(const CloudSyncState&, const CloudSyncState&) = default;

private:
    explicit CloudSyncState(Kind kind, std::string message = {})
        : m_kind(kind)
        , m_message(std::move(message)) {}

    Kind m_kind;
    std::string m_message;
};

} // namespace halvorin
