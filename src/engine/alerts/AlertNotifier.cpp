/*
 * Decides when GPU idle alerts fire and keeps the persisted state they depend on, caching rows in
 * memory under one mutex. findLocked reads a cached row under the lock and records a Basis
 * (generation and revision); slow store calls run outside the lock. keep() writes the result back
 * only if that basis still holds, so a result built on stale data is dropped and the key is read
 * from the store again next time. forgetStates bumps the generation, which voids every basis in
 * flight. evaluateIdle tracks an idle period's start, then fires through the rule store when there
 * is one, and through a plain per-key cooldown otherwise.
 */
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
    // A failing store reads as no rules, just like a missing rule store.
    try {
        return m_rulePersistence->alertRuleSet()->serverRules(kind, server.id);
    } catch (...) {
        return {};
    }
}

void AlertNotifier::forgetStates() {
    const std::lock_guard lock(m_mutex);
    // Only the cached rows are dropped. m_idleSince and m_lastSent stay, and any keep() still
    // holding the old generation is ignored.
    ++m_generation;
    m_ruleStates.clear();
    m_idleRows.clear();
}

template <typename Value>
std::optional<Value> AlertNotifier::findLocked(const KeptMap<Value>& kept, const std::string& key, Basis& basis) const {
    basis.generation = m_generation;
    const auto found = kept.find(key);
    if (found == kept.end()) {
        // Revision 0 stands for "absent", so a key that is still absent at keep() time matches it
        // and may be stored.
        basis.revision = 0;
        return std::nullopt;
    }
    basis.revision = found->second.revision;
    return found->second.value;
}

template <typename Value>
void AlertNotifier::keep(KeptMap<Value>& kept, const std::string& key, const Basis& basis, std::optional<Value> value) {
    const std::lock_guard lock(m_mutex);
    // The store was emptied meanwhile: what was read or written before is nothing to go by.
    if (basis.generation != m_generation) {
        return;
    }
    const auto found = kept.find(key);
    // For example: read at revision 5, another evaluation stores revision 9, and this keep sees 9
    // ≠ 5 and erases the entry.
    const std::uint64_t revision = found == kept.end() ? 0 : found->second.revision;
    if (revision != basis.revision || !value) {
        // Another evaluation changed the key meanwhile, or what is stored is not known: read it again next time.
        if (found != kept.end()) {
            kept.erase(found);
        }
        return;
    }
    // An equal value keeps its revision, so the bases other evaluations hold for this key stay
    // valid.
    if (found != kept.end() && found->second.value == *value) {
        return;
    }
    // Each stored value takes a fresh revision from the counter.
    kept.insert_or_assign(key, Kept<Value>{std::move(*value), m_nextRevision++});
}

AlertNotifier::RuleState AlertNotifier::ruleState(const std::string& key) {
    // Starts from the fresh state, marked unknown, until the cache or the store vouches for it.
    RuleState result{freshRuleState(key), false, {}};
    {
        const std::lock_guard lock(m_mutex);
        // A cache hit is returned as known, with the basis already recorded under the lock.
        if (std::optional<PersistedRuleEvaluationState> kept = findLocked(m_ruleStates, key, result.basis)) {
            result.state = std::move(*kept);
            result.isKnown = true;
            return result;
        }
    }
    // On a miss the store is read outside the lock. A missing row still counts as known, with the
    // fresh state standing in. Callers must have a rule store, because it is used here without a
    // check.
    try {
        if (std::optional<PersistedRuleEvaluationState> stored = m_rulePersistence->loadRuleEvaluationState(key)) {
            result.state = std::move(*stored);
        }
        result.isKnown = true;
    } catch (...) {
        // The fresh state stands in, and the store is read again next time.
    }
    return result;
}

void AlertNotifier::remember(const RuleState& from, const PersistedRuleEvaluationState& state) {
    // Caches the state as it was read, but only if it was known; an unknown state erases the cache
    // entry instead.
    keep(m_ruleStates, from.state.key, from.basis,
         from.isKnown ? std::optional<PersistedRuleEvaluationState>(state) : std::nullopt);
}

void AlertNotifier::write(const RuleState& from, const PersistedRuleEvaluationState& state) {
    // The cache takes the new state only when the save reports success.
    const bool written = saveRuleStateQuietly(*m_rulePersistence, state);
    keep(m_ruleStates, from.state.key, from.basis,
         written ? std::optional<PersistedRuleEvaluationState>(state) : std::nullopt);
}

void AlertNotifier::fire(const RuleState& from, const RuleFiring& firing) {
    const std::optional<CloudAlertEvent> event = commitFiring(*m_rulePersistence, from.state, firing);
    // No event: nothing was stored, or another firing's was; the store says which, next time.
    keep(m_ruleStates, from.state.key, from.basis,
         event ? std::optional<PersistedRuleEvaluationState>(firedState(from.state, firing)) : std::nullopt);
    if (event) {
        // The event goes to the sink only after the firing was committed to the store.
        m_sink->send(*event);
    }
}

void AlertNotifier::rearm(const std::string& key) {
    if (m_rulePersistence == nullptr) {
        return;
    }
    const RuleState from = ruleState(key);
    // An armed rule needs no write; the state read is only cached.
    if (from.state.isArmed) {
        remember(from, from.state);
        return;
    }
    // Stores the rule rearmed, keeping its last value.
    write(from, rearmed(from.state, from.state.lastValue));
}

