// The settings window: its fixed size, its tabs in order, the place of the updates tab, one window that is
// re-raised rather than duplicated, closing it from the keyboard, a tab bar that shows when the keyboard brings the
// focus to it, check boxes that read as clearly in dark as in light, and a theme change that reaches the open window.

#include "views/settings/SettingsWindow.h"
#include "SettingsWidgetFixture.h"
#include "design/Theme.h"
#include "views/dashboard/AppearanceFollower.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QStyleOptionButton>
#include <QTabBar>
#include <QTabWidget>

#include <algorithm>
#include <cmath>

namespace halvorin::testsupport {
namespace {

class SettingsWindowTest : public SettingsWidgetFixture {};

// The contrast ratio of two colours by their relative luminance (1 for equal colours, 21 for black on white).
double contrastRatio(const QColor& a, const QColor& b) {
    auto luminance = [](const QColor& c) {
        auto channel = [](double v) {
            return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double high = std::max(luminance(a), luminance(b));
    const double low = std::min(luminance(a), luminance(b));
    return (high + 0.05) / (low + 0.05);
}

// The weakest contrast between an empty check box's frame and the window behind it, over every check box of every
// tab, under `palette`.
double weakestEmptyCheckBoxFrameContrast(DashboardStore& store, const Clock& clock, const QPalette& palette) {
    QApplication::setPalette(palette);
    SettingsWindow window(
        store, [](QWidget*) { return false; }, clock);
    window.show();
    double weakest = 21;
    int measured = 0;
    for (int tab = 0; tab < window.tabs()->count(); ++tab) {
        window.tabs()->setCurrentIndex(tab);
        QApplication::processEvents();
        for (QCheckBox* box : window.tabs()->widget(tab)->findChildren<QCheckBox*>()) {
            if (!box->isVisible() || box->isChecked()) {
                continue;
            }
            QStyleOptionButton option;
            option.initFrom(box);
            const QRect indicator = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
            const QImage shot = box->grab().toImage();
            // The frame's left edge, halfway down, against the window colour the box is drawn on.
            const QColor frame = shot.pixelColor(indicator.left(), indicator.center().y());
            weakest = std::min(weakest, contrastRatio(frame, box->palette().color(QPalette::Window)));
            ++measured;
        }
    }
    EXPECT_GT(measured, 0);
    return weakest;
}

// The strongest contrast between a pixel of a widget, as its parent draws it, and the parent's window colour: that of
// its text, when it shows any.
double strongestContrastOver(const QWidget& widget) {
    const QWidget& parent = *widget.parentWidget();
    const QImage shot = const_cast<QWidget&>(parent).grab(widget.geometry()).toImage();
    const QColor behind = parent.palette().color(QPalette::Window);
    double strongest = 1;
    for (int y = 0; y < shot.height(); ++y) {
        for (int x = 0; x < shot.width(); ++x) {
            strongest = std::max(strongest, contrastRatio(shot.pixelColor(x, y), behind));
        }
    }
    return strongest;
}

TEST_F(SettingsWindowTest, FixedSizeWithTheTabsInOrderAndTheUpdatesTabLast) {
    makeStore();
    SettingsWindow window(
        *store, [](QWidget*) { return false; }, clock);
    window.show();
    EXPECT_EQ(window.size(), QSize(620, 520));
    EXPECT_EQ(window.minimumSize(), window.maximumSize());
    QStringList titles;
    for (int index = 0; index < window.tabs()->count(); ++index) {
        titles << window.tabs()->tabText(index);
    }
    EXPECT_EQ(titles, (QStringList{"일반", "서버", "알림"}));

    window.setUpdatesTab(new QLabel("updates"));
    auto* replacement = new QLabel("updates again");
    window.setUpdatesTab(replacement);
    ASSERT_EQ(window.tabs()->count(), 4);
    EXPECT_EQ(window.tabs()->tabText(3), "업데이트");
    EXPECT_EQ(window.tabs()->widget(3), replacement);
}

TEST_F(SettingsWindowTest, OpenerReusesTheWindowUntilItIsClosed) {
    makeStore();
    int updatesTabsMade = 0;
    SettingsWindowOpener opener(*store, [&] {
        ++updatesTabsMade;
        return new QLabel("updates");
    });
    SettingsWindow* first = opener.open();
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(first->tabs()->tabText(3), "업데이트");
    EXPECT_EQ(opener.open(), first);

    first->close();
    ASSERT_TRUE(processEventsUntil([&] { return opener.window() == nullptr; }));
    SettingsWindow* second = opener.open();
    EXPECT_NE(second, nullptr);
    EXPECT_TRUE(second->isVisible());
    EXPECT_EQ(updatesTabsMade, 2);
}

TEST_F(SettingsWindowTest, EscAndCtrlWCloseTheWindowUnlessTheFocusedControlUsesTheKey) {
    makeStore();
    enum class Focus { tabBar, textField, openPickerList };
    struct Case {
        const char* name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        Focus focus;
        bool closes;
    };
    const Case cases[] = {
        {"Esc on the tab bar", Qt::Key_Escape, Qt::NoModifier, Focus::tabBar, true},
        {"Ctrl+W on the tab bar", Qt::Key_W, Qt::ControlModifier, Focus::tabBar, true},
        {"Esc in a text field", Qt::Key_Escape, Qt::NoModifier, Focus::textField, true},
        {"Ctrl+W in a text field", Qt::Key_W, Qt::ControlModifier, Focus::textField, true},
        {"Esc closes an open picker list, not the window", Qt::Key_Escape, Qt::NoModifier, Focus::openPickerList,
         false},
    };
    for (const auto& c : cases) {
        SettingsWindowOpener opener(*store);
        SettingsWindow* window = opener.open();
        showActive(window);
        QWidget* target = nullptr;
        auto* picker = child<QComboBox>(window, "appearancePicker");
        switch (c.focus) {
        case Focus::tabBar:
            target = window->tabs()->tabBar();
            break;
        case Focus::textField:
            target = child<QLineEdit>(window, "pairingCodeField");
            break;
        case Focus::openPickerList:
            picker->showPopup();
            ASSERT_TRUE(processEventsUntil([picker] { return picker->view()->isVisible(); })) << c.name;
            target = picker->view();
            break;
        }
        target->setFocus();
        settle();
        QTest::keyClick(target, c.key, c.modifiers);
        settle();
        // One read of the guarded pointer: a second read could find the window gone, and an optimising compiler
        // rightly warns about dereferencing it.
        const SettingsWindow* const open = opener.window();
        EXPECT_EQ(open == nullptr || !open->isVisible(), c.closes) << c.name;
        if (c.focus == Focus::openPickerList) {
            EXPECT_FALSE(picker->view()->isVisible()) << c.name;
        }
    }
}

TEST_F(SettingsWindowTest, TheTabBarIsClearlyMarkedWhenTheKeyboardBringsTheFocusToIt) {
    makeStore();
    const QPalette original = QApplication::palette();
    struct Case {
        const char* name;
        QPalette palette;
    };
    const Case cases[] = {{"light", Theme::light()}, {"dark", Theme::dark()}};
    for (const auto& c : cases) {
        QApplication::setPalette(c.palette);
        SettingsWindow window(
            *store, [](QWidget*) { return false; }, clock);
        showActive(&window);
        QTabBar* bar = window.tabs()->tabBar();
        bar->setFocus();
        QTest::keyClick(bar, Qt::Key_Tab);
        ASSERT_NE(QApplication::focusWidget(), bar) << c.name;
        settle();
        const QImage elsewhere = bar->grab().toImage();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
        ASSERT_EQ(QApplication::focusWidget(), bar) << c.name;
        settle();
        const QImage focused = bar->grab().toImage();
        ASSERT_EQ(focused.size(), elsewhere.size()) << c.name;
        // A mark one can see: pixels that change by at least 3:1, as a focus indicator should.
        int marked = 0;
        for (int y = 0; y < focused.height(); ++y) {
            for (int x = 0; x < focused.width(); ++x) {
                marked += contrastRatio(focused.pixelColor(x, y), elsewhere.pixelColor(x, y)) >= 3 ? 1 : 0;
            }
        }
        EXPECT_GE(marked, 100) << c.name << ": " << marked << " pixels change clearly when the tab bar takes the focus";
    }
    QApplication::setPalette(original);
}

TEST_F(SettingsWindowTest, EmptyCheckBoxesReadAsClearlyInDarkAsInLight) {
    makeStore();
    const QPalette original = QApplication::palette();
    const double light = weakestEmptyCheckBoxFrameContrast(*store, clock, Theme::light());
    const double dark = weakestEmptyCheckBoxFrameContrast(*store, clock, Theme::dark());
    QApplication::setPalette(original);
    EXPECT_GE(light, 1.5);
    EXPECT_GE(dark, light);
}

TEST_F(SettingsWindowTest, TheTypedPairingCodeReadsClearlyAfterTheThemeChangesUnderTheOpenWindow) {
    makeStore();
    const QPalette original = QApplication::palette();
    struct Case {
        const char* name;
        AppAppearance from;
        AppAppearance to;
    };
    const Case cases[] = {
        {"light to dark", AppAppearance::light, AppAppearance::dark},
        {"dark to light", AppAppearance::dark, AppAppearance::light},
    };
    for (const auto& c : cases) {
        store->setAppearance(c.from);
        dashboard::AppearanceFollower follower(*store, original);
        SettingsWindow window(
            *store, [](QWidget*) { return false; }, clock);
        window.show();
        auto* field = child<QLineEdit>(&window, "pairingCodeField");
        field->setText(QStringLiteral("ABCD-EFGH-JKLM"));
        settle();
        const double before = strongestContrastOver(*field);

        store->setAppearance(c.to);
        settle();
        ASSERT_EQ(QApplication::palette().color(QPalette::Window),
                  (c.to == AppAppearance::dark ? Theme::dark() : Theme::light()).color(QPalette::Window));
        EXPECT_GE(before, 7) << c.name;
        EXPECT_GE(strongestContrastOver(*field), 7) << c.name;
    }
    QApplication::setPalette(original);
}

} // namespace
} // namespace halvorin::testsupport
