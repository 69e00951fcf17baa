#pragma once

#include "core/AlertModels.h"
#include "core/UUID.h"

#include <cstddef>
#include <memory>
#include <unordered_map>
#include <vector>

namespace halvorin {

// The stored alert rules, decoded once, with the lookups that alert evaluations make on every poll. Immutable, so
// one set is shared by every reader until a rule changes. Lookups cost what the rules they return cost, not what
// the whole set holds.
class AlertRuleSet {
public:
    AlertRuleSet();
    // `rules` are every stored rule, tombstones included, newest first.
    explicit AlertRuleSet(std::vector<ExperimentAlertRule> rules);

    // Every rule, tombstones included, newest first.
    const std::vector<ExperimentAlertRule>& all() const { return m_all; }
    // The rules that are not tombstones, newest first; shared, so that a published state can hold them uncopied.
    const std::shared_ptr<const std::vector<ExperimentAlertRule>>& live() const { return m_live; }
    // The live rules of the experiment kinds, newest first: those that can match a run.
    const std::vector<ExperimentAlertRule>& experimentRules() const { return m_experiment; }
    // The rules of `kind`, tombstones included, that cover the server (its own, or any server's) and no single run,
    // newest first.
    std::vector<ExperimentAlertRule> serverRules(ExperimentAlertRuleKind kind, const UUID& serverID) const;

private:
    std::vector<ExperimentAlertRule> m_all;
    std::shared_ptr<const std::vector<ExperimentAlertRule>> m_live;
    std::vector<ExperimentAlertRule> m_experiment;
    // Positions in m_all, ascending: the rules of one server, and those of every server, none of a single run.
    std::unordered_map<UUID, std::vector<std::size_t>> m_byServer;
    std::vector<std::size_t> m_anyServer;
};

} // namespace halvorin
