/*
 * Evaluates experiment alert rules against run summaries and stores one armed/fired state per rule
 * and run. The outer evaluate stamps each enabled, undeleted rule and each run with a revision
 * that changes only when its value changes, prunes old runs, then evaluates every matching pair.
 * Each pair's kept entry holds its state, the revisions and time it was last evaluated and when
 * time alone could change it, so repeated polls with unchanged inputs skip the pair and touch no
 * storage. A claim flag lets one evaluation work on a key at a time; keep() ends it. loadStates
 * batch-reads states not yet kept and throws the result away when an evaluation ended or
 * forgetStates() ran meanwhile.
 */
#include "alerts/ExperimentAlertEngine.h"

#include "alerts/RuleStateSteps.h"

#include <cmath>

namespace halvorin {
namespace {

// The key under which a rule's state for one run is stored.
std::string stateKey(const ExperimentAlertRule& rule, const ExperimentRunSummary& run) {
    // The run id is part of the key, so each run keeps a separate state per rule.
    return "experiment-rule:" + rule.id + ":" + run.runID;
}

bool isActive(ExperimentRunStatus status) {
    // A run already marked stalled still counts as active, so a stall rule's condition keeps
    // holding for it.
    return status == ExperimentRunStatus::running || status == ExperimentRunStatus::stalled;
}

// Seconds since the run last sent anything; 0 when that lies in the future.
double silenceSeconds(const ExperimentRunSummary& run, Date now) {
    // Falls back to updatedAt without a heartbeat; a negative silence from a timestamp ahead of
    // now is clamped to 0.
    const double silence = now.secondsSince(run.lastHeartbeatAt.value_or(run.updatedAt));
    return silence > 0 ? silence : 0;
}

ExperimentAlertEngine::Condition metricCondition(const ExperimentAlertRule& rule, const ExperimentRunSummary& run,
                                                 bool above) {
    // Defaults are the metric "metric" and threshold 0; e.g. above 0.9 with a measured 0.95 holds,
    // and a missing metric or non-finite threshold never holds.
    const std::string metric = rule.metricName.value_or("metric");
    const double threshold = rule.threshold.value_or(0);
    std::optional<double> measured;
    if (const auto found = run.metrics.find(metric); found != run.metrics.end()) {
        measured = found->second;
    }
    const bool holds =
        measured && std::isfinite(threshold) && (above ? *measured >= threshold : *measured <= threshold);
    return {holds, measured, metric + " 목표 도달",
            run.name + "의 " + metric + "이 " + formattedNumber(threshold) + (above ? " 이상입니다." : " 이하입니다.")};
}

} // namespace

// The run-state store is the same object when it implements that interface, and null otherwise;
// then stall firings mark no run.
ExperimentAlertEngine::ExperimentAlertEngine(std::shared_ptr<AlertRulePersistence> persistence,
                                             std::shared_ptr<NotificationEventSink> sink)
    : m_persistence(std::move(persistence))
    , m_runStatePersistence(dynamic_cast<ExperimentRunStatePersistence*>(m_persistence.get()))
    , m_sink(std::move(sink)) {}

void ExperimentAlertEngine::evaluate(const std::vector<ExperimentRunSummary>& runs,
                                     const std::vector<ExperimentAlertRule>& rules, Date now) {
    // Revision 0 marks a rule that is disabled or deleted and is skipped below.
    std::vector<std::uint64_t> ruleRevisions(rules.size(), 0);
    std::vector<std::uint64_t> runRevisions(runs.size(), 0);
    {
        // Revisions are taken under the lock, which is released before any pair touches storage.
        const std::lock_guard lock(m_mutex);
        for (std::size_t index = 0; index < rules.size(); ++index) {
            if (rules[index].isEnabled && !rules[index].isDeleted) {
                ruleRevisions[index] = reviseLocked(m_rules, rules[index].id, rules[index]);
            }
        }
        for (std::size_t index = 0; index < runs.size(); ++index) {
            runRevisions[index] = reviseLocked(m_runs, runs[index].runID, runs[index]);
        }
        // Pruning runs after every run got its revision, so the runs passed in are never dropped.
        pruneLocked(runs);
    }
    for (std::size_t ruleIndex = 0; ruleIndex < rules.size(); ++ruleIndex) {
        if (ruleRevisions[ruleIndex] == 0) {
            continue;
        }
        const ExperimentAlertRule& rule = rules[ruleIndex];
        for (std::size_t runIndex = 0; runIndex < runs.size(); ++runIndex) {
            // Only pairs the rule matches are evaluated; other runs keep no entry under this rule.
            if (rule.matches(runs[runIndex])) {
                evaluate(rule, ruleRevisions[ruleIndex], runs[runIndex], runRevisions[runIndex], now);
            }
        }
    }
}

void ExperimentAlertEngine::loadStates(const std::vector<ExperimentRunSummary>& runs,
                                       const std::vector<ExperimentAlertRule>& rules) {
    // keys and keyRuns run in parallel, one run id per key.
    std::vector<std::string> keys;
    std::vector<std::string> keyRuns; // the run of each key
    std::uint64_t generation = 0;
    std::uint64_t evaluationsEnded = 0;
    {
        const std::lock_guard lock(m_mutex);
        for (const ExperimentAlertRule& rule : rules) {
            if (!rule.isEnabled || rule.isDeleted) {
                continue;
            }
            for (const ExperimentRunSummary& run : runs) {
                std::string key = stateKey(rule, run);
                // Keys already kept, by an evaluation or an earlier load, are not read again.
                if (rule.matches(run) && !m_kept.contains(key)) {
                    keys.push_back(std::move(key));
                    keyRuns.push_back(run.runID);
                }
            }
        }
        // Both counters are remembered so that a state read meanwhile can be told apart from one
        // written after it.
        generation = m_generation;
        evaluationsEnded = m_evaluationsEnded;
    }
    if (keys.empty()) {
        return;
    }
    std::unordered_map<std::string, PersistedRuleEvaluationState> stored;
    try {
        stored = m_persistence->loadRuleEvaluationStates(keys);
    } catch (...) {
        return;
    }
    const std::lock_guard lock(m_mutex);
    // An evaluation that ended since may have stored a newer state than the one read; the evaluations read their own.
    if (generation != m_generation || evaluationsEnded != m_evaluationsEnded) {
        return;
    }
    for (std::size_t index = 0; index < keys.size(); ++index) {
        const std::string& key = keys[index];
        const auto found = stored.find(key);
        Kept kept;
        // A key without a stored state starts armed, at version 0, never sent and with no value.
        kept.state = found != stored.end() ? found->second
                                           : PersistedRuleEvaluationState{key, std::nullopt, true, 0, std::nullopt};
        kept.runID = keyRuns[index];
        // Revisions 0: the key is still to be evaluated.
        m_kept.try_emplace(key, std::move(kept));
    }
}

void ExperimentAlertEngine::forgetStates() {
    const std::lock_guard lock(m_mutex);
    // Bumping the generation makes every evaluation under way discard its outcome in keep();
    // clearing rules and runs gives all of them new revisions, so every pair is evaluated afresh.
    ++m_generation;
    m_kept.clear();
    m_rules.clear();
    m_runs.clear();
}

template <typename Value>
std::uint64_t ExperimentAlertEngine::reviseLocked(std::unordered_map<std::string, Revised<Value>>& seen,
                                                  const std::string& id, const Value& value) {
    const auto [found, isNew] = seen.try_emplace(id);
    // An unchanged value keeps its revision, which is what lets a pair be skipped; a changed one
    // takes the next revision.
    if (isNew || !(found->second.value == value)) {
        found->second = Revised<Value>{value, m_nextRevision++};
    }
    return found->second.revision;
}

// The runs seen and the keys kept are those of the recent runs: once more than twice as many have gathered, those
// of runs no longer passed in are dropped (a run that comes back is read from the store again).
void ExperimentAlertEngine::pruneLocked(const std::vector<ExperimentRunSummary>& runs) {
    constexpr std::size_t kSlack = 64;
    // E.g. with 10 runs passed in, pruning starts only once more than 84 runs have been seen.
    if (m_runs.size() <= 2 * runs.size() + kSlack) {
        return;
    }
    std::unordered_map<std::string, Revised<ExperimentRunSummary>> current;
    for (const ExperimentRunSummary& run : runs) {
        if (const auto found = m_runs.find(run.runID); found != m_runs.end()) {
            // Only the runs passed in survive, with their revisions unchanged.
            current.insert(*found);
        }
    }
    m_runs = std::move(current);
    std::erase_if(m_kept,
                  [&](const auto& entry) { return !entry.second.isClaimed && !m_runs.contains(entry.second.runID); });
}

std::optional<Date> ExperimentAlertEngine::nextConditionChange(const ExperimentAlertRule& rule,
                                                               const ExperimentRunSummary& run, Date now) {
    // Only a stall rule looks at the time: the silence grows until it reaches the duration, and then holds.
    if (rule.kind != ExperimentAlertRuleKind::stalled || !isActive(run.status) ||
        !std::isfinite(rule.durationSeconds)) {
        return std::nullopt;
    }
    // Once the silence reaches the duration the condition holds and no later time changes it.
    if (rule.durationSeconds <= silenceSeconds(run, now)) {
        return std::nullopt;
    }
    // E.g. a last heartbeat at 1000 s and a 600-second duration give a recheck at 1600 s.
    return Date{run.lastHeartbeatAt.value_or(run.updatedAt).secondsSince1970 + rule.durationSeconds};
}

ExperimentAlertEngine::Condition ExperimentAlertEngine::condition(const ExperimentAlertRule& rule,
                                                                  const ExperimentRunSummary& run, Date now) {
    const double duration = rule.durationSeconds;
    // Minutes for the message bodies, e.g. 1800 seconds give "30".
    const std::string minutes = wholeNumberText(duration / 60);
    switch (rule.kind) {
    case ExperimentAlertRuleKind::succeeded:
        return {run.status == ExperimentRunStatus::succeeded, std::nullopt, "실험 완료",
                run.name + "이 정상적으로 끝났어요."};
    case ExperimentAlertRuleKind::failed:
        return {run.status == ExperimentRunStatus::failed, std::nullopt, "실험 실패",
                run.name + "이 실패했습니다. Mac에서 오류를 확인하세요."};
    case ExperimentAlertRuleKind::metricAbove:
        return metricCondition(rule, run, true);
    case ExperimentAlertRuleKind::metricBelow:
        return metricCondition(rule, run, false);
    case ExperimentAlertRuleKind::stalled: {
        const double silence = silenceSeconds(run, now);
        return {isActive(run.status) && std::isfinite(duration) && duration <= silence, silence, "실험 진행 멈춤",
                run.name + "이 " + minutes + "분 동안 갱신되지 않았어요."};
    }
    case ExperimentAlertRuleKind::etaWithin:
        return {run.status == ExperimentRunStatus::running && run.etaSeconds && std::isfinite(duration) &&
                    *run.etaSeconds <= duration,
                run.etaSeconds, "실험 종료 임박", run.name + "이 약 " + minutes + "분 안에 끝날 예정이에요."};
    default:
        // Any other kind yields a default-constructed Condition.
        return {};
    }
}

void ExperimentAlertEngine::evaluate(const ExperimentAlertRule& rule, std::uint64_t ruleRevision,
                                     const ExperimentRunSummary& run, std::uint64_t runRevision, Date now) {
    Pair pair{rule, ruleRevision, run, runRevision, stateKey(rule, run), now};
    std::optional<PersistedRuleEvaluationState> known;
    {
        const std::lock_guard lock(m_mutex);
        // operator[] creates an empty entry for a new key; with no state kept, the claimed
        // evaluation reads the store.
        Kept& kept = m_kept[pair.key];
        // Another evaluation is at it: with the same inputs it does what this one would, and with others the next
        // evaluation sees the revision it left behind and evaluates again.
        if (kept.isClaimed) {
            return;
        }
        // The same rule and run, the clock not set back, and nothing due that time alone could change.
        if (kept.ruleRevision == ruleRevision && kept.runRevision == runRevision && !(now < kept.evaluatedAt) &&
            (!kept.recheckAt || now < *kept.recheckAt)) {
            return;
        }
        // The claim is set under the lock, so a second evaluation of the key returns at the check
        // above until keep() clears it.
        kept.isClaimed = true;
        kept.runID = run.runID;
        known = kept.state;
        pair.generation = m_generation;
    }
    try {
        evaluateClaimed(pair, std::move(known));
    } catch (...) {
        // A throw releases the claim with nothing remembered before it propagates, so the next
        // evaluation reads the store again.
        keep(pair, std::nullopt, false, std::nullopt);
        throw;
    }
}

void ExperimentAlertEngine::evaluateClaimed(const Pair& pair, std::optional<PersistedRuleEvaluationState> known) {
    const std::string& key = pair.key;
    if (!known) {
        try {
            known = m_persistence->loadRuleEvaluationState(key);
            if (!known) {
                // A key with no stored state starts as a fresh armed state, which then counts as
                // read.
                known = PersistedRuleEvaluationState{key, std::nullopt, true, 0, std::nullopt};
            }
        } catch (...) {
            // An unreadable state counts as a fresh one, and is read again at the next evaluation.
        }
    }
    const PersistedRuleEvaluationState state =
        known.value_or(PersistedRuleEvaluationState{key, std::nullopt, true, 0, std::nullopt});
    // Without a state read, nothing is remembered of this evaluation.
    const bool remember = known.has_value();
    const Condition result = condition(pair.rule, pair.run, pair.now);
    const std::optional<Date> changes = nextConditionChange(pair.rule, pair.run, pair.now);

    if (!result.isTriggered) {
        // An armed state stays as stored: its value alone is nothing that a later evaluation acts on.
        if (state.isArmed) {
            keep(pair, known, remember, changes);
            return;
        }
        // A fired state whose condition no longer holds is re-armed and written, since a restart
        // must see it armed.
        const PersistedRuleEvaluationState next = rearmed(state, result.value);
        if (saveRuleStateQuietly(*m_persistence, next)) {
            keep(pair, next, remember, changes);
        } else {
            // A failed write drops the entry so that the store is read again next time.
            keep(pair, std::nullopt, false, std::nullopt);
        }
        return;
    }
    // A fired state stays fired while the condition holds.
    if (!state.isArmed) {
        keep(pair, known, remember, changes);
        return;
    }
    if (isCoolingDown(state, pair.now, pair.rule.cooldownSeconds)) {
        // E.g. last sent at 1000 s with a 300-second cool-down rechecks at 1300 s, or earlier if
        // the condition changes sooner.
        const Date cooled{state.lastSentAt->secondsSince1970 + pair.rule.cooldownSeconds};
        keep(pair, known, remember, changes && *changes < cooled ? changes : cooled);
        return;
    }
    const RuleFiring firing{pair.rule.id + "-" + pair.run.runID,
                            result.title,
                            result.body,
                            pair.now,
                            pair.run.serverID,
                            pair.run.runID,
                            result.value};
    const std::optional<CloudAlertEvent> event = commitFiring(*m_persistence, state, firing);
    if (!event) {
        // Either nothing was stored or another firing's event was: the store says which, next time.
        keep(pair, std::nullopt, false, std::nullopt);
        return;
    }
    // The fired state is kept before the stall marking and the send, so neither can leave the key
    // claimed.
    keep(pair, firedState(state, firing), true, changes);
    // Only stall rules mark their run, and only when the store supports it.
    if (pair.rule.kind == ExperimentAlertRuleKind::stalled && m_runStatePersistence != nullptr) {
        try {
            m_runStatePersistence->markRunStalled(pair.run.runID, pair.now);
        } catch (...) {
            // The notification goes out all the same.
        }
    }
    // Without a sink the event is committed but not sent.
    if (m_sink) {
        m_sink->send(*event);
    }
}

void ExperimentAlertEngine::keep(const Pair& pair, std::optional<PersistedRuleEvaluationState> state, bool remember,
                                 std::optional<Date> recheckAt) {
    const std::lock_guard lock(m_mutex);
    // Every ended evaluation is counted, discarded or not, so loadStates can tell that a state it
    // read may be stale.
    ++m_evaluationsEnded;
    if (pair.generation != m_generation) {
        return;
    }
    // Without remember both revisions are 0, so the next evaluation runs again; the entry's claim
    // is cleared here.
    m_kept.insert_or_assign(pair.key, Kept{std::move(state), pair.run.runID, remember ? pair.ruleRevision : 0,
                                           remember ? pair.runRevision : 0, pair.now, recheckAt, false});
}

} // namespace halvorin
