/*
 * Wraps a database opened on the given file and clock and forwards each call to it, so coordinator
 * tests can make chosen operations fail or pause and can count certain calls. fail and hold record
 * a failure flag and a Gate per Operation under m_mutex. Guarded methods call enter, which passes
 * any registered gate and then throws kFailureText if the operation is marked failing. Cursor
 * reads, cloud merges, seedings and rule-state calls are counted, the last per key under
 * m_countMutex, so a test can check how often the code under test touched them.
 */
#include "CoordinatorTestSupport.h"

#include <utility>

namespace halvorin::testsupport {

FaultyDatabase::FaultyDatabase(const std::filesystem::path& file, const Clock& clock)
    : m_database(file, clock) {}

// Setting a flag twice or clearing one never set leaves the set unchanged. A flag stays until
// cleared, so every later call of that operation fails.
void FaultyDatabase::fail(Operation operation, bool failing) {
    std::lock_guard lock(m_mutex);
    if (failing) {
        m_failing.insert(operation);
    } else {
        m_failing.erase(operation);
    }
}

// Replaces any gate already held for the operation. An empty pointer stays as an entry, but enter
// skips it, so it acts as no gate.
void FaultyDatabase::hold(Operation operation, std::shared_ptr<Gate> gate) {
    std::lock_guard lock(m_mutex);
    m_gates[operation] = std::move(gate);
}

// Copies the flag and the gate under the lock, then uses them after the lock is released, so a
// gate that waits does not stop other threads from calling fail or hold. The gate is passed before
// the throw, so an operation that is both held and failing first goes through the gate and then
// fails. Callers that enter before forwarding then never reach the wrapped database.
void FaultyDatabase::enter(Operation operation) {
    std::shared_ptr<Gate> gate;
    bool failing = false;
    {
        std::lock_guard lock(m_mutex);
        failing = m_failing.contains(operation);
        if (const auto found = m_gates.find(operation); found != m_gates.end()) {
            gate = found->second;
        }
    }
    if (gate) {
        gate->pass();
    }
    if (failing) {
        throw std::runtime_error(kFailureText);
    }
}

// Not guarded: saving servers is always forwarded.
void FaultyDatabase::saveServers(const std::vector<ServerConfiguration>& servers) {
    m_database.saveServers(servers);
}

void FaultyDatabase::saveSnapshot(const HostSnapshot& snapshot, const ServerConfiguration& server) {
    enter(Operation::saveSnapshot);
    m_database.saveSnapshot(snapshot, server);
}

std::unordered_map<UUID, ServerRuntime> FaultyDatabase::loadRuntimes(const std::vector<ServerConfiguration>& servers,
                                                                     Date now) {
    // Read before the gate, so that whatever happens while it is held is newer than what is returned.
    auto runtimes = m_database.loadRuntimes(servers, now);
    // When this operation is failing, the runtimes were already read from the wrapped database and
    // are dropped by the throw.
    enter(Operation::loadRuntimes);
    return runtimes;
}

bool FaultyDatabase::importLegacyHistoryIfNeeded(const HistoryArchive& archive) {
    enter(Operation::importLegacy);
    return m_database.importLegacyHistoryIfNeeded(archive);
}

std::optional<PersistedAlertState> FaultyDatabase::loadAlertState(const std::string& key) {
    return m_database.loadAlertState(key);
}

void FaultyDatabase::saveAlertState(const PersistedAlertState& state) {
    m_database.saveAlertState(state);
}

void FaultyDatabase::removeAlertState(const std::string& key) {
    m_database.removeAlertState(key);
}

std::optional<std::string> FaultyDatabase::loadCursor(const UUID& serverID, const std::string& stream) {
    // Only single-cursor reads are counted; loadCursors is forwarded uncounted.
    ++m_cursorReads;
    return m_database.loadCursor(serverID, stream);
}

std::unordered_map<UUID, std::string> FaultyDatabase::loadCursors(const std::vector<UUID>& serverIDs,
                                                                  const std::string& stream) {
    return m_database.loadCursors(serverIDs, stream);
}

void FaultyDatabase::saveCursor(const std::string& cursor, const UUID& serverID, const std::string& stream) {
    m_database.saveCursor(cursor, serverID, stream);
}

void FaultyDatabase::enqueueSync(const std::string& recordType, const std::string& recordID,
                                 const std::string& operation, const std::vector<std::uint8_t>& payload,
                                 const std::string& deduplicationKey, Date createdAt) {
    m_database.enqueueSync(recordType, recordID, operation, payload, deduplicationKey, createdAt);
}

std::vector<SyncOutboxItem> FaultyDatabase::pendingSyncItems(std::int64_t limit, Date now) {
    return m_database.pendingSyncItems(limit, now);
}

void FaultyDatabase::markSyncItemCompleted(const SyncOutboxItem& item) {
    m_database.markSyncItemCompleted(item);
}

void FaultyDatabase::markSyncItemFailed(const SyncOutboxItem& item, std::int64_t attemptCount, Date nextAttemptAt) {
    m_database.markSyncItemFailed(item, attemptCount, nextAttemptAt);
}

void FaultyDatabase::recordAlertEvent(const CloudAlertEvent& event) {
    enter(Operation::recordAlertEvent);
    m_database.recordAlertEvent(event);
}

void FaultyDatabase::deleteAllMonitoringData() {
    enter(Operation::deleteAll);
    m_database.deleteAllMonitoringData();
}

std::vector<ExperimentRunSummary> FaultyDatabase::ingestExperimentBatch(const ExperimentEventBatch& batch,
                                                                        const ServerConfiguration& server) {
    return m_database.ingestExperimentBatch(batch, server);
}

std::vector<ExperimentRunSummary> FaultyDatabase::loadExperimentRuns(std::int64_t limit) {
    return m_database.loadExperimentRuns(limit);
}

void FaultyDatabase::markRunStalled(const std::string& runID, Date at) {
    m_database.markRunStalled(runID, at);
}

std::vector<ExperimentAlertRule> FaultyDatabase::loadAlertRules() {
    return m_database.loadAlertRules();
}

std::vector<ExperimentAlertRule> FaultyDatabase::loadAlertRulesIncludingDeleted() {
    return m_database.loadAlertRulesIncludingDeleted();
}

std::shared_ptr<const AlertRuleSet> FaultyDatabase::alertRuleSet() {
    return m_database.alertRuleSet();
}

void FaultyDatabase::saveAlertRule(const ExperimentAlertRule& rule) {
    enter(Operation::saveRule);
    m_database.saveAlertRule(rule);
}

void FaultyDatabase::deleteAlertRule(const std::string& id, Date at) {
    enter(Operation::deleteRule);
    m_database.deleteAlertRule(id, at);
}

void FaultyDatabase::mergeCloudAlertRules(const std::vector<ExperimentAlertRule>& rules) {
    m_database.mergeCloudAlertRules(rules);
    // Counted only after the merge returns, so a merge that throws adds nothing.
    ++m_cloudMerges;
}

// The three callers count before forwarding, so a call that then throws is still counted. Keys
// starting with "experiment-rule:" also bump a separate total, which happens before the lock is
// taken; the per-key map is changed only under m_countMutex.
void FaultyDatabase::countRuleState(const std::string& key) {
    if (key.starts_with("experiment-rule:")) {
        ++m_experimentRuleStateCalls;
    }
    const std::lock_guard lock(m_countMutex);
    ++m_ruleStateCalls[key];
}

// A key never counted reads as 0, and no entry is added for it.
int FaultyDatabase::ruleStateCalls(const std::string& key) const {
    const std::lock_guard lock(m_countMutex);
    const auto found = m_ruleStateCalls.find(key);
    return found == m_ruleStateCalls.end() ? 0 : found->second;
}

std::optional<PersistedRuleEvaluationState> FaultyDatabase::loadRuleEvaluationState(const std::string& key) {
    countRuleState(key);
    return m_database.loadRuleEvaluationState(key);
}

std::unordered_map<std::string, PersistedRuleEvaluationState>
FaultyDatabase::loadRuleEvaluationStates(const std::vector<std::string>& keys) {
    // Batch loads of rule states are not counted; only the single-key load, save and commit are.
    return m_database.loadRuleEvaluationStates(keys);
}

void FaultyDatabase::saveRuleEvaluationState(const PersistedRuleEvaluationState& state) {
    countRuleState(state.key);
    m_database.saveRuleEvaluationState(state);
}

bool FaultyDatabase::commitRuleAlert(const CloudAlertEvent& event, const PersistedRuleEvaluationState& state) {
    countRuleState(state.key);
    return m_database.commitRuleAlert(event, state);
}

void FaultyDatabase::seedInfrastructureAlertRules(const std::vector<ServerConfiguration>& servers) {
    m_database.seedInfrastructureAlertRules(servers);
    // Counted only after seeding returns without throwing.
    ++m_seedings;
}

} // namespace halvorin::testsupport
