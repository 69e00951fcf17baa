// The hub section: the pairing field's live formatting, pasting and connecting, and the sync state it shows.

#include "views/settings/MacHubSection.h"
#include "SettingsWidgetFixture.h"
#include "design/AppPalette.h"

#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QLineEdit>
#include <QTest>

#include <memory>

namespace halvorin::testsupport {
namespace {

class MacHubSectionTest : public SettingsWidgetFixture {
protected:
    void SetUp() override {
        makeStore();
        section = std::make_unique<MacHubSection>(*store);
        section->resize(560, 400);
        showActive(section.get());
        field = child<QLineEdit>(section.get(), "pairingCodeField");
        connectButton = child<ToneButton>(section.get(), "connectButton");
        coordinator->calls.clear();
    }
    void type(const QString& keys) {
        field->setFocus();
        QTest::keyClicks(field, keys);
    }
    ToneLabel* label(const char* name) { return child<ToneLabel>(section.get(), name); }

    std::unique_ptr<MacHubSection> section;
    QLineEdit* field = nullptr;
    ToneButton* connectButton = nullptr;
};

TEST_F(MacHubSectionTest, TypingIsReformattedAsItGoes) {
    type("2345 6789 abcd");
    EXPECT_EQ(field->text(), "2345-6789-ABCD");
    EXPECT_TRUE(connectButton->isEnabled());
    EXPECT_EQ(connectButton->paintedColor(), toneColor(Tone::teal, connectButton->palette()));

    type("E");
    EXPECT_EQ(field->text(), "2345-6789-ABCD") << "a thirteenth character was kept";
}

TEST_F(MacHubSectionTest, InvalidCharactersChangeNothingAndNoDashIsLeftBehind) {
    type("abcd0O1I");
    EXPECT_EQ(field->text(), "ABCD");
    type("e");
    EXPECT_EQ(field->text(), "ABCD-E");
    QTest::keyClick(field, Qt::Key_Backspace);
    EXPECT_EQ(field->text(), "ABCD");
    EXPECT_FALSE(connectButton->isEnabled());
    EXPECT_EQ(connectButton->paintedColor(), toneColor(Tone::secondary, connectButton->palette()));
}

TEST_F(MacHubSectionTest, CursorStaysAfterTheCharacterItFollowed) {
    type("abcdefgh");
    field->setCursorPosition(2); // between B and C
    QTest::keyClicks(field, "x");
    EXPECT_EQ(field->text(), "ABXC-DEFG-H");
    EXPECT_EQ(field->cursorPosition(), 3);
}

TEST_F(MacHubSectionTest, PastingTakesOnlyAWholeCode) {
    QGuiApplication::clipboard()->setText("abcd-efgh-jklm");
    QTest::mouseClick(child<ToneButton>(section.get(), "pasteButton"), Qt::LeftButton);
    EXPECT_EQ(field->text(), "ABCD-EFGH-JKLM");
    EXPECT_TRUE(coordinator->pairRequests.empty()) << "pasting connected by itself";

    QGuiApplication::clipboard()->setText("hello");
    QTest::mouseClick(child<ToneButton>(section.get(), "pasteButton"), Qt::LeftButton);
    EXPECT_EQ(field->text(), "ABCD-EFGH-JKLM");
}

TEST_F(MacHubSectionTest, ReturnConnectsOnlyWithTwelveCharacters) {
    type("ABCDEFGHJKL");
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_TRUE(coordinator->pairRequests.empty());
    type("M");
    QTest::keyClick(field, Qt::Key_Return);
    ASSERT_EQ(coordinator->pairRequests.size(), 1u);
    EXPECT_EQ(coordinator->pairRequests[0].code, "ABCD-EFGH-JKLM") << "the grouped form goes as typed";
}

TEST_F(MacHubSectionTest, SuccessEmptiesTheFieldAndFailureKeepsIt) {
    type("ABCDEFGHJKLM");
    QTest::mouseClick(connectButton, Qt::LeftButton);
    ASSERT_EQ(coordinator->pairRequests.size(), 1u);
    coordinator->pairRequests[0].completion(false);
    EXPECT_EQ(field->text(), "ABCD-EFGH-JKLM");

    QTest::mouseClick(connectButton, Qt::LeftButton);
    ASSERT_EQ(coordinator->pairRequests.size(), 2u);
    coordinator->pairRequests[1].completion(true);
    EXPECT_EQ(field->text(), "");
    EXPECT_FALSE(connectButton->isEnabled());
}

TEST_F(MacHubSectionTest, PairingThatEndsAfterTheWindowIsGoneTouchesNothing) {
    type("ABCDEFGHJKLM");
    QTest::keyClick(field, Qt::Key_Return);
    ASSERT_EQ(coordinator->pairRequests.size(), 1u);
    section.reset();
    coordinator->pairRequests[0].completion(true);
}

TEST_F(MacHubSectionTest, CommandButtonsReachTheStore) {
    QTest::mouseClick(child<ToneButton>(section.get(), "unpairButton"), Qt::LeftButton);
    QTest::mouseClick(child<ToneButton>(section.get(), "syncNowButton"), Qt::LeftButton);
    QTest::mouseClick(child<ToneButton>(section.get(), "testAlertButton"), Qt::LeftButton);
    EXPECT_EQ(coordinator->calls, (std::vector<std::string>{"unpairMobile", "syncCloudNow", "sendTestCloudAlert"}));
}

TEST_F(MacHubSectionTest, UnavailableSyncIsAmberWithItsMessage) {
    MonitoringState state;
    state.cloudSyncState = CloudSyncState::unavailable("Mac을 모바일 앱과 연결하세요.");
    state.cloudDiagnosticMessage = "연결하지 못했습니다: 코드가 만료되었습니다.";
    publish(state);
    EXPECT_EQ(label("syncStateText")->text(), "모바일 연결 필요");
    EXPECT_EQ(label("syncStateText")->tone(), Tone::amber);
    EXPECT_EQ(child<ColorDot>(section.get(), "syncDot")->color(), AppPalette::amber.qColor());
    auto* note = child<MinimalSettingsNote>(section.get(), "syncUnavailableNote");
    EXPECT_TRUE(note->isVisible());
    EXPECT_EQ(note->text(), "Mac을 모바일 앱과 연결하세요.");
    EXPECT_EQ(child<MinimalSettingsNote>(section.get(), "cloudDiagnosticNote")->tone(), Tone::amber);

    state.cloudSyncState = CloudSyncState::idle();
    publish(state);
    EXPECT_EQ(label("syncStateText")->text(), "모바일 동기화됨");
    EXPECT_EQ(label("syncStateText")->tone(), Tone::secondary);
    EXPECT_FALSE(note->isVisible());
    EXPECT_EQ(child<MinimalSettingsNote>(section.get(), "cloudDiagnosticNote")->tone(), Tone::teal);
}

TEST_F(MacHubSectionTest, PendingCountShowsFromOne) {
    EXPECT_FALSE(label("pendingCountText")->isVisible());
    MonitoringState state;
    state.cloudPendingItemCount = 1;
    publish(state);
    EXPECT_TRUE(label("pendingCountText")->isVisible());
    EXPECT_EQ(label("pendingCountText")->text(), "전송 대기 1");
}

TEST_F(MacHubSectionTest, LoginToggleFollowsTheSystemsAnswer) {
    loginItem =
        std::make_shared<FakeLoginItemManager>(LoginItemStatus::notRegistered, FakeLoginItemManager::OnSet::nothing);
    store.reset();
    section.reset();
    SetUp();
    auto* toggle = child<QCheckBox>(section.get(), "launchAtLoginToggle");
    QTest::mouseClick(toggle, Qt::LeftButton);
    ASSERT_TRUE(processEventsUntil([&] { return store->loginItemErrorMessage().has_value(); }));
    settle();
    EXPECT_FALSE(toggle->isChecked()) << "the switch kept the click instead of the system's answer";
    EXPECT_TRUE(child<MinimalSettingsNote>(section.get(), "loginItemNote")->isVisible());
}

TEST_F(MacHubSectionTest, SleepNoticeAndStorageNoteFollowThePublishedState) {
    EXPECT_FALSE(child<QWidget>(section.get(), "preventingSleepNotice")->isVisible());
    MonitoringState state;
    state.isPreventingSleep = true;
    state.storageErrorMessage = "데이터베이스를 열지 못했습니다.";
    publish(state);
    EXPECT_TRUE(child<QWidget>(section.get(), "preventingSleepNotice")->isVisible());
    EXPECT_EQ(child<MinimalSettingsNote>(section.get(), "storageNote")->text(), "데이터베이스를 열지 못했습니다.");

    QTest::mouseClick(child<QCheckBox>(section.get(), "preventSleepToggle"), Qt::LeftButton);
    EXPECT_TRUE(store->preventSleepWhileActive());
}

} // namespace
} // namespace halvorin::testsupport