bool AlertNotifier::canSend(const std::string& key, double cooldown) {
    // The time is taken before the possibly slow store read.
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
        // An in-memory send wins over the stored row, which can lag behind it.
        if (const auto found = m_lastSent.find(key); found != m_lastSent.end()) {
            lastSend = found->second;
        } else if (stored) {
            lastSend = stored->lastSentAt;
        }
        // For example, with a 600 s cooldown, a send 400 s ago blocks this one, and a send 700 s
        // ago lets it through.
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
    Basis basis;
    std::optional<Date> start;
    std::optional<IdleRow> row;
    {
        const std::lock_guard lock(m_mutex);
        // A start already held in memory wins; the store is consulted only when neither memory nor
        // the cache knows the key.
        if (const auto found = m_idleSince.find(persistenceKey); found != m_idleSince.end()) {
            start = found->second;
        }
        row = findLocked(m_idleRows, persistenceKey, basis);
    }
    // A restart continues the stored period.
    bool isRead = false;
    if (!start && !row) {
        try {
            const std::optional<PersistedAlertState> stored = m_persistence->loadAlertState(persistenceKey);
            // A missing row is cached as "no period", not as unknown.
            row = IdleRow{stored ? stored->idleSince : std::nullopt};
            isRead = true;
        } catch (...) {
            // Taken as no stored period; the row is saved below.
        }
    }
    {
        const std::lock_guard lock(m_mutex);
        // try_emplace keeps a start that another call inserted meanwhile. Otherwise the start is
        // the one found, the stored one, or capturedAt, so a first idle poll with no stored row
        // measures 0 s.
        start = m_idleSince
                    .try_emplace(persistenceKey, start.value_or(row ? row->idleSince.value_or(capturedAt) : capturedAt))
                    .first->second;
    }
    // The row already holds this start, so nothing is written; a row just read from the store is
    // also cached.
    if (row && row->idleSince == start) {
        if (isRead) {
            keep(m_idleRows, persistenceKey, basis, row);
        }
        return *start;
    }
    std::optional<IdleRow> saved;
    try {
        m_persistence->saveAlertState(PersistedAlertState{persistenceKey, std::nullopt, start});
        saved = IdleRow{start};
    } catch (...) {
        // The start still holds for this run of the program; the row is saved again at the next idle poll.
    }
    // A failed save passes nullopt, which erases the cached row so it is read again.
    keep(m_idleRows, persistenceKey, basis, saved);
    return *start;
}

void AlertNotifier::endIdlePeriod(const std::string& persistenceKey) {
    Basis basis;
    std::optional<IdleRow> row;
    {
        const std::lock_guard lock(m_mutex);
        m_idleSince.erase(persistenceKey);
        row = findLocked(m_idleRows, persistenceKey, basis);
    }
    // The cached row is known to hold no period, so the store call is skipped.
    if (row && !row->idleSince) {
        return;
    }
    std::optional<IdleRow> removed;
    try {
        m_persistence->removeAlertState(persistenceKey);
        // An empty row records that the store holds no period for the key.
        removed = IdleRow{};
    } catch (...) {
        // Removed again when the next poll is not idle either; a new period starts from the stale row at worst.
    }
    keep(m_idleRows, persistenceKey, basis, removed);
}

void AlertNotifier::evaluateIdle(const IdleCheck& check, bool isIdle, const ServerConfiguration& server,
                                 const HostSnapshot& snapshot) {
    // Not enabled or not idle: the period ends and the rule is rearmed, so the next idle stretch
    // can fire again.
    if (!check.isEnabled || !isIdle) {
        endIdlePeriod(check.persistenceKey);
        rearm(check.key);
        return;
    }
    const Date capturedAt = snapshot.capturedAt();
    const double idleSeconds = capturedAt.secondsSince(idleStart(check.persistenceKey, capturedAt));
    // The duration must be finite and reached; the negated test also returns on a NaN idle time.
    // For example, a 1800 s duration with 1200 s idle returns here.
    if (!std::isfinite(check.duration) || !(check.duration <= idleSeconds)) {
        return;
    }
    const std::string title = server.displayName + " 유휴 상태";
    const std::string body = "모든 GPU가 " + wholeNumberText(check.duration / 60) + "분 이상 유휴 상태입니다.";

    if (m_rulePersistence != nullptr) {
        const RuleState from = ruleState(check.key);
        // A disarmed or cooling-down rule does not fire; its state is only cached.
        if (!from.state.isArmed || isCoolingDown(from.state, capturedAt, check.cooldown)) {
            remember(from, from.state);
            return;
        }
        // The event ID root falls back to the check's key.
        fire(from, RuleFiring{check.eventIDRoot.value_or(check.key), title, body, capturedAt, server.id, std::nullopt,
                              idleSeconds});
        return;
    }
    // Without a rule store, a plain per-key cooldown gates the send.
    if (!canSend(check.key, check.cooldown)) {
        return;
    }
    // The event ID is the key, a hyphen, and the capture time in whole seconds since 1970.
    recordAndPost(CloudAlertEvent{check.key + "-" + wholeNumberText(capturedAt.secondsSince1970), check.key, title,
                                  body, capturedAt, server.id, std::nullopt});
}

void AlertNotifier::recordAndPost(const CloudAlertEvent& event) {
    try {
        // The record is best effort; the send below happens whether or not it succeeds.
        m_persistence->recordAlertEvent(event);
    } catch (...) {
        // The notification goes out all the same.
    }
    m_sink->send(event);
}

} // namespace halvorin
