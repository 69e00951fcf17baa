#pragma once

#include "alerts/AlertNotifying.h"
#include "alerts/NotificationCenter.h"
#include "alerts/NotificationEventSink.h"
#include "alerts/RuleStateSteps.h"
#include "core/AlertModels.h"
#include "platform/Clock.h"
#include "storage/StorageInterfaces.h"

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
// Thread-safe. One mutex guards the in-memory cool-down and idle-start maps and is never held across a storage
// call, a notification or the clock.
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

    // Stored rules of `kind` that cover the server and no single run, newest first; none without a rule store or
    // when the rules cannot be read.
    std::vector<ExperimentAlertRule> configuredRules(ExperimentAlertRuleKind kind, const ServerConfiguration& server);
    // Arms a stored, disarmed rule state again; a key without a state stays without one.
    void rearm(const std::string& key);
    // Without a rule store: whether `cooldown` seconds have passed since the key's last send; when they have, now
    // becomes the last send.
    bool canSend(const std::string& key, double cooldown);
    // Tracks the idle period under the persistence key and fires once it has lasted `duration`.
    void evaluateIdle(const IdleCheck& check, bool isIdle, const ServerConfiguration& server,
                      const HostSnapshot& snapshot);
    Date idleStart(const std::string& persistenceKey, Date capturedAt);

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
    std::unordered_map<std::string, Date> m_lastSent;  // the last send per cool-down key, this run of the program
    std::unordered_map<std::string, Date> m_idleSince; // the idle start per idle-start key, mirrored in the database
};

} // namespace halvorin
