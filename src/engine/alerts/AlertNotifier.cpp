#include "alerts/AlertNotifier.h"

#include "core/Numbers.h"

#include <cmath>

namespace halvorin {

AlertNotifier::AlertNotifier(std::shared_ptr<SnapshotRepository> persistence,
                             std::shared_ptr<NotificationEventSink> sink, const Clock& clock,
                             std::shared_ptr<NotificationCenter> center)
    : m_persistence(std::move(persistence))
    , m_rulePersistence(dynamic_cast<AlertRulePersistence*>(m_persistence.get()))
    , m_sink(std::move(sink))
    , m_clock(clock)
    , m_center(std::move(center)) {}

Date AlertNotifier::now() const {
    return Date{m_clock.wallSeconds()};
}

void AlertNotifier::requestAuthorization() {
    if (m_center) {
        m_center->requestAuthorization();
    }
}

std::vector<ExperimentAlertRule> AlertNotifier::configuredRules(ExperimentAlertRuleKind kind,
                                                                const ServerConfiguration& server) {
    if (m_rulePersistence == nullptr) {
        return {};
    }
    try {
        return m_rulePersistence->alertRuleSet()->serverRules(kind, server.id);
    } catch (...) {
        return {};
    }
}

void AlertNotifier::rearm(const std::string& key) {
    if (m_rulePersistence == nullptr) {
        return;
    }
    std::optional<PersistedRuleEvaluationState> state;
    try {
        state = m_rulePersistence->loadRuleEvaluationState(key);
    } catch (...) {
        return;
    }
    if (state && !state->isArmed) {
        saveRuleStateQuietly(*m_rulePersistence, rearmed(*state, state->lastValue));
    }
}

bool AlertNotifier::canSend(const std::string& key, double cooldown) {
    const Date current = now();
    std::optional<PersistedAlertState> stored;
    try {
        stored = m_persistence->loadAlertState(key);
    } catch (...) {
        // No stored state.
    }
    {
        // Decided and recorded under one lock, so a concurrent call for the same key sees this send.
        const std::lock_guard lock(m_mutex);
        std::optional<Date> lastSend;
        if (const auto found = m_lastSent.find(key); found != m_lastSent.end()) {
            lastSend = found->second;
        } else if (stored) {
            lastSend = stored->lastSentAt;
        }
        if (lastSend && current.secondsSince(*lastSend) < cooldown) {
            return false;
        }
        m_lastSent[key] = current;
    }
    try {
        m_persistence->saveAlertState(PersistedAlertState{key, current, std::nullopt});
    } catch (...) {
        // The in-memory entry still gates this run of the program.
    }
    return true;
}

Date AlertNotifier::idleStart(const std::string& persistenceKey, Date capturedAt) {
    std::optional<PersistedAlertState> stored;
    try {
        stored = m_persistence->loadAlertState(persistenceKey);
    } catch (...) {
        // No stored state.
    }
    Date start = capturedAt;
    {
        const std::lock_guard lock(m_mutex);
        if (const auto found = m_idleSince.find(persistenceKey); found != m_idleSince.end()) {
            start = found->second;
        } else if (stored && stored->idleSince) {
            start = *stored->idleSince;
        }
        m_idleSince[persistenceKey] = start;
    }
    try {
        m_persistence->saveAlertState(PersistedAlertState{persistenceKey, std::nullopt, start});
    } catch (...) {
        // Kept in memory for this run of the program.
    }
    return start;
}

void AlertNotifier::evaluateIdle(const IdleCheck& check, bool isIdle, const ServerConfiguration& server,
                                 const HostSnapshot& snapshot) {
    if (!check.isEnabled || !isIdle) {
        {
            const std::lock_guard lock(m_mutex);
            m_idleSince.erase(check.persistenceKey);
        }
        try {
            m_persistence->removeAlertState(check.persistenceKey);
        } catch (...) {
            // The next idle period starts from the stale row at worst.
        }
        rearm(check.key);
        return;
    }
    const Date capturedAt = snapshot.capturedAt();
    const double idleSeconds = capturedAt.secondsSince(idleStart(check.persistenceKey, capturedAt));
    if (!std::isfinite(check.duration) || !(check.duration <= idleSeconds)) {
        return;
    }
    const std::string title = server.displayName + " 유휴 상태";
    const std::string body = "모든 GPU가 " + wholeNumberText(check.duration / 60) + "분 이상 유휴 상태입니다.";

    if (m_rulePersistence != nullptr) {
        const PersistedRuleEvaluationState state = loadRuleStateOrFresh(*m_rulePersistence, check.key);
        if (!state.isArmed || isCoolingDown(state, capturedAt, check.cooldown)) {
            return;
        }
        commitAndPost(*m_rulePersistence, *m_sink, state,
                      RuleFiring{check.eventIDRoot.value_or(check.key), title, body, capturedAt, server.id,
                                 std::nullopt, idleSeconds});
        return;
    }
    if (!canSend(check.key, check.cooldown)) {
        return;
    }
    recordAndPost(CloudAlertEvent{check.key + "-" + wholeNumberText(capturedAt.secondsSince1970), check.key, title,
                                  body, capturedAt, server.id, std::nullopt});
}

void AlertNotifier::recordAndPost(const CloudAlertEvent& event) {
    try {
        m_persistence->recordAlertEvent(event);
    } catch (...) {
        // The notification goes out all the same.
    }
    m_sink->send(event);
}

} // namespace halvorin
