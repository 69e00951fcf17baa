#pragma once

#include "alerts/AlertNotifying.h"
#include "alerts/NotificationCenter.h"
#include "alerts/NotificationEventSink.h"
#include "alerts/RuleStateSteps.h"
#include "core/AlertModels.h"
#include "platform/Clock.h"
#include "storage/StorageInterfaces.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace halvorin {

// Raises the infrastructure alerts of every server: temperature, VRAM, idle, connection lost and restored.
//
// For each kind and server it runs in rule mode when a stored rule of the kind covers the server (enabled or not,
// deleted or not), each rule under "infrastructure-rule:<rule id>:<lower-case server id>", and otherwise in
// fallback mode from the server's own settings under a fixed key ("server-temperature:<UPPER-CASE id>", ...).
// With a rule store (a persistence that also stores rules) every key has an armed/fired state committed with its
// event; without one, fallback alerts are only gated by a cool-down.
//
// With a rule store the notifier keeps each key's state in memory once read (a key without a stored state as the
// fresh one) and writes it only when what a later evaluation or a restart reads changes: a firing, committed with its
// event, and the re-arming of a fired state. The value measured while a state stays armed changes in memory only and
// is stored with the key's next write. The start of an idle period is likewise stored once, when the period starts,
// and its row removed once, when it ends. A failed write, and a firing whose commit inserted no event, drop what is
// kept of the key, so that the next evaluation reads the store again; forgetStates() drops everything kept. So polls
// that change no alert state cost no database work.
//
// Thread-safe. One mutex guards everything kept in memory and is never held across a storage call, a notification
// or the clock. Two evaluations of one key at once may both read or write it: what one would keep after the other
// changed the key meanwhile is dropped instead, and a firing by both inserts its event once.
class AlertNotifier final : public AlertNotifying {
public:
    static constexpr double kFallbackLevelCooldownSeconds = 600;
    static constexpr double kFallbackIdleCooldownSeconds = 21600;
    static constexpr double kConnectionLostCooldownSeconds = 900;
    static constexpr double kConnectionRestoredCooldownSeconds = 0;
    static constexpr double kMinimumRuleIdleSeconds = 60;

    // `sink` must not be null. `center` answers the permission request; none means it is not asked. The clock
    // gives the current time of the connection alerts and of the cool-down gate; it must outlive the notifier.
    AlertNotifier(std::shared_ptr<SnapshotRepository> persistence, std::shared_ptr<NotificationEventSink> sink,
                  const Clock& clock = SystemClock::shared(), std::shared_ptr<NotificationCenter> center = nullptr);

    void requestAuthorization() override;
    void evaluate(const ServerConfiguration& server, const HostSnapshot& snapshot) override;
    void notifyConnectionLost(const ServerConfiguration& server) override;
    void notifyConnectionRestored(const ServerConfiguration& server) override;
    void forgetStates() override;

private:
    // One idle check (see evaluateIdle).
    struct IdleCheck {
        std::string key;                        // state and cool-down key
        std::string persistenceKey;             // where the idle start is kept
        std::optional<std::string> eventIDRoot; // with a rule store; the key when absent
        bool isEnabled = false;
        double duration = 0; // seconds of idleness needed; a non-finite duration never fires
        double cooldown = 0;
    };
    // One temperature or VRAM condition (see evaluateLevel).
    struct LevelCheck {
        std::string key;
        std::string eventIDRoot;
        std::optional<double> value;
        bool fires = false;
        bool rearms = false;
        double cooldown = 0;
        std::string title;
        std::string body;
    };
    // The differences between the lost and the restored report.
    struct ConnectionTwin;
    // What an entry kept in memory holds, and the revision under which it was kept.
    template <typename Value> struct Kept {
        Value value;
        std::uint64_t revision = 0;
    };
    template <typename Value> using KeptMap = std::unordered_map<std::string, Kept<Value>>;
    // What a decision about a key started from: the kept entries' generation and the key's revision (0: none kept).
    // The decision's outcome is kept only when the key is still where it was.
    struct Basis {
        std::uint64_t generation = 0;
        std::uint64_t revision = 0;
    };
    // A key's rule state as an evaluation starts from it.
    struct RuleState {
        PersistedRuleEvaluationState state;
        bool isKnown = false; // kept or read; an unreadable state counts as the fresh one and is not kept
        Basis basis;
    };
    // What is stored under an idle-start key.
    struct IdleRow {
        std::optional<Date> idleSince; // none: no row
        friend bool operator==(const IdleRow&, const IdleRow&) = default;
    };

