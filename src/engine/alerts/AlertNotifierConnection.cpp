/*
 * Turns lost and restored connection reports into alerts, timed by the clock rather than by a
 * snapshot. Each public entry point fills a ConnectionTwin with what differs between the two
 * reports and hands it to notifyConnection. notifyConnection reads the rules of both kinds,
 * re-arms the opposite side and then fires its own side: per enabled rule when rules of the firing
 * kind cover the server, otherwise under one fallback key. fireConnectionKey then uses either the
 * stored armed/fired state plus cool-down (with a rule store) or the in-memory cool-down gate
 * alone.
 */
#include "alerts/AlertNotifier.h"

namespace halvorin {

// The two reports mirror each other: each one's fallbackPrefix is the other's
// oppositeFallbackPrefix, so one report re-arms exactly the fallback key the other fires.
struct AlertNotifier::ConnectionTwin {
    ExperimentAlertRuleKind firingKind;
    std::string fallbackPrefix;         // the fallback key that fires, before the server id
    std::string oppositeFallbackPrefix; // the fallback key that is re-armed
    double fallbackCooldown;
    std::string titleSuffix;
    std::string body;
};

namespace {

// Rule keys use the lower-case server id, while the fallback keys built below use uuidString();
// the two never share a key.
std::string connectionRuleKey(const ExperimentAlertRule& rule, const ServerConfiguration& server) {
    return "infrastructure-rule:" + rule.id + ":" + server.id.lowercaseString();
}

} // namespace

void AlertNotifier::notifyConnectionLost(const ServerConfiguration& server) {
    // With a 900-second cool-down, repeated lost reports for one server raise at most one alert
    // per 15 minutes under the same key.
    notifyConnection(ConnectionTwin{ExperimentAlertRuleKind::serverDisconnected, "server-connection-lost:",
                                    "server-connection-restored:", kConnectionLostCooldownSeconds, " 연결 끊김",
                                    "GPU 서버 상태를 확인할 수 없습니다."},
                     server);
}

void AlertNotifier::notifyConnectionRestored(const ServerConfiguration& server) {
    // A zero cool-down leaves only the armed state to limit restored alerts: with a rule store
    // each one fires once until a lost report re-arms it.
    notifyConnection(ConnectionTwin{ExperimentAlertRuleKind::serverRecovered, "server-connection-restored:",
                                    "server-connection-lost:", kConnectionRestoredCooldownSeconds, " 연결 복구",
                                    "GPU 서버가 다시 온라인 상태입니다."},
                     server);
}

void AlertNotifier::notifyConnection(const ConnectionTwin& twin, const ServerConfiguration& server) {
    // Both lists are read in the same order by either report.
    const std::vector<ExperimentAlertRule> disconnected =
        configuredRules(ExperimentAlertRuleKind::serverDisconnected, server);
    const std::vector<ExperimentAlertRule> recovered =
        configuredRules(ExperimentAlertRuleKind::serverRecovered, server);
    // The firing kind alone chooses which list fires and which is re-armed.
    const bool firesLost = twin.firingKind == ExperimentAlertRuleKind::serverDisconnected;
    const std::vector<ExperimentAlertRule>& own = firesLost ? disconnected : recovered;
    const std::vector<ExperimentAlertRule>& opposite = firesLost ? recovered : disconnected;

    // Every rule of the opposite kind is armed again, enabled or not, before anything fires.
    for (const ExperimentAlertRule& rule : opposite) {
        // Disabled rules are re-armed too, so each lost/restored alternation lets every armed rule
        // fire at most once per transition.
        rearm(connectionRuleKey(rule, server));
    }
    const std::string title = server.displayName + twin.titleSuffix;
    // With no rule of the firing kind the fallback key fires, even when rules of the opposite kind
    // exist and were re-armed above.
    if (own.empty()) {
        rearm(twin.oppositeFallbackPrefix + server.id.uuidString());
        const std::string key = twin.fallbackPrefix + server.id.uuidString();
        fireConnectionKey(key, key, twin.fallbackCooldown, title, twin.body, server);
        return;
    }
    for (const ExperimentAlertRule& rule : own) {
        // A disabled rule neither fires nor has its state read here.
        if (rule.isEnabled) {
            fireConnectionKey(connectionRuleKey(rule, server), rule.id + "-" + server.id.lowercaseString(),
                              rule.cooldownSeconds, title, twin.body, server);
        }
    }
}

void AlertNotifier::fireConnectionKey(const std::string& key, const std::string& eventIDRoot, double cooldown,
                                      const std::string& title, const std::string& body,
                                      const ServerConfiguration& server) {
    const Date current = now();
    if (m_rulePersistence != nullptr) {
        const RuleState from = ruleState(key);
        // An already fired state (no opposite report since) or one still inside its cool-down
        // stays as it is, kept in memory without a write.
        if (!from.state.isArmed || isCoolingDown(from.state, current, cooldown)) {
            remember(from, from.state);
            return;
        }
        fire(from, RuleFiring{eventIDRoot, title, body, current, server.id, std::nullopt, std::nullopt});
        return;
    }
    // Without a rule store only fallback keys reach here.
    if (!canSend(key, cooldown)) {
        return;
    }
    // The event id appends whole seconds to the key, e.g. key "server-connection-lost:X" at 5000 s
    // gives "server-connection-lost:X-5000".
    recordAndPost(CloudAlertEvent{key + "-" + wholeNumberText(current.secondsSince1970), key, title, body, current,
                                  server.id, std::nullopt});
}

} // namespace halvorin
