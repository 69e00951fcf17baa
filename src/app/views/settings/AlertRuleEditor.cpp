/*
 * Edits one alert rule in place. The constructor builds only the rows the rule's kind needs, and
 * each user action copies m_rule, applies one change, stores it and passes it to onSave. showRule
 * is the inbound path: it rewrites the widgets from a rule and the current server and run lists,
 * blocking signals where it sets values. Text fields are left alone while focused, so typing in
 * progress survives a refresh. The threshold is committed only when editing finishes.
 */
#include "views/settings/AlertRuleEditor.h"

#include "design/CheckBoxFrame.h"
#include "views/settings/AlertRuleEditing.h"
#include "views/settings/SettingsGlyphs.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QLocale>
#include <QPainter>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <cmath>

namespace halvorin {
namespace {

QHBoxLayout* addRow(QVBoxLayout* column) {
    auto* row = new QHBoxLayout();
    row->setContentsMargins(0, 0, 0, 0);
    column->addLayout(row);
    return row;
}

// Writes the shortest exact form in the default locale, for example "0.1" rather than "0.100000".
// No threshold gives empty text, which commitThreshold also compares against.
QString thresholdText(const std::optional<double>& threshold) {
    return threshold ? QLocale().toString(*threshold, 'g', QLocale::FloatingPointShortest) : QString();
}

// Skips a null field (kinds without a threshold row), a focused field so typing is not
// overwritten, and unchanged text. Signals stay blocked while the text is set.
void showText(QLineEdit* field, const QString& text) {
    if (field && !field->hasFocus() && field->text() != text) {
        const QSignalBlocker blocker(field);
        field->setText(text);
    }
}

QLineEdit* makeThresholdField(QWidget* parent) {
    auto* field = new QLineEdit(parent);
    field->setObjectName("thresholdField");
    field->setPlaceholderText(QStringLiteral("기준값"));
    field->setFixedWidth(100);
    return field;
}

} // namespace

ExperimentAlertRuleEditor::ExperimentAlertRuleEditor(const ExperimentAlertRule& rule, Actions actions, QWidget* parent)
    : QWidget(parent)
    , m_rule(rule)
    , m_actions(std::move(actions)) {
    setObjectName(QStringLiteral("ruleEditor-%1").arg(QString::fromStdString(rule.id)));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 6, 0, 6);
    layout->setSpacing(9);
    buildHeader();
    buildPickers();
    buildMetricRow();
    buildThresholdRow();
    buildSteppers();
    // Empty lists here leave the pickers with only their "all" entry until a caller shows the real
    // servers and runs.
    showRule(rule, {}, {});
}

void ExperimentAlertRuleEditor::buildHeader() {
    // layout() is the QVBoxLayout made in the constructor, so this cast, and the same one in the
    // other build methods, relies on them running after it.
    auto* row = addRow(static_cast<QVBoxLayout*>(layout()));
    m_enabled = new QCheckBox(QString::fromUtf8(displayName(m_rule.kind)), this);
    m_enabled->setObjectName("ruleEnabledToggle");
    useClearCheckBoxFrame(*m_enabled);
    QFont font = settingsFont(SettingsTextStyle::subheadline);
    font.setWeight(QFont::Medium);
    m_enabled->setFont(font);
    // clicked fires only on user clicks, not on the setChecked in showRule, so showing a rule
    // never saves it back.
    connect(m_enabled, &QCheckBox::clicked, this,
            [this](bool on) { save([on](ExperimentAlertRule& rule) { rule.isEnabled = on; }); });
    auto* remove = new ToneButton({}, Tone::red, this);
    remove->setObjectName("deleteRuleButton");
    remove->setIcon(settingsIcon(SettingsGlyph::trash, Tone::red));
    remove->setToolTip(QStringLiteral("삭제"));
    // Deletion is left entirely to the owner; without onDelete the button does nothing.
    connect(remove, &QToolButton::clicked, this, [this] {
        if (m_actions.onDelete) {
            m_actions.onDelete();
        }
    });
    row->addWidget(m_enabled);
    row->addStretch(1);
    row->addWidget(remove);
}

