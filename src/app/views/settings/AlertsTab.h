#pragma once

#include "core/AlertModels.h"
#include "platform/Clock.h"
#include "views/settings/AlertRuleEditing.h"
#include "views/settings/SettingsForm.h"

#include <QScrollArea>

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

class QCheckBox;
class QVBoxLayout;

namespace halvorin {

class DashboardStore;
class ExperimentAlertRuleEditor;

// The notification switch and the two rule lists. Rows are kept by rule id. While a row's save is in flight the
// row shows its own pending copy of the rule; while the focus is inside a list, that list keeps its order, so an
// edited row does not move away under the user.
class AlertsTab final : public QScrollArea {
    Q_OBJECT

public:
    explicit AlertsTab(DashboardStore& store, const Clock& clock = SystemClock::shared(), QWidget* parent = nullptr);

    void refresh();
    ExperimentAlertRuleEditor* editor(const std::string& ruleID) const;
    // The rule ids of one list in the order shown.
    std::vector<std::string> shownOrder(bool experimentRules) const;
    bool hasPendingCopy(const std::string& ruleID) const { return m_pending.count(ruleID) > 0; }

private:
    struct RuleList {
        QVBoxLayout* rows = nullptr;
        QWidget* emptyText = nullptr;
        std::vector<std::string> order;
    };

    void buildStatusSection(QVBoxLayout* tab, QWidget* content);
    void buildRuleSection(QVBoxLayout* tab, QWidget* content, bool experimentRules);
    void buildBehaviourSection(QVBoxLayout* tab, QWidget* content);
    // Returns whether a row was added or moved.
    bool refreshList(RuleList& list, const std::vector<const ExperimentAlertRule*>& published);
    void saveEdit(const ExperimentAlertRule& edited);
    void dropSettledPendingCopies();

    DashboardStore& m_store;
    const Clock& m_clock;
    RefreshCoalescer m_refresh;
    QCheckBox* m_notifications = nullptr;
    RuleList m_experimentList;
    RuleList m_infrastructureList;
    std::unordered_map<std::string, ExperimentAlertRuleEditor*> m_editors;
    std::unordered_map<std::string, PendingAlertRule> m_pending;
    std::optional<std::string> m_lastStorageError;
};

} // namespace halvorin
