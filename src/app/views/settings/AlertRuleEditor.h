#pragma once

#include "core/AlertModels.h"
#include "core/ExperimentRunSummary.h"
#include "core/Model.h"
#include "views/settings/SettingsForm.h"

#include <functional>
#include <vector>

class QCheckBox;
class QComboBox;
class QLineEdit;

namespace halvorin {

// The in-place editor of one alert rule, keyed by the rule's id. It shows the rule it is given and hands every user
// edit to `onSave` as the whole edited rule, built on the rule shown at that moment; a focused text field is never
// overwritten by what it is given.
class ExperimentAlertRuleEditor final : public QWidget {
    Q_OBJECT

public:
    struct Actions {
        std::function<void(const ExperimentAlertRule&)> onSave;
        std::function<void()> onDelete;
    };

    ExperimentAlertRuleEditor(const ExperimentAlertRule& rule, Actions actions, QWidget* parent = nullptr);

    void showRule(const ExperimentAlertRule& rule, const std::vector<ServerConfiguration>& servers,
                  const std::vector<ExperimentRunSummary>& runs);
    const ExperimentAlertRule& shownRule() const { return m_rule; }
    // Whether the keyboard focus is inside this editor.
    bool hasFocusWithin() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void buildHeader();
    void buildPickers();
    void buildMetricRow();
    void buildThresholdRow();
    void buildSteppers();
    void save(const std::function<void(ExperimentAlertRule&)>& change);
    void commitThreshold(QLineEdit* field);
    void showPickerEntries(QComboBox* picker, const std::vector<std::pair<QString, QString>>& entries,
                           const QString& chosen);

    ExperimentAlertRule m_rule;
    Actions m_actions;
    QCheckBox* m_enabled = nullptr;
    QComboBox* m_serverPicker = nullptr;
    QComboBox* m_runPicker = nullptr;
    QLineEdit* m_metricName = nullptr;
    QLineEdit* m_threshold = nullptr;
    SettingsStepper* m_duration = nullptr;
    SettingsStepper* m_cooldown = nullptr;
};

} // namespace halvorin
