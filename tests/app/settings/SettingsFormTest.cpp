// The settings form components: notes that wrap, tones that follow the palette, and the stepper's ends.

#include "views/settings/SettingsForm.h"
#include "design/AppPalette.h"

#include <QApplication>
#include <QTest>
#include <gtest/gtest.h>

#include <optional>

namespace halvorin {
namespace {

// Six repeats of the sentence at 300 pixels must take more than three lines' height, which only a
// label that wraps reports.
TEST(SettingsNote, LongNoteWrapsInsteadOfBeingCut) {
    const QString sentence = QStringLiteral("Firebase에는 서버 이름과 GPU·실험·알림 요약만 저장합니다. ");
    MinimalSettingsNote note(sentence.repeated(6), Tone::secondary);
    const int oneLine = note.fontMetrics().height();
    EXPECT_TRUE(note.hasHeightForWidth());
    EXPECT_GT(note.heightForWidth(300), 3 * oneLine);
}

// The secondary tone is the label's WindowText colour at 55 % alpha, read when painted, so a
// palette set later is followed. Amber ignores the palette and uses AppPalette's colour.
TEST(SettingsToneLabel, SecondaryFollowsThePaletteAtPaintTime) {
    ToneLabel label(QStringLiteral("모바일 동기화됨"), Tone::secondary);
    QPalette dark = label.palette();
    dark.setColor(QPalette::WindowText, QColor(0xEC, 0xEC, 0xEE));
    label.setPalette(dark);
    QColor expected(0xEC, 0xEC, 0xEE);
    expected.setAlphaF(0.55f);
    EXPECT_EQ(label.paintedColor(), expected);
    label.setTone(Tone::amber);
    EXPECT_EQ(label.paintedColor(), AppPalette::amber.qColor());
}

// One case of a stepper end; nullopt means a click on that button called no handler.
struct StepperEnd {
    const char* name;
    int minimum;
    int value;
    bool decrementEnabled;
    bool incrementEnabled;
    std::optional<int> afterDecrement;
    std::optional<int> afterIncrement;
};

class SettingsStepperEnds : public ::testing::TestWithParam<StepperEnd> {};

// The range is minimum to 1440 with a step of 5. For example, 30 steps to 25 and 35, and 2000,
// above the range, steps down to 1440 rather than 1995.
TEST_P(SettingsStepperEnds, ShowsTheValueAsStoredAndStepsIntoTheRange) {
    const auto& c = GetParam();
    SettingsStepper stepper(c.minimum, 1440, 5);
    stepper.show();
    std::optional<int> stepped;
    stepper.setStepHandler([&](int value) { stepped = value; });
    stepper.setValue(c.value, QStringLiteral("%1분").arg(c.value));
    EXPECT_EQ(stepper.label()->text(), QStringLiteral("%1분").arg(c.value));
    EXPECT_EQ(stepper.decrementButton()->isEnabled(), c.decrementEnabled);
    EXPECT_EQ(stepper.incrementButton()->isEnabled(), c.incrementEnabled);
    QTest::mouseClick(stepper.decrementButton(), Qt::LeftButton);
    EXPECT_EQ(stepped, c.afterDecrement);
    stepped.reset();
    QTest::mouseClick(stepper.incrementButton(), Qt::LeftButton);
    EXPECT_EQ(stepped, c.afterIncrement);
    // A step only reports the new value to the handler; the shown value changes when setValue is
    // called again.
    EXPECT_EQ(stepper.value(), c.value) << "a step changed the shown value before the store answered";
}

// Minimum 0 with value 0 is not a case. With minimum 1, 0 steps up to 5 and 1 steps up to 6, each
// adding one step to the value. Each case is named by its name field.
INSTANTIATE_TEST_SUITE_P(Ends, SettingsStepperEnds,
                         ::testing::Values(StepperEnd{"inside", 1, 30, true, true, 25, 35},
                                           StepperEnd{"atTheBottom", 1, 1, false, true, std::nullopt, 6},
                                           StepperEnd{"atTheTop", 0, 1440, true, false, 1435, std::nullopt},
                                           StepperEnd{"aboveTheRange", 0, 2000, true, false, 1440, std::nullopt},
                                           StepperEnd{"belowTheRange", 1, 0, false, true, std::nullopt, 5}),
                         [](const auto& p) { return std::string(p.param.name); });

} // namespace
} // namespace halvorin
