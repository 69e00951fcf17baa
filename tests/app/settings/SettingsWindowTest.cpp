// The settings window: its fixed size, its tabs in order, the place of the updates tab, and one window that is
// re-raised rather than duplicated.

#include "views/settings/SettingsWindow.h"
#include "SettingsWidgetFixture.h"

#include <QLabel>
#include <QTabWidget>

namespace halvorin::testsupport {
namespace {

class SettingsWindowTest : public SettingsWidgetFixture {};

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

} // namespace
} // namespace halvorin::testsupport
