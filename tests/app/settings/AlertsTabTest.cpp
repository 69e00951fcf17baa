// The alerts tab: the add menus, what each rule row shows, and rows that keep their edits, focus and place while
// saves and reloads run.

#include "views/settings/AlertsTab.h"
#include "SettingsWidgetFixture.h"
#include "views/settings/AlertRuleEditing.h"
#include "views/settings/AlertRuleEditor.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QTest>

#include <memory>

namespace halvorin::testsupport {
namespace {

using K = ExperimentAlertRuleKind;

class AlertsTabTest : public SettingsWidgetFixture {
protected:
    void SetUp() override {
        gpuServer = server("A100 학습 서버", "gpu@a100.lab");
        setUsersServers({gpuServer});
        makeStore();
        tab = std::make_unique<AlertsTab>(*store, clock);
        tab->resize(580, 440);
        showActive(tab.get());
    }
    // A rule as the coordinator lists it, stamped `age` seconds before now.
    ExperimentAlertRule listed(K kind, double age = 10) {
        ExperimentAlertRule rule = newAlertRule(kind, clock);
        rule.updatedAt = Date{clock.wallSeconds() - age};
        return rule;
    }
    void publishRules(std::vector<ExperimentAlertRule> rules) {
        MonitoringState state = *coordinator->state();
        state.experimentAlertRules = std::move(rules);
        publish(std::move(state));
    }
    ExperimentAlertRuleEditor* editor(const ExperimentAlertRule& rule) {
        auto* found = tab->editor(rule.id);
        if (!found) {
            throw std::runtime_error("no editor for " + rule.id);
        }
        return found;
    }
    SettingsStepper* stepper(const ExperimentAlertRule& rule, const char* name) {
        return child<SettingsStepper>(editor(rule), name);
    }

