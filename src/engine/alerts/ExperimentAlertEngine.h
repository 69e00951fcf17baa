#pragma once

#include "alerts/NotificationEventSink.h"
#include "core/AlertModels.h"
#include "core/Date.h"
#include "core/ExperimentRunSummary.h"
#include "storage/StorageInterfaces.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace halvorin {

// Turns the user's experiment alert rules into notifications about runs. Each rule and run has one stored state
// under "experiment-rule:<rule id>:<run id>": a rule fires once when its condition starts to hold, stays silent
// while it holds, re-arms when it clears, and never fires twice within its cool-down. A firing is committed with
// its state and posted only when the commit inserted the event.
//
// The engine keeps each key's state in memory once read, and writes it only when what a later evaluation or a
// restart reads changes: a firing (disarmed, new version, send time) and a re-arming. A pair whose rule and run are
// the same as at its last evaluation is not evaluated again until the time at which its outcome can next change
// (a silence reaching a stall rule's duration, a cool-down ending), so an unchanged fleet costs no database work.
// Thread-safe: concurrent evaluations share the kept states under one mutex that is never held across a call to
// the store or the sink; two of them evaluating one key meet in the database, where one event id is inserted once.
class ExperimentAlertEngine {
public:
    // The outcome of one rule's condition for one run.
    struct Condition {
        bool isTriggered = false;
        std::optional<double> value; // what the condition measured
        std::string title;
        std::string body;
    };

    // A store that can also mark runs stalled is used for that too.
    ExperimentAlertEngine(std::shared_ptr<AlertRulePersistence> persistence,
                          std::shared_ptr<NotificationEventSink> sink);

    // Every enabled, not deleted rule against every run it matches, rules outer and runs inner, each pair finished
    // (notification included) before the next. Never throws.
    void evaluate(const std::vector<ExperimentRunSummary>& runs, const std::vector<ExperimentAlertRule>& rules,
                  Date now);

    // Reads, in one unit of work of the store, the states that an evaluation of these runs and rules would read one
    // by one, and keeps them; it evaluates nothing. Keys evaluated meanwhile keep what their evaluation found. A
    // failed read keeps nothing. Never throws.
    void loadStates(const std::vector<ExperimentRunSummary>& runs, const std::vector<ExperimentAlertRule>& rules);

    // Drops every kept state and pair, so that the next evaluation reads the store again: for a store whose states
    // were removed by other means (the deletion of all data).
    void forgetStates();

    // The condition of one rule for one run at `now`. A rule whose threshold or duration is not finite never holds.
    static Condition condition(const ExperimentAlertRule& rule, const ExperimentRunSummary& run, Date now);
    // The earliest time after `now` at which the condition's outcome can change with time alone, the rule and run
    // staying as they are; none when it cannot.
    static std::optional<Date> nextConditionChange(const ExperimentAlertRule& rule, const ExperimentRunSummary& run,
                                                   Date now);

private:
    // What the engine keeps of one key: its state as stored, and the inputs and outcome of its last evaluation.
    struct Kept {
        std::optional<PersistedRuleEvaluationState> state; // none: not read yet
        std::string runID;
        std::uint64_t ruleRevision = 0; // 0: to be evaluated
        std::uint64_t runRevision = 0;
        Date evaluatedAt;
        std::optional<Date> recheckAt; // none: not before the rule or the run changes
        // An evaluation of the key is under way; the others leave it to that one.
        bool isClaimed = false;
    };
    // The last seen version of a rule or a run, and a number that changes whenever it does.
    template <typename Value> struct Revised {
        Value value;
        std::uint64_t revision = 0;
    };
    // One evaluation of one key, from its state as known (none: to be read).
    struct Pair {
        const ExperimentAlertRule& rule;
        std::uint64_t ruleRevision;
        const ExperimentRunSummary& run;
        std::uint64_t runRevision;
        std::string key;
        Date now;
        std::uint64_t generation = 0; // of the kept states when the key was claimed
    };

    // The revision of the value as seen now: the kept one when the value is unchanged, else a new one.
    template <typename Value>
    std::uint64_t reviseLocked(std::unordered_map<std::string, Revised<Value>>& seen, const std::string& id,
                               const Value& value);
    void pruneLocked(const std::vector<ExperimentRunSummary>& runs);
    void evaluate(const ExperimentAlertRule& rule, std::uint64_t ruleRevision, const ExperimentRunSummary& run,
                  std::uint64_t runRevision, Date now);
    void evaluateClaimed(const Pair& pair, std::optional<PersistedRuleEvaluationState> known);
    // Records the state now stored under the key (none: unknown, read it again), the evaluation's outcome (revisions
    // 0: evaluate again), and ends the key's claim.
    void keep(const Pair& pair, std::optional<PersistedRuleEvaluationState> state, bool remember,
              std::optional<Date> recheckAt);

    const std::shared_ptr<AlertRulePersistence> m_persistence;
    ExperimentRunStatePersistence* const m_runStatePersistence; // the same object, when it can mark runs
    const std::shared_ptr<NotificationEventSink> m_sink;

    std::mutex m_mutex;
    std::unordered_map<std::string, Kept> m_kept;                          // by state key
    std::unordered_map<std::string, Revised<ExperimentAlertRule>> m_rules; // by rule id
    std::unordered_map<std::string, Revised<ExperimentRunSummary>> m_runs; // by run id
    std::uint64_t m_nextRevision = 1;
    // Counts the times the kept states were forgotten; an evaluation claimed before does not keep what it found.
    std::uint64_t m_generation = 0;
    // Counts the keys' evaluations that ended; states read before one ended may be older than what it stored.
    std::uint64_t m_evaluationsEnded = 0;
};

} // namespace halvorin
