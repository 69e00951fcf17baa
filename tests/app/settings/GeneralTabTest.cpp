// The general tab writes the store only when the user acts, and shows the store's values otherwise.

#include "views/settings/GeneralTab.h"
#include "SettingsWidgetFixture.h"
#include "design/AppPalette.h"
#include "views/settings/MacHubSection.h"

#include <QCheckBox>
#include <QComboBox>
#include <QSlider>
#include <QTest>

#include <memory>

namespace halvorin::testsupport {
namespace {

class GeneralTabTest : public SettingsWidgetFixture {
protected:
    GeneralTab& makeTab() {
        if (!store) {
            makeStore();
        }
        tab = std::make_unique<GeneralTab>(*store, [this](QWidget*) {
            ++confirmations;
            return confirmAnswer;
        });
        tab->resize(580, 440);
        showActive(tab.get());
        return *tab;
    }
    ToneLabel* text(const char* name) { return child<ToneLabel>(tab.get(), name); }

    std::unique_ptr<GeneralTab> tab;
    int confirmations = 0;
    bool confirmAnswer = false;
};

TEST_F(GeneralTabTest, StoredPollIntervalOutsideTheSliderStaysUntilTheSliderMoves) {
    defaults->setDouble(SettingsKey::pollInterval, 30);
    makeStore();
    makeTab();
    auto* slider = child<QSlider>(tab.get(), "pollIntervalSlider");
    EXPECT_EQ(slider->value(), 15);
    EXPECT_EQ(text("pollIntervalText")->text(), "30초");

    // Refreshes from unrelated changes never write the clamped value back.
    store->setIsAlwaysOnTop(true);
    settle();
    tab->refresh();
    EXPECT_EQ(store->pollInterval(), 30);
    EXPECT_EQ(defaults->doubleValue(SettingsKey::pollInterval), 30);

    slider->triggerAction(QAbstractSlider::SliderSingleStepSub);
    EXPECT_EQ(store->pollInterval(), 14);
    settle();
    EXPECT_EQ(text("pollIntervalText")->text(), "14초");
}

TEST_F(GeneralTabTest, PollIntervalTextTruncatesAndFollowsTheSliderEnds) {
    makeTab();
    auto* slider = child<QSlider>(tab.get(), "pollIntervalSlider");
    slider->triggerAction(QAbstractSlider::SliderToMinimum);
    settle();
    EXPECT_EQ(text("pollIntervalText")->text(), "1초");
    slider->triggerAction(QAbstractSlider::SliderToMaximum);
    settle();
    EXPECT_EQ(text("pollIntervalText")->text(), "15초");
    store->setPollInterval(3.9);
    settle();
    EXPECT_EQ(text("pollIntervalText")->text(), "3초");
}

TEST_F(GeneralTabTest, ChoosingTheOtherRowsMetricShowsTheSwappedPair) {
    makeTab();
    auto* primary = child<QComboBox>(tab.get(), "primaryMetricPicker");
    auto* secondary = child<QComboBox>(tab.get(), "secondaryMetricPicker");
    ASSERT_EQ(primary->currentText(), "GPU 사용률");
    ASSERT_EQ(secondary->currentText(), "VRAM");
    ASSERT_EQ(primary->count(), 4);

    secondary->setCurrentIndex(0); // what the popup does before it reports the user's choice
    emit secondary->activated(0);
    settle();
    EXPECT_EQ(store->miniPrimaryMetric(), MiniMetricKind::memory);
    EXPECT_EQ(store->miniSecondaryMetric(), MiniMetricKind::utilization);
    EXPECT_EQ(primary->currentText(), "VRAM");
    EXPECT_EQ(secondary->currentText(), "GPU 사용률");
}

TEST_F(GeneralTabTest, PickersAndTogglesShowValuesChangedElsewhereWithoutWriting) {
    makeTab();
    store->setAppearance(AppAppearance::dark);
    store->setLayoutMode(DashboardLayoutMode::micro);
    store->setAutomaticLayoutFromWindowSize(false);
    processEventsFor(std::chrono::milliseconds(200)); // the store's own background work lands
    const int writesBefore = defaults->writes;
    tab->refresh();
    tab->macHubSection()->refresh();
    EXPECT_EQ(defaults->writes, writesBefore) << "a refresh wrote to the settings";
    EXPECT_EQ(child<QComboBox>(tab.get(), "appearancePicker")->currentText(), "다크");
    EXPECT_EQ(child<QComboBox>(tab.get(), "layoutModePicker")->currentText(), "초미니");
    EXPECT_FALSE(child<QCheckBox>(tab.get(), "automaticLayoutToggle")->isChecked());

    QTest::mouseClick(child<QCheckBox>(tab.get(), "alwaysOnTopToggle"), Qt::LeftButton);
    EXPECT_TRUE(store->isAlwaysOnTop());
}

TEST_F(GeneralTabTest, ResetCardScaleIsDimmedAtExactlyOneAndSetsExactlyOne) {
    makeTab();
    auto* reset = child<ToneButton>(tab.get(), "resetCardScaleButton");
    EXPECT_FALSE(reset->isEnabled());
    QColor dimmed = toneColor(Tone::secondary, reset->palette());
    dimmed.setAlphaF(dimmed.alphaF() * 0.55f);
    EXPECT_EQ(reset->paintedColor(), dimmed);
    EXPECT_EQ(text("cardScaleText")->text(), "100%");

    child<QSlider>(tab.get(), "cardScaleSlider")->triggerAction(QAbstractSlider::SliderSingleStepSub);
    EXPECT_DOUBLE_EQ(store->gpuCardScale(), 0.95);
    settle();
    EXPECT_TRUE(reset->isEnabled());
    EXPECT_EQ(reset->paintedColor(), AppPalette::teal.qColor());
    EXPECT_EQ(text("cardScaleText")->text(), "95%");

    QTest::mouseClick(reset, Qt::LeftButton);
    EXPECT_EQ(store->gpuCardScale(), 1.0);
    settle();
    EXPECT_EQ(text("cardScaleText")->text(), "100%");
    EXPECT_FALSE(reset->isEnabled());
}

TEST_F(GeneralTabTest, CardScaleSliderReachesBothEnds) {
    makeTab();
    auto* slider = child<QSlider>(tab.get(), "cardScaleSlider");
    slider->triggerAction(QAbstractSlider::SliderToMinimum);
    EXPECT_DOUBLE_EQ(store->gpuCardScale(), 0.65);
    settle();
    EXPECT_EQ(text("cardScaleText")->text(), "65%");
    slider->triggerAction(QAbstractSlider::SliderToMaximum);
    EXPECT_DOUBLE_EQ(store->gpuCardScale(), 1.2);
}

TEST_F(GeneralTabTest, DeletingAllDataAsksFirstAndDeletesOnlyWhenConfirmed) {
    makeTab();
    coordinator->calls.clear();
    auto* button = child<ToneButton>(tab.get(), "deleteAllDataButton");
    confirmAnswer = false;
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(confirmations, 1);
    EXPECT_TRUE(coordinator->calls.empty()) << "cancel reached the coordinator";

    confirmAnswer = true;
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(confirmations, 2);
    EXPECT_EQ(coordinator->calls, std::vector<std::string>{"deleteAllStoredData"});
}

} // namespace
} // namespace halvorin::testsupport
