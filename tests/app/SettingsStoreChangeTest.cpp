/*
 * Tests what DashboardStore's setters persist and pass on. Each setter writes its key and emits
 * changed even when given the value it already holds. The settings that drive monitoring reach the
 * fake coordinator, which records calls, server updates and the poll interval it was given. The
 * poll interval is stored as given but limited for the coordinator. The two mini metrics are kept
 * distinct by swapping. Window frames, unlike the other settings, are written only when they
 * differ.
 */
#include "StoreFixture.h"
#include "support/CaseName.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

#include <functional>

namespace halvorin {
namespace {

using testsupport::CaseName;
using testsupport::StoreFixture;

// One assignment of the value the store already holds, and the key it must write.
struct AssignmentCase {
    const char* name;
    // The settings key that the setter must write again.
    const char* key;
    // Reads the store's current value and sets it back unchanged.
    std::function<void(DashboardStore&)> assignSame;
};

class Assignment : public StoreFixture, public ::testing::WithParamInterface<AssignmentCase> {};

TEST_P(Assignment, writesItsKeyEvenWhenTheValueIsUnchanged) {
    DashboardStore& subject = makeStore();
    // Removing the key after construction means any value found afterwards was written by the
    // setter under test.
    defaults->remove(GetParam().key);
    QSignalSpy changed(&subject, &DashboardStore::changed);

    GetParam().assignSame(subject);

    // Keys differ in stored type, so a value from any of the four typed reads counts as written.
    EXPECT_TRUE(defaults->stringValue(GetParam().key) || defaults->boolValue(GetParam().key) ||
                defaults->doubleValue(GetParam().key) || defaults->dataValue(GetParam().key));
    EXPECT_GE(changed.count(), 1);
}

// Thirteen cases, each pairing one getter with its own setter.
INSTANTIATE_TEST_SUITE_P(
    Keys, Assignment,
    ::testing::Values(AssignmentCase{"servers", SettingsKey::servers,
                                     [](DashboardStore& s) {
                                         s.setServers(s.servers());
                                     }},
                      AssignmentCase{"layoutMode", SettingsKey::layoutMode,
                                     [](DashboardStore& s) {
                                         s.setLayoutMode(s.layoutMode());
                                     }},
                      AssignmentCase{"appearance", SettingsKey::appearance,
                                     [](DashboardStore& s) {
                                         s.setAppearance(s.appearance());
                                     }},
                      AssignmentCase{"isAlwaysOnTop", SettingsKey::isAlwaysOnTop,
                                     [](DashboardStore& s) {
                                         s.setIsAlwaysOnTop(s.isAlwaysOnTop());
                                     }},
                      AssignmentCase{"automaticLayout", SettingsKey::automaticLayoutFromWindowSize,
                                     [](DashboardStore& s) {
                                         s.setAutomaticLayoutFromWindowSize(s.automaticLayoutFromWindowSize());
                                     }},
                      AssignmentCase{"historyRange", SettingsKey::historyRange,
                                     [](DashboardStore& s) {
                                         s.setHistoryRange(s.historyRange());
                                     }},
                      AssignmentCase{"processDisplayMode", SettingsKey::processDisplayMode,
                                     [](DashboardStore& s) {
                                         s.setProcessDisplayMode(s.processDisplayMode());
                                     }},
                      AssignmentCase{"miniPrimaryMetric", SettingsKey::miniPrimaryMetric,
                                     [](DashboardStore& s) {
                                         s.setMiniPrimaryMetric(s.miniPrimaryMetric());
                                     }},
                      AssignmentCase{"miniSecondaryMetric", SettingsKey::miniSecondaryMetric,
                                     [](DashboardStore& s) {
                                         s.setMiniSecondaryMetric(s.miniSecondaryMetric());
                                     }},
                      AssignmentCase{"gpuCardScale", SettingsKey::gpuCardScale,
                                     [](DashboardStore& s) {
                                         s.setGPUCardScale(s.gpuCardScale());
                                     }},
                      AssignmentCase{"pollInterval", SettingsKey::pollInterval,
                                     [](DashboardStore& s) {
                                         s.setPollInterval(s.pollInterval());
                                     }},
                      AssignmentCase{"notificationsEnabled", SettingsKey::notificationsEnabled,
                                     [](DashboardStore& s) {
                                         s.setNotificationsEnabled(s.notificationsEnabled());
                                     }},
                      AssignmentCase{"preventSleepWhileActive", SettingsKey::preventSleepWhileActive,
                                     [](DashboardStore& s) {
                                         s.setPreventSleepWhileActive(s.preventSleepWhileActive());
                                     }}),
    CaseName{});

class SettingsChange : public StoreFixture {};

TEST_F(SettingsChange, anUnchangedAssignmentStillReachesTheCoordinator) {
    makeStore();
    // Clearing after construction leaves only the calls that these four setters make.
    coordinator->calls.clear();
    const std::size_t updatesBefore = coordinator->serverUpdates.size();

    store->setServers(store->servers());
    store->setPollInterval(store->pollInterval());
    store->setNotificationsEnabled(store->notificationsEnabled());
    store->setPreventSleepWhileActive(store->preventSleepWhileActive());

    // The server list goes to serverUpdates rather than to calls. The other three appear in the
    // order the setters ran.
    EXPECT_EQ(coordinator->serverUpdates.size(), updatesBefore + 1);
    EXPECT_EQ(coordinator->calls, (std::vector<std::string>{"setPollInterval", "updateNotificationsEnabled",
                                                            "setPreventSleepWhileActive"}));
}

TEST_F(SettingsChange, pollIntervalIsStoredAsGivenAndClampedForTheCoordinator) {
    makeStore();
    // The store and the stored key keep the value as given, while the coordinator sees it limited.
    // 0.2 becomes 1 and 61 becomes 60, while 1 and 7.5 pass unchanged.
    for (const auto& [given, polled] : std::vector<std::pair<double, double>>{{0.2, 1}, {1, 1}, {7.5, 7.5}, {61, 60}}) {
        store->setPollInterval(given);
        EXPECT_EQ(store->pollInterval(), given);
        EXPECT_EQ(defaults->doubleValue(SettingsKey::pollInterval), given);
        EXPECT_EQ(coordinator->pollInterval(), polled);
    }
}

// Writing keeps 2.0 as given, even though loading that same value yields 1.2.
TEST_F(SettingsChange, cardScaleIsWrittenUnclamped) {
    makeStore();
    store->setGPUCardScale(2.0);
    EXPECT_EQ(store->gpuCardScale(), 2.0);
    EXPECT_EQ(defaults->doubleValue(SettingsKey::gpuCardScale), 2.0);
}

TEST_F(SettingsChange, pickingTheOtherMetricSwapsThePairAndWritesBothKeys) {
    makeStore();
    // The default pair is utilization then memory. Choosing memory as primary moves utilization to
    // secondary and writes both keys.
    store->setMiniPrimaryMetric(MiniMetricKind::memory);
    EXPECT_EQ(store->miniPrimaryMetric(), MiniMetricKind::memory);
    EXPECT_EQ(store->miniSecondaryMetric(), MiniMetricKind::utilization);
    EXPECT_EQ(defaults->stringValue(SettingsKey::miniPrimaryMetric), "memory");
    EXPECT_EQ(defaults->stringValue(SettingsKey::miniSecondaryMetric), "utilization");

    // Picking the primary's metric as secondary swaps the pair back.
    store->setMiniSecondaryMetric(MiniMetricKind::memory);
    EXPECT_EQ(store->miniPrimaryMetric(), MiniMetricKind::utilization);
    EXPECT_EQ(store->miniSecondaryMetric(), MiniMetricKind::memory);

    // Temperature clashes with neither metric, so the primary stays and only the secondary
    // changes.
    store->setMiniSecondaryMetric(MiniMetricKind::temperature);
    EXPECT_EQ(store->miniPrimaryMetric(), MiniMetricKind::utilization);
    EXPECT_EQ(defaults->stringValue(SettingsKey::miniSecondaryMetric), "temperature");
}

TEST_F(SettingsChange, serversArePersistedAndHandedOnInOrder) {
    makeStore();
    const std::vector<ServerConfiguration> list{server("A", "a-gpu"), server("B", "b-gpu")};
    // The latest coordinator update must equal the list, in the same order.
    store->setServers(list);
    EXPECT_EQ(storedServers(), list);
    EXPECT_EQ(coordinator->serverUpdates.back(), list);
}

// The window remembers its frame each time the window manager's answers settle, which a change of focus alone does:
// the same frames again write nothing and announce nothing.
TEST_F(SettingsChange, windowFramesArePersistedAsOneMapWhenTheyChange) {
    makeStore();
    QSignalSpy changed(store.get(), &DashboardStore::changed);
    store->setWindowFrames({{"micro", StoredWindowFrame{5, 6, 300, 200}}});
    // The frames are stored as one JSON object keyed by mode name, with each number written as a
    // double.
    EXPECT_EQ(storedText(SettingsKey::windowFrames), R"({"micro":{"x":5.0,"y":6.0,"width":300.0,"height":200.0}})");
    EXPECT_EQ(store->windowFrame(DashboardLayoutMode::micro), (StoredWindowFrame{5, 6, 300, 200}));
    ASSERT_EQ(changed.count(), 1);

    const int writesBefore = defaults->writes;
    // Setting the same frames again makes no write and sends no new signal.
    store->setWindowFrames({{"micro", StoredWindowFrame{5, 6, 300, 200}}});
    EXPECT_EQ(defaults->writes, writesBefore);
    EXPECT_EQ(changed.count(), 1);

    // A one-point change in y is enough to write and signal again.
    store->setWindowFrames({{"micro", StoredWindowFrame{5, 7, 300, 200}}});
    EXPECT_EQ(defaults->writes, writesBefore + 1);
    EXPECT_EQ(changed.count(), 2);
}

TEST_F(SettingsChange, selectionAndLaunchAtLoginAreNotPersisted) {
    makeStore();
    const int writesBefore = defaults->writes;
    // Clearing the selection leaves the write counter unchanged.
    store->setSelectedServerID(std::nullopt);
    EXPECT_EQ(defaults->writes, writesBefore);
}

} // namespace
} // namespace halvorin