void ExperimentAlertRuleEditor::buildPickers() {
    auto* column = static_cast<QVBoxLayout*>(layout());
    const auto makePicker = [&](const char* name, const QString& title) {
        auto* row = addRow(column);
        auto* label = new ToneLabel(title, Tone::primary, this);
        label->setFont(settingsFont(SettingsTextStyle::callout));
        auto* picker = new QComboBox(this);
        picker->setObjectName(name);
        picker->setMinimumWidth(180);
        row->addWidget(label);
        row->addStretch(1);
        row->addWidget(picker);
        return picker;
    };
    m_serverPicker = makePicker("serverPicker", QStringLiteral("서버"));
    // activated fires only for user choices. The empty id belongs to the "all servers" entry and
    // clears serverID.
    connect(m_serverPicker, &QComboBox::activated, this, [this](int index) {
        const QString id = m_serverPicker->itemData(index).toString();
        save([&](ExperimentAlertRule& rule) {
            rule.serverID = id.isEmpty() ? std::nullopt : UUID::fromString(id.toStdString());
        });
    });
    // Non-experiment kinds leave m_runPicker null, and showRule checks for that.
    if (!alertRuleEditorRows(m_rule.kind).run) {
        return;
    }
    m_runPicker = makePicker("runPicker", QStringLiteral("실험"));
    connect(m_runPicker, &QComboBox::activated, this, [this](int index) {
        const QString id = m_runPicker->itemData(index).toString();
        save([&](ExperimentAlertRule& rule) {
            rule.runID = id.isEmpty() ? std::nullopt : std::optional<std::string>(id.toStdString());
        });
    });
}

void ExperimentAlertRuleEditor::buildMetricRow() {
    if (!alertRuleEditorRows(m_rule.kind).metric) {
        return;
    }
    auto* row = addRow(static_cast<QVBoxLayout*>(layout()));
    m_metricName = new QLineEdit(this);
    m_metricName->setObjectName("metricNameField");
    m_metricName->setPlaceholderText(QStringLiteral("metric 이름"));
    // Every character saves; an emptied field stores an empty name, not an absent one.
    connect(m_metricName, &QLineEdit::textEdited, this, [this](const QString& text) {
        save([&](ExperimentAlertRule& rule) { rule.metricName = text.toStdString(); });
    });
    // Metric kinds put the threshold beside the name. Their editor rows have threshold false, so
    // buildThresholdRow adds no second field and m_threshold is assigned at most once.
    m_threshold = makeThresholdField(this);
    // Committed on editingFinished (Return or focus loss) rather than on each keystroke, so a
    // half-typed number is not saved.
    connect(m_threshold, &QLineEdit::editingFinished, this, [this] { commitThreshold(m_threshold); });
    row->addWidget(m_metricName, 1);
    row->addWidget(m_threshold);
}

void ExperimentAlertRuleEditor::buildThresholdRow() {
    const AlertRuleEditorRows rows = alertRuleEditorRows(m_rule.kind);
    if (!rows.threshold) {
        return;
    }
    auto* row = addRow(static_cast<QVBoxLayout*>(layout()));
    auto* label = new ToneLabel(QString::fromUtf8(rows.thresholdLabel), Tone::primary, this);
    label->setFont(settingsFont(SettingsTextStyle::callout));
    m_threshold = makeThresholdField(this);
    connect(m_threshold, &QLineEdit::editingFinished, this, [this] { commitThreshold(m_threshold); });
    auto* unit = new ToneLabel(QString::fromUtf8(rows.thresholdUnit), Tone::secondary, this);
    unit->setObjectName("thresholdUnit");
    row->addWidget(label);
    row->addStretch(1);
    row->addWidget(m_threshold);
    row->addWidget(unit);
}

void ExperimentAlertRuleEditor::buildSteppers() {
    auto* column = static_cast<QVBoxLayout*>(layout());
    // Kinds without a duration label get no duration stepper and m_duration stays null; every kind
    // gets a cooldown stepper.
    if (alertRuleEditorRows(m_rule.kind).durationLabel) {
        // Minutes from 1 to 1440 in steps of 5. The handler stores them back as seconds, for
        // example 15 as 900.
        m_duration = new SettingsStepper(kDurationMinutesMinimum, kRuleMinutesMaximum, kRuleMinutesIncrement, this);
        m_duration->setObjectName("durationStepper");
        m_duration->label()->setFont(settingsFont(SettingsTextStyle::callout));
        m_duration->setStepHandler([this](int minutes) {
            save([minutes](ExperimentAlertRule& rule) { rule.durationSeconds = secondsFromMinutes(minutes); });
        });
        column->addWidget(m_duration);
    }
    m_cooldown = new SettingsStepper(kCooldownMinutesMinimum, kRuleMinutesMaximum, kRuleMinutesIncrement, this);
    m_cooldown->setObjectName("cooldownStepper");
    m_cooldown->label()->setTone(Tone::secondary);
    m_cooldown->label()->setFont(settingsFont(SettingsTextStyle::caption));
    m_cooldown->setStepHandler([this](int minutes) {
        save([minutes](ExperimentAlertRule& rule) { rule.cooldownSeconds = secondsFromMinutes(minutes); });
    });
    column->addWidget(m_cooldown);
}

