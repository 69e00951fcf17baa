#pragma once

#include "alerts/NotificationEventSink.h"
#include "core/AlertModels.h"
#include "core/Date.h"
#include "core/ExperimentRunSummary.h"
#include "storage/StorageInterfaces.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvorin {

// Turns the user's experiment alert rules into notifications about runs. Each rule and run has one stored state
// under "experiment-rule:<rule id>:<run id>": a rule fires once when its condition starts to hold, stays silent
// while it holds, re-arms when it clears, and never fires twice within its cool-down. A firing is committed with
// its state and posted only when the commit inserted the event. Thread-safe: the engine keeps no state of its own,
// so concurrent evaluations meet only in the database, where one event id is inserted once.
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

    // The condition of one rule for one run at `now`. A rule whose threshold or duration is not finite never holds.
    static Condition condition(const ExperimentAlertRule& rule, const ExperimentRunSummary& run, Date now);

private:
    void evaluate(const ExperimentAlertRule& rule, const ExperimentRunSummary& run, Date now);

    const std::shared_ptr<AlertRulePersistence> m_persistence;
    ExperimentRunStatePersistence* const m_runStatePersistence; // the same object, when it can mark runs
    const std::shared_ptr<NotificationEventSink> m_sink;
};

} // namespace halvorin
