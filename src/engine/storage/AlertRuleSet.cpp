/*
 * Indexes the stored rules once, at construction, keeping the newest-first order they arrive in.
 * It keeps a full copy, a shared vector of the live rules, the live experiment-kind rules, and
 * position lists per server and for rules that cover any server; serverRules merges those lists on
 * each lookup.
 */
#include "storage/AlertRuleSet.h"

#include <utility>

namespace halvorin {

AlertRuleSet::AlertRuleSet()
    : m_live(std::make_shared<const std::vector<ExperimentAlertRule>>()) {}

// Tombstones are left out of the live lists but still indexed. Run-scoped rules enter no index,
// even when they carry a server. Positions are pushed in loop order, so each list ascends.
AlertRuleSet::AlertRuleSet(std::vector<ExperimentAlertRule> rules)
    : m_all(std::move(rules)) {
    std::vector<ExperimentAlertRule> live;
    for (std::size_t position = 0; position < m_all.size(); ++position) {
        const ExperimentAlertRule& rule = m_all[position];
        if (!rule.isDeleted) {
            live.push_back(rule);
            if (!isInfrastructureRule(rule.kind)) {
                m_experiment.push_back(rule);
            }
        }
        if (rule.runID) {
            continue;
        }
        if (rule.serverID) {
            m_byServer[*rule.serverID].push_back(position);
        } else {
            m_anyServer.push_back(position);
        }
    }
    m_live = std::make_shared<const std::vector<ExperimentAlertRule>>(std::move(live));
}

// For own = [1, 4] and any = [2], the loop visits 1, 2, 4. Kind is filtered after merging, so the
// cost follows the merged lists and not the whole set.
std::vector<ExperimentAlertRule> AlertRuleSet::serverRules(ExperimentAlertRuleKind kind, const UUID& serverID) const {
    static const std::vector<std::size_t> kNone;
    const auto found = m_byServer.find(serverID);
    const std::vector<std::size_t>& own = found == m_byServer.end() ? kNone : found->second;
    // Both lists ascend in position; merged, the rules keep the set's newest-first order.
    std::vector<ExperimentAlertRule> rules;
    auto ownAt = own.begin();
    auto anyAt = m_anyServer.begin();
    while (ownAt != own.end() || anyAt != m_anyServer.end()) {
        const bool takeOwn = anyAt == m_anyServer.end() || (ownAt != own.end() && *ownAt < *anyAt);
        const std::size_t position = takeOwn ? *ownAt++ : *anyAt++;
        if (m_all[position].kind == kind) {
            rules.push_back(m_all[position]);
        }
    }
    return rules;
}

} // namespace halvorin