void ExperimentAlertRuleEditor::showPickerEntries(QComboBox* picker,
                                                  const std::vector<std::pair<QString, QString>>& entries,
                                                  const QString& chosen) {
    const QSignalBlocker blocker(picker);
    // The items are rebuilt only when a title or id differs, so an unchanged list is not cleared
    // and refilled. The blocker keeps the clear and the reselect from emitting.
    bool same = picker->count() == int(entries.size());
    for (int index = 0; same && index < picker->count(); ++index) {
        same = picker->itemText(index) == entries[std::size_t(index)].first &&
               picker->itemData(index).toString() == entries[std::size_t(index)].second;
    }
    if (!same) {
        picker->clear();
        for (const auto& [title, id] : entries) {
            picker->addItem(title, id);
        }
    }
    // An id that matches no entry shows no selection; the rule keeps it until the user picks another.
    picker->setCurrentIndex(picker->findData(chosen));
}

void ExperimentAlertRuleEditor::showRule(const ExperimentAlertRule& rule,
                                         const std::vector<ServerConfiguration>& servers,
                                         const std::vector<ExperimentRunSummary>& runs) {
    // m_rule is replaced wholesale, so later saves start from the rule just shown.
    m_rule = rule;
    {
        const QSignalBlocker blocker(m_enabled);
        m_enabled->setChecked(rule.isEnabled);
    }
    // The first entry always has an empty id, which matches a rule with no serverID.
    std::vector<std::pair<QString, QString>> serverEntries{{QStringLiteral("모든 서버"), QString()}};
    for (const auto& server : servers) {
        serverEntries.emplace_back(QString::fromStdString(server.displayName),
                                   QString::fromStdString(server.id.uuidString()));
    }
    showPickerEntries(m_serverPicker, serverEntries,
                      rule.serverID ? QString::fromStdString(rule.serverID->uuidString()) : QString());
    if (m_runPicker) {
        std::vector<std::pair<QString, QString>> runEntries{{QStringLiteral("모든 실험"), QString()}};
        for (const auto& run : runs) {
            runEntries.emplace_back(QString::fromStdString(run.name), QString::fromStdString(run.runID));
        }
        // A rule without runID passes an empty id, which selects "all runs".
        showPickerEntries(m_runPicker, runEntries, QString::fromStdString(rule.runID.value_or("")));
    }
    if (m_metricName) {
        showText(m_metricName, QString::fromStdString(rule.metricName.value_or("")));
    }
    // showText tolerates a null m_threshold, so kinds without a threshold field pass through
    // unchanged.
    showText(m_threshold, thresholdText(rule.threshold));
    if (m_duration) {
        // For example, 900 stored seconds show as 15, labelled with the kind's duration label and
        // 15.
        const int minutes = minutesFromSeconds(rule.durationSeconds);
        m_duration->setValue(minutes, QStringLiteral("%1 %2분")
                                          .arg(QString::fromUtf8(alertRuleEditorRows(rule.kind).durationLabel))
                                          .arg(minutes));
    }
    const int cooldown = minutesFromSeconds(rule.cooldownSeconds);
    m_cooldown->setValue(cooldown, QStringLiteral("재알림 대기 %1분").arg(cooldown));
}

bool ExperimentAlertRuleEditor::hasFocusWithin() const {
    // True when the widget holding focus lies inside this editor, for example the metric name
    // field while the user types.
    const QWidget* focused = QApplication::focusWidget();
    return focused && isAncestorOf(focused);
}

void ExperimentAlertRuleEditor::save(const std::function<void(ExperimentAlertRule&)>& change) {
    // m_rule is updated before onSave runs, so a callback that reads the editor or shows a rule
    // again starts from the edit.
    ExperimentAlertRule edited = m_rule;
    change(edited);
    m_rule = edited;
    if (m_actions.onSave) {
        m_actions.onSave(edited);
    }
}

void ExperimentAlertRuleEditor::commitThreshold(QLineEdit* field) {
    const QString text = field->text().trimmed();
    // Compares with the stored value's own text, so trimmed "82" against a stored 82 saves
    // nothing.
    if (text == thresholdText(m_rule.threshold)) {
        return; // focus left an unchanged field
    }
    // An empty field clears the threshold. For temperature rules, the menu bar then falls back to
    // kDefaultTemperatureThreshold.
    if (text.isEmpty()) {
        save([](ExperimentAlertRule& rule) { rule.threshold.reset(); });
        return;
    }
    bool parsed = false;
    // Parsed in the same default locale thresholdText writes with, so a decimal comma round-trips
    // in locales that use one.
    const double value = QLocale().toDouble(text, &parsed);
    // Text that is not a number leaves the stored threshold as it is.
    if (parsed && std::isfinite(value)) {
        save([value](ExperimentAlertRule& rule) { rule.threshold = value; });
    }
}

void ExperimentAlertRuleEditor::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QColor rule = palette().color(QPalette::WindowText);
    // A fixed alpha of 0.1 (0.4 × 0.25), not scaled by the colour's own alpha, for a 1-pixel
    // separator along the bottom edge.
    rule.setAlphaF(0.4f * 0.25f);
    painter.fillRect(QRect(0, height() - 1, width(), 1), rule);
}

} // namespace halvorin
