// The servers tab: edits reach the store's list, the port commits when its field finishes, rows are kept by id.

#include "views/settings/ServersTab.h"
#include "SettingsWidgetFixture.h"
#include "views/settings/ServerEditorRow.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QTest>

#include <memory>

namespace halvorin::testsupport {
namespace {

// Fixture with two servers, the first with accent 8AA4FF, loaded into the store and shown in a tab
// of fixed size.
class ServersTabTest : public SettingsWidgetFixture {
protected:
    void SetUp() override {
        first = server("A100 학습 서버", "gpu@a100.lab");
        first.accentHex = "8AA4FF";
        second = server("RTX 4090", "rtx");
        setUsersServers({first, second});
        makeStore();
        tab = std::make_unique<ServersTab>(*store);
        tab->resize(580, 440);
        showActive(tab.get());
    }
    // Rows are looked up by server id; expanding one shows its editor fields.
    ServerEditorRow* open(const UUID& id) {
        ServerEditorRow* row = tab->row(id);
        row->setExpanded(true);
        return row;
    }
    // Reads the store's current list, not the fixture's copies, so each check sees what the tab
    // wrote. A missing id throws, which fails the test at once.
    const ServerConfiguration& stored(const UUID& id) {
        for (const auto& s : store->servers()) {
            if (s.id == id) {
                return s;
            }
        }
        throw std::runtime_error("server not listed");
    }