    ServerConfiguration gpuServer;
    std::unique_ptr<AlertsTab> tab;
};

TEST_F(AlertsTabTest, EmptyListsShowTheirCaptionsAndMenusListEveryKindInOrder) {
    EXPECT_TRUE(child<QWidget>(tab.get(), "experimentRulesEmpty")->isVisible());
    EXPECT_TRUE(child<QWidget>(tab.get(), "infrastructureRulesEmpty")->isVisible());
    const auto titles = [&](const char* button) {
        QStringList texts;
        for (QAction* action : child<QToolButton>(tab.get(), button)->menu()->actions()) {
            texts << action->text();
        }
        return texts;
    };
    QStringList experiment;
    for (K kind : experimentRuleKinds()) {
        experiment << QString::fromUtf8(displayName(kind));
    }
    QStringList infrastructure;
    for (K kind : infrastructureRuleKinds()) {
        infrastructure << QString::fromUtf8(displayName(kind));
    }
    EXPECT_EQ(titles("addExperimentRuleButton"), experiment);
    EXPECT_EQ(titles("addInfrastructureRuleButton"), infrastructure);
    ASSERT_EQ(experiment.size(), 6);
    ASSERT_EQ(infrastructure.size(), 5);
}

TEST_F(AlertsTabTest, AddingFromTheMenuSavesTheKindsDefaultsAndTheRowShowsThem) {
    child<QToolButton>(tab.get(), "addInfrastructureRuleButton")->menu()->actions().at(2)->trigger();
    ASSERT_EQ(coordinator->savedRules.size(), 1u);
    const ExperimentAlertRule added = coordinator->savedRules[0];
    EXPECT_EQ(added.kind, K::serverIdle);
    EXPECT_EQ(added.durationSeconds, 1800);
    EXPECT_TRUE(tab->shownOrder(false).empty()) << "the row came before the coordinator listed the rule";

    publishRules({added});
    EXPECT_EQ(child<QComboBox>(editor(added), "serverPicker")->currentText(), "모든 서버");
    EXPECT_EQ(stepper(added, "durationStepper")->label()->text(), "유휴 지속 30분");
    EXPECT_EQ(stepper(added, "cooldownStepper")->label()->text(), "재알림 대기 360분");
    EXPECT_EQ(editor(added)->findChild<QComboBox*>("runPicker"), nullptr);
    EXPECT_FALSE(child<QWidget>(tab.get(), "infrastructureRulesEmpty")->isVisible());
}

TEST_F(AlertsTabTest, RecoveredRuleStartsAtZeroCooldownWithNoWayDown) {
    const auto rule = listed(K::serverRecovered);
    publishRules({rule});
    EXPECT_EQ(stepper(rule, "cooldownStepper")->label()->text(), "재알림 대기 0분");
    EXPECT_FALSE(stepper(rule, "cooldownStepper")->decrementButton()->isEnabled());
    EXPECT_EQ(editor(rule)->findChild<SettingsStepper*>("durationStepper"), nullptr);
}

TEST_F(AlertsTabTest, MetricRuleShowsNameAndThresholdAndSavesEveryCharacter) {
    const auto rule = listed(K::metricAbove);
    publishRules({rule});
    auto* name = child<QLineEdit>(editor(rule), "metricNameField");
    EXPECT_EQ(name->text(), "loss");
    EXPECT_EQ(child<QLineEdit>(editor(rule), "thresholdField")->text(), "0.1");
    EXPECT_NE(editor(rule)->findChild<QComboBox*>("runPicker"), nullptr);

    name->setFocus();
    name->end(false);
    QTest::keyClicks(name, "_v");
    ASSERT_EQ(coordinator->savedRules.size(), 2u);
    EXPECT_EQ(coordinator->savedRules[0].metricName, "loss_");
    EXPECT_EQ(coordinator->savedRules[1].metricName, "loss_v");
    name->selectAll();
    QTest::keyClick(name, Qt::Key_Delete);
    EXPECT_EQ(coordinator->savedRules.back().metricName, std::optional<std::string>(""));
}

TEST_F(AlertsTabTest, ThresholdCommitsParsedNumbersAndEmptyMeansAbsent) {
    const auto rule = listed(K::temperatureAbove);
    publishRules({rule});
    auto* threshold = child<QLineEdit>(editor(rule), "thresholdField");
    EXPECT_EQ(threshold->text(), "82");
    EXPECT_EQ(child<ToneLabel>(editor(rule), "thresholdUnit")->text(), "°C");
    threshold->setFocus();
    threshold->selectAll();
    QTest::keyClicks(threshold, "85.5");
    EXPECT_TRUE(coordinator->savedRules.empty()) << "the threshold saved before the field finished";
    QTest::keyClick(threshold, Qt::Key_Return);
    ASSERT_EQ(coordinator->savedRules.size(), 1u);
    EXPECT_EQ(coordinator->savedRules[0].threshold, 85.5);

    threshold->selectAll();
    QTest::keyClicks(threshold, "warm");
    QTest::keyClick(threshold, Qt::Key_Return);
    EXPECT_EQ(coordinator->savedRules.size(), 1u) << "text that is not a number was saved";

    threshold->selectAll();
    QTest::keyClick(threshold, Qt::Key_Delete);
    QTest::keyClick(threshold, Qt::Key_Return);
    ASSERT_EQ(coordinator->savedRules.size(), 2u);
    EXPECT_FALSE(coordinator->savedRules[1].threshold.has_value());
}

TEST_F(AlertsTabTest, SteppersStayInRangeAndShowOutOfRangeValuesAsStored) {
    auto atOne = listed(K::stalled);
    atOne.durationSeconds = 60;
    auto outside = listed(K::etaWithin);
    outside.durationSeconds = 2000 * 60;
    outside.cooldownSeconds = 90;
    publishRules({atOne, outside});

    EXPECT_EQ(stepper(atOne, "durationStepper")->label()->text(), "갱신 없음 1분");
    EXPECT_FALSE(stepper(atOne, "durationStepper")->decrementButton()->isEnabled());
    EXPECT_EQ(stepper(outside, "durationStepper")->label()->text(), "남은 시간 2000분");
    EXPECT_FALSE(stepper(outside, "durationStepper")->incrementButton()->isEnabled());
    EXPECT_EQ(stepper(outside, "cooldownStepper")->label()->text(), "재알림 대기 1분");

    QTest::mouseClick(stepper(outside, "durationStepper")->decrementButton(), Qt::LeftButton);
    ASSERT_EQ(coordinator->savedRules.size(), 1u);
    EXPECT_EQ(coordinator->savedRules[0].durationSeconds, 1440 * 60) << "stepped down and clamped";
    QTest::mouseClick(stepper(outside, "cooldownStepper")->incrementButton(), Qt::LeftButton);
    ASSERT_EQ(coordinator->savedRules.size(), 2u);
    EXPECT_EQ(coordinator->savedRules[1].cooldownSeconds, 360);
    EXPECT_EQ(coordinator->savedRules[1].durationSeconds, 1440 * 60) << "the second edit undid the first";
}

TEST_F(AlertsTabTest, PendingCopyShowsUntilAReloadAtLeastAsNewArrives) {
    const auto rule = listed(K::failed);
    publishRules({rule});
    auto* cooldown = stepper(rule, "cooldownStepper");
    QTest::mouseClick(cooldown->incrementButton(), Qt::LeftButton);
    settle();
    EXPECT_TRUE(tab->hasPendingCopy(rule.id));
    EXPECT_EQ(cooldown->label()->text(), "재알림 대기 15분");

    // A reload that does not hold the edit yet (another rule changed) leaves the pending copy in place.
    publishRules({rule});
    EXPECT_EQ(cooldown->label()->text(), "재알림 대기 15분");
    QTest::mouseClick(cooldown->incrementButton(), Qt::LeftButton);
    ASSERT_EQ(coordinator->savedRules.size(), 2u);
    EXPECT_EQ(coordinator->savedRules[1].cooldownSeconds, 1200) << "the second edit started from the stale rule";

    auto stored = coordinator->savedRules[1];
    stored.updatedAt = Date{clock.wallSeconds() + 0.25};
    publishRules({stored});
    EXPECT_FALSE(tab->hasPendingCopy(rule.id));
    EXPECT_EQ(cooldown->label()->text(), "재알림 대기 20분");
}

TEST_F(AlertsTabTest, FailedSaveEndsThePendingCopy) {
    const auto rule = listed(K::failed);
    publishRules({rule});
    QTest::mouseClick(stepper(rule, "cooldownStepper")->incrementButton(), Qt::LeftButton);
    settle();
    ASSERT_TRUE(tab->hasPendingCopy(rule.id));
    MonitoringState state = *coordinator->state();
    state.storageErrorMessage = "알림 규칙을 저장하지 못했습니다: disk I/O error";
    publish(state);
    EXPECT_FALSE(tab->hasPendingCopy(rule.id));
    EXPECT_EQ(stepper(rule, "cooldownStepper")->label()->text(), "재알림 대기 10분");
}

TEST_F(AlertsTabTest, FocusedFieldIsNeverOverwrittenByAReload) {
    const auto rule = listed(K::metricBelow);
    publishRules({rule});
    auto* name = child<QLineEdit>(editor(rule), "metricNameField");
    name->setFocus();
    name->selectAll();
    QTest::keyClicks(name, "acc");
    // The reload of the first keystroke's save arrives while the user goes on typing.
    auto firstSave = coordinator->savedRules[0];
    firstSave.updatedAt = Date{clock.wallSeconds() + 1};
    publishRules({firstSave});
    EXPECT_EQ(name->text(), "acc");
    EXPECT_EQ(name->cursorPosition(), 3);
}

TEST_F(AlertsTabTest, RowDoesNotJumpWhileItIsEdited) {
    const auto newer = listed(K::metricAbove, 5);
    const auto older = listed(K::metricBelow, 50);
    publishRules({newer, older});
    ASSERT_EQ(tab->shownOrder(true), (std::vector<std::string>{newer.id, older.id}));
    ExperimentAlertRuleEditor* olderRow = editor(older);

    auto* name = child<QLineEdit>(olderRow, "metricNameField");
    name->setFocus();
    name->end(false);
    QTest::keyClicks(name, "2");
    auto saved = coordinator->savedRules.back();
    saved.updatedAt = Date{clock.wallSeconds() + 1};
    publishRules({saved, newer});
    EXPECT_EQ(tab->shownOrder(true), (std::vector<std::string>{newer.id, older.id})) << "the edited row moved";
    EXPECT_EQ(editor(older), olderRow);
    EXPECT_TRUE(name->hasFocus());

    name->clearFocus();
    settle();
    EXPECT_EQ(tab->shownOrder(true), (std::vector<std::string>{older.id, newer.id}));
}

TEST_F(AlertsTabTest, UnknownServerShowsNoChoiceAndIsKept) {
    auto rule = listed(K::vramAbove);
    rule.serverID = UUID::random();
    publishRules({rule});
    auto* picker = child<QComboBox>(editor(rule), "serverPicker");
    EXPECT_EQ(picker->currentIndex(), -1);
    EXPECT_EQ(picker->count(), 2);
    EXPECT_EQ(picker->itemText(1), "A100 학습 서버");
    EXPECT_TRUE(coordinator->savedRules.empty());

    picker->setCurrentIndex(1);
    emit picker->activated(1);
    ASSERT_EQ(coordinator->savedRules.size(), 1u);
    EXPECT_EQ(coordinator->savedRules[0].serverID, gpuServer.id);
}

TEST_F(AlertsTabTest, BannerToggleLeavesRulesEditableAndDeleteGoesToTheStore) {
    const auto rule = listed(K::serverDisconnected);
    publishRules({rule});
    auto* banner = child<QCheckBox>(tab.get(), "notificationsToggle");
    const bool before = store->notificationsEnabled();
    QTest::mouseClick(banner, Qt::LeftButton);
    EXPECT_EQ(store->notificationsEnabled(), !before);
    settle();
    EXPECT_EQ(tab->shownOrder(false), std::vector<std::string>{rule.id});
    EXPECT_TRUE(editor(rule)->isEnabled());

    coordinator->calls.clear();
    QTest::mouseClick(child<ToneButton>(editor(rule), "deleteRuleButton"), Qt::LeftButton);
    EXPECT_EQ(coordinator->calls, std::vector<std::string>{"deleteExperimentAlertRule:" + rule.id});
    publishRules({});
    EXPECT_EQ(tab->editor(rule.id), nullptr);
    EXPECT_TRUE(child<QWidget>(tab.get(), "infrastructureRulesEmpty")->isVisible());
}

} // namespace
} // namespace halvorin::testsupport