    // Stored rules of `kind` that cover the server and no single run, newest first; none without a rule store or
    // when the rules cannot be read.
    std::vector<ExperimentAlertRule> configuredRules(ExperimentAlertRuleKind kind, const ServerConfiguration& server);
    // The key's state as kept, else as stored, else the fresh one (armed, version 0, no last send, no value).
    RuleState ruleState(const std::string& key);
    // Keeps `state` as the key's state when it was kept or read; drops the key when it was unreadable.
    void remember(const RuleState& from, const PersistedRuleEvaluationState& state);
    // Stores `state` and keeps it; a failed write drops the key.
    void write(const RuleState& from, const PersistedRuleEvaluationState& state);
    // Commits the firing from the armed state, keeps the fired state and posts the event; a commit that inserted no
    // event drops the key and posts nothing.
    void fire(const RuleState& from, const RuleFiring& firing);
    // Arms a disarmed rule state again; a key without a stored state stays without one.
    void rearm(const std::string& key);
    // Under the mutex: the key's kept value, and in `basis` where the key stands.
    template <typename Value>
    std::optional<Value> findLocked(const KeptMap<Value>& kept, const std::string& key, Basis& basis) const;
    // Keeps `value` under the key (none: drops the key) when the key is still where `basis` saw it; otherwise, or
    // after forgetStates(), keeps nothing and drops the key.
    template <typename Value>
    void keep(KeptMap<Value>& kept, const std::string& key, const Basis& basis, std::optional<Value> value);
    // Without a rule store: whether `cooldown` seconds have passed since the key's last send; when they have, now
    // becomes the last send.
    bool canSend(const std::string& key, double cooldown);
    // Tracks the idle period under the persistence key and fires once it has lasted `duration`.
    void evaluateIdle(const IdleCheck& check, bool isIdle, const ServerConfiguration& server,
                      const HostSnapshot& snapshot);
    // The start of the idle period under way, `capturedAt` for a new one; stores it when the store may not hold it.
    Date idleStart(const std::string& persistenceKey, Date capturedAt);
    // Ends the idle period; removes its row when one may be stored.
    void endIdlePeriod(const std::string& persistenceKey);

    void evaluateTemperature(const ServerConfiguration& server, const HostSnapshot& snapshot);
    void evaluateMemory(const ServerConfiguration& server, const HostSnapshot& snapshot);
    void evaluateIdleStep(const ServerConfiguration& server, const HostSnapshot& snapshot);
    void evaluateLevel(const LevelCheck& check, const ServerConfiguration& server, const HostSnapshot& snapshot);
    void evaluateLevelFallback(const LevelCheck& check, const ServerConfiguration& server,
                               const HostSnapshot& snapshot);

    void notifyConnection(const ConnectionTwin& twin, const ServerConfiguration& server);
    void fireConnectionKey(const std::string& key, const std::string& eventIDRoot, double cooldown,
                           const std::string& title, const std::string& body, const ServerConfiguration& server);

    // Without a rule store: logs the event (a failure is ignored) and posts it.
    void recordAndPost(const CloudAlertEvent& event);
    Date now() const;

    const std::shared_ptr<SnapshotRepository> m_persistence;
    AlertRulePersistence* const m_rulePersistence; // the same object, when it stores rules
    const std::shared_ptr<NotificationEventSink> m_sink;
    const Clock& m_clock;
    const std::shared_ptr<NotificationCenter> m_center;

    std::mutex m_mutex;
    std::unordered_map<std::string, Date> m_lastSent;   // the last send per cool-down key, this run of the program
    std::unordered_map<std::string, Date> m_idleSince;  // the idle start per idle-start key, this run of the program
    KeptMap<PersistedRuleEvaluationState> m_ruleStates; // the rule state per key, as stored or about to be
    KeptMap<IdleRow> m_idleRows;                        // the stored row per idle-start key; unknown when missing
    std::uint64_t m_nextRevision = 1;
    std::uint64_t m_generation = 0; // counts the times the kept entries were forgotten
};

} // namespace halvorin