    ServerConfiguration first;
    ServerConfiguration second;
    std::unique_ptr<ServersTab> tab;
};

// Text that is not an integer is neither stored nor overwritten. A number is stored only when the
// field finishes, and 70000 is then stored, persisted and sent to the coordinator as typed.
TEST_F(ServersTabTest, PortCommitsOnlyWhenTheFieldFinishesWithAnInteger) {
    auto* port = child<QLineEdit>(open(first.id), "portField");
    EXPECT_EQ(port->text(), "22");
    port->setFocus();
    port->selectAll();
    QTest::keyClicks(port, "abc");
    QTest::keyClick(port, Qt::Key_Return);
    EXPECT_EQ(stored(first.id).port, 22);
    EXPECT_EQ(port->text(), "abc") << "the user's text was replaced while the field had focus";
    // The focus is dropped before another row triggers a refresh, so the check covers a field
    // whose unparsed text is kept without focus.
    port->clearFocus();
    QTest::mouseClick(child<QCheckBox>(tab->row(second.id), "enabledToggle"), Qt::LeftButton);
    settle();
    EXPECT_EQ(port->text(), "abc") << "a refresh replaced text that did not parse";
    port->setFocus();

    port->selectAll();
    QTest::keyClicks(port, "70000");
    EXPECT_EQ(stored(first.id).port, 22) << "the port was written before the field finished";
    QTest::keyClick(port, Qt::Key_Return);
    EXPECT_EQ(stored(first.id).port, 70000);
    EXPECT_EQ(storedServers()[0].port, 70000);
    // serverUpdates holds each list sent to the coordinator; the last one must carry the new port.
    EXPECT_EQ(coordinator->serverUpdates.back()[0].port, 70000);
}

// Unlike the port, names are written on every key. A refresh reuses the same row object, so focus
// and cursor survive.
TEST_F(ServersTabTest, TextFieldsWriteEveryEditAndKeepFocusThroughRefreshes) {
    ServerEditorRow* row = open(first.id);
    auto* name = child<QLineEdit>(row, "displayNameField");
    name->setFocus();
    // Moves the cursor to the end without selecting, so the typed text appends instead of
    // replacing.
    name->end(false);
    QTest::keyClicks(name, " 2");
    EXPECT_EQ(stored(first.id).displayName, "A100 학습 서버 2");
    settle();
    EXPECT_TRUE(name->hasFocus());
    EXPECT_EQ(tab->row(first.id), row) << "the row was rebuilt";
    EXPECT_EQ(child<ToneLabel>(tab->row(first.id), "nameLabel")->text(), "A100 학습 서버 2");
}

// A swatch is chosen only when its name matches the stored accent string exactly.
TEST_F(ServersTabTest, SwatchRingFollowsTheExactAccentString) {
    ServerEditorRow* row = open(first.id);
    EXPECT_TRUE(child<AccentSwatch>(row, "swatch-8AA4FF")->isChosen());
    QTest::mouseClick(child<AccentSwatch>(row, "swatch-FF6B6B"), Qt::LeftButton);
    EXPECT_EQ(stored(first.id).accentHex, "FF6B6B");
    settle();
    EXPECT_TRUE(child<AccentSwatch>(row, "swatch-FF6B6B")->isChosen());
    EXPECT_FALSE(child<AccentSwatch>(row, "swatch-8AA4FF")->isChosen());

    // The same colour in lower case matches no palette entry, so every ring must be off.
    auto edited = store->servers();
    edited[0].accentHex = "ff6b6b";
    store->setServers(edited);
    settle();
    for (const char* hex : kServerAccentPalette) {
        EXPECT_FALSE(child<AccentSwatch>(row, QStringLiteral("swatch-%1").arg(hex))->isChosen()) << hex;
    }
}

// The test button is disabled only for an empty host. While a test runs, the button is disabled
// and the indicator shows in place of the diagnostic.
TEST_F(ServersTabTest, TestButtonNeedsAHostAndIsBusyWhileTesting) {
    ServerEditorRow* row = open(first.id);
    auto* host = child<QLineEdit>(row, "sshHostField");
    auto* test = child<ToneButton>(row, "testButton");
    host->setFocus();
    host->selectAll();
    QTest::keyClick(host, Qt::Key_Delete);
    settle();
    EXPECT_EQ(stored(first.id).sshHost, "");
    EXPECT_FALSE(test->isEnabled());
    QTest::keyClick(host, Qt::Key_Space);
    settle();
    EXPECT_TRUE(test->isEnabled()) << "a host of one space is not empty";

    host->selectAll();
    QTest::keyClicks(host, "gpu@a100.lab");
    QTest::mouseClick(test, Qt::LeftButton);
    settle();
    EXPECT_FALSE(test->isEnabled());
    EXPECT_TRUE(child<QWidget>(row, "testingIndicator")->isVisible());
    EXPECT_FALSE(child<QWidget>(row, "diagnostic")->isVisible());

    // Answers the pending probe for this host with an SSH error; the row must then show a titled
    // diagnostic and re-enable the button.
    source->fail("gpu@a100.lab", "ssh: Could not resolve hostname a100.lab: Name or service not known");
    ASSERT_TRUE(processEventsUntil([&] { return child<QWidget>(row, "diagnostic")->isVisible(); }));
    EXPECT_TRUE(test->isEnabled());
    EXPECT_FALSE(child<QWidget>(row, "testingIndicator")->isVisible());
    EXPECT_FALSE(child<ToneLabel>(row, "diagnosticTitle")->text().isEmpty());
}

// A standalone row fed results directly: a result whose suggestion is nullopt hides the suggestion
// label, and one with a suggestion shows it.
TEST_F(ServersTabTest, DiagnosticWithoutSuggestionHasNoThirdLine) {
    ServerEditorRow row(second, {});
    row.setExpanded(true);
    row.show();
    row.showServer(second, ConnectionTestState::result({false, "호스트를 찾을 수 없습니다", "rtx", std::nullopt}));
    EXPECT_TRUE(child<QWidget>(&row, "diagnostic")->isVisible());
    EXPECT_FALSE(child<ToneLabel>(&row, "diagnosticSuggestion")->isVisible());
    row.showServer(second, ConnectionTestState::result({true, "연결 준비 완료", "rtx · GPU 2개", "정상입니다."}));
    EXPECT_TRUE(child<ToneLabel>(&row, "diagnosticSuggestion")->isVisible());
}

// The toggle writes isEnabled at once; deleting the second server leaves only the first row shown.
TEST_F(ServersTabTest, EnabledToggleAndDeleteEditTheList) {
    ServerEditorRow* row = tab->row(second.id);
    QTest::mouseClick(child<QCheckBox>(row, "enabledToggle"), Qt::LeftButton);
    EXPECT_FALSE(stored(second.id).isEnabled);
    QTest::mouseClick(child<ToneButton>(open(second.id), "deleteServerButton"), Qt::LeftButton);
    settle();
    ASSERT_EQ(store->servers().size(), 1u);
    EXPECT_EQ(tab->shownOrder(), std::vector<UUID>{first.id});
}

// A click on the name label expands a row. Adding puts a collapsed row last and keeps the first
// row's object and expanded state. Reset shows the ids of initialServers in their order.
TEST_F(ServersTabTest, AddAppendsACollapsedRowAndResetRestoresTheDefaults) {
    ServerEditorRow* kept = tab->row(first.id);
    QTest::mouseClick(child<ToneLabel>(kept, "nameLabel"), Qt::LeftButton);
    ASSERT_TRUE(kept->isExpanded()) << "a click on the row's name did not open it";
    QTest::mouseClick(child<ToneButton>(tab.get(), "addServerButton"), Qt::LeftButton);
    settle();
    ASSERT_EQ(tab->shownOrder().size(), 3u);
    EXPECT_EQ(tab->shownOrder()[2], store->servers()[2].id);
    EXPECT_FALSE(tab->row(store->servers()[2].id)->isExpanded());
    EXPECT_EQ(tab->row(first.id), kept);
    EXPECT_TRUE(kept->isExpanded()) << "an open row closed when another was added";

    QTest::mouseClick(child<ToneButton>(tab.get(), "resetServersButton"), Qt::LeftButton);
    settle();
    std::vector<UUID> defaultIDs;
    for (const auto& s : ServerConfiguration::initialServers()) {
        defaultIDs.push_back(s.id);
    }
    EXPECT_EQ(tab->shownOrder(), defaultIDs);
}

} // namespace
} // namespace halvorin::testsupport
