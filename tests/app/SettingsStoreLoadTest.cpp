/*
 * Tests what DashboardStore reads from the settings domain when constructed, and what it hands to
 * the fake coordinator. An empty domain gives every default, and a collector ID is kept or
 * generated. Stored values of the wrong type, or with text the store does not know, fall back to
 * their defaults. Some loaded values are corrected in memory only: the card scale is clamped, a
 * clashing metric pair is split and the coordinator's poll interval is limited, while the stored
 * keys keep what was there. Parameterised KeyLoad cases plant one value each before makeStore,
 * then test the loaded store with a predicate.
 */
#include "QtWait.h"
#include "StoreFixture.h"
#include "support/CaseName.h"

#include <gtest/gtest.h>

#include <functional>

namespace halvorin {
namespace {

using testsupport::CaseName;
using testsupport::StoreFixture;

class SettingsLoad : public StoreFixture {};

TEST_F(SettingsLoad, anEmptyDomainGivesEveryDefaultAndWritesOnlyTheIdAndTheFlags) {
    DashboardStore& loaded = makeStore();

    ASSERT_EQ(loaded.servers(), ServerConfiguration::initialServers());
    EXPECT_EQ(loaded.selectedServerID(), loaded.servers().front().id);
    const auto collectorID = defaults->stringValue(SettingsKey::collectorID);
    ASSERT_TRUE(collectorID);
    // The generated ID must parse as a UUID, and the coordinator must receive the same text.
    EXPECT_TRUE(UUID::fromString(*collectorID));
    EXPECT_EQ(coordinatorCollectorID, *collectorID);
    // The device preference ID is the collector ID prefixed with "mac-", so an ID abc gives
    // mac-abc.
    EXPECT_EQ(loaded.devicePreferenceID(), "mac-" + *collectorID);
    EXPECT_EQ(defaults->boolValue(SettingsKey::migratedRTX4090Server), true);
    EXPECT_EQ(defaults->boolValue(SettingsKey::migratedRTX3080TiServer), true);
    // The servers key stays absent because the loaded list is the defaults, so only the ID and the
    // two flags are written.
    EXPECT_FALSE(defaults->dataValue(SettingsKey::servers));

    // The rest of the defaults: a poll interval of 3 seconds, a card scale of 1.0, the detailed
    // layout, utilization over memory, automatic layout on, and every other switch off.
    EXPECT_EQ(loaded.pollInterval(), 3.0);
    EXPECT_EQ(loaded.gpuCardScale(), 1.0);
    EXPECT_EQ(loaded.layoutMode(), DashboardLayoutMode::detailed);
    EXPECT_EQ(loaded.appearance(), AppAppearance::system);
    EXPECT_EQ(loaded.historyRange(), HistoryRange::recent);
    EXPECT_EQ(loaded.processDisplayMode(), ProcessDisplayMode::grouped);
    EXPECT_EQ(loaded.miniPrimaryMetric(), MiniMetricKind::utilization);
    EXPECT_EQ(loaded.miniSecondaryMetric(), MiniMetricKind::memory);
    EXPECT_TRUE(loaded.automaticLayoutFromWindowSize());
    EXPECT_FALSE(loaded.notificationsEnabled());
    EXPECT_FALSE(loaded.preventSleepWhileActive());
    EXPECT_FALSE(loaded.launchAtLogin());
    EXPECT_FALSE(loaded.isAlwaysOnTop());
    EXPECT_TRUE(loaded.windowFrames().empty());
    EXPECT_TRUE(loaded.connectionTests().empty());
}

// A stored ID is reused rather than replaced, and loading still writes it back, which raises the
// write count.
TEST_F(SettingsLoad, keepsAStoredCollectorIDAndWritesItBack) {
    defaults->setString(SettingsKey::collectorID, "collector-from-last-launch");
    const int writesBefore = defaults->writes;
    makeStore();
    EXPECT_EQ(store->collectorID(), "collector-from-last-launch");
    EXPECT_EQ(coordinatorCollectorID, "collector-from-last-launch");
    EXPECT_GT(defaults->writes, writesBefore);
}

TEST_F(SettingsLoad, configuresTheCoordinatorWithTheLoadedValues) {
    defaults->setDouble(SettingsKey::pollInterval, 0.2);
    defaults->setBool(SettingsKey::notificationsEnabled, true);
    defaults->setBool(SettingsKey::preventSleepWhileActive, true);
    makeStore();

    // The store and the key keep 0.2 while the coordinator gets 1.0. One server update carries the
    // loaded list.
    EXPECT_EQ(store->pollInterval(), 0.2);
    EXPECT_EQ(defaults->doubleValue(SettingsKey::pollInterval), 0.2);
    EXPECT_EQ(coordinator->pollInterval(), 1.0);
    EXPECT_EQ(coordinator->notificationsEnabled, true);
    EXPECT_TRUE(coordinator->preventSleepWhileActive());
    ASSERT_EQ(coordinator->serverUpdates.size(), 1u);
    EXPECT_EQ(coordinator->serverUpdates.front(), store->servers());
    // Construction configures the coordinator but does not start it. startMonitoring does, passing
    // the unlimited 0.2 and the notification setting.
    EXPECT_TRUE(coordinator->startCalls.empty());

    store->startMonitoring();
    ASSERT_EQ(coordinator->startCalls.size(), 1u);
    EXPECT_EQ(coordinator->startCalls.front().pollInterval, 0.2);
    EXPECT_TRUE(coordinator->startCalls.front().notificationsEnabled);
}

TEST_F(SettingsLoad, aLongPollIntervalReachesTheCoordinatorAsSixtySeconds) {
    defaults->setDouble(SettingsKey::pollInterval, 120);
    makeStore();
    // 120 stays in the store and reaches the coordinator as 60.
    EXPECT_EQ(store->pollInterval(), 120);
    EXPECT_EQ(coordinator->pollInterval(), 60);
}

// One stored value and what the store loads from it.
struct KeyCase {
    const char* name;
    // Plants the value in the domain before the store exists.
    std::function<void(SettingsDomain&)> store;
    // Returns true when the loaded store shows the expected value.
    std::function<bool(const DashboardStore&)> holds;
};

class KeyLoad : public StoreFixture, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(KeyLoad, readsTheTypedValueOrTheDefault) {
    // Planting has to come before makeStore, since the store reads the domain as it is built.
    GetParam().store(*defaults);
    EXPECT_TRUE(GetParam().holds(makeStore()));
}

// Each helper returns a closure that copies the key pointer and the value, so a case can be
// written as one expression.
const auto setString = [](const char* key, const char* value) {
    return [=](SettingsDomain& domain) {
        domain.setString(key, value);
    };
};
const auto setDouble = [](const char* key, double value) {
    return [=](SettingsDomain& domain) {
        domain.setDouble(key, value);
    };
};
const auto setBool = [](const char* key, bool value) {
    return [=](SettingsDomain& domain) {
        domain.setBool(key, value);
    };
};

// A value stored under the wrong type gives the default, such as 3 for the poll interval, while a
// stored false is honoured and not taken as absent. Layout and display names must match exactly in
// case, and unknown names give the default. The card scale is clamped into 0.65 to 1.2 when
// loaded.
INSTANTIATE_TEST_SUITE_P(
    Keys, KeyLoad,
    ::testing::Values(
        KeyCase{"pollIntervalIsAnyNumber", setDouble(SettingsKey::pollInterval, 7),
                [](const DashboardStore& s) {
                    return s.pollInterval() == 7;
                }},
        KeyCase{"pollIntervalStoredAsTextIsTheDefault", setString(SettingsKey::pollInterval, "7"),
                [](const DashboardStore& s) {
                    return s.pollInterval() == 3;
                }},
        KeyCase{"pollIntervalStoredAsBooleanIsTheDefault", setBool(SettingsKey::pollInterval, true),
                [](const DashboardStore& s) {
                    return s.pollInterval() == 3;
                }},
        KeyCase{"storedFalseIsNotAbsent", setBool(SettingsKey::automaticLayoutFromWindowSize, false),
                [](const DashboardStore& s) {
                    return !s.automaticLayoutFromWindowSize();
                }},
        KeyCase{"booleanHoldingTextIsTheDefault", setString(SettingsKey::automaticLayoutFromWindowSize, "false"),
                [](const DashboardStore& s) {
                    return s.automaticLayoutFromWindowSize();
                }},
        KeyCase{"booleanHoldingANumberIsTheDefault", setDouble(SettingsKey::notificationsEnabled, 1),
                [](const DashboardStore& s) {
                    return !s.notificationsEnabled();
                }},
        KeyCase{"notificationsOn", setBool(SettingsKey::notificationsEnabled, true),
                [](const DashboardStore& s) {
                    return s.notificationsEnabled();
                }},
        KeyCase{"alwaysOnTop", setBool(SettingsKey::isAlwaysOnTop, true),
                [](const DashboardStore& s) {
                    return s.isAlwaysOnTop();
                }},
        KeyCase{"launchAtLoginAsStored", setBool(SettingsKey::launchAtLogin, true),
                [](const DashboardStore& s) {
                    return s.launchAtLogin();
                }},
        KeyCase{"layoutMode", setString(SettingsKey::layoutMode, "micro"),
                [](const DashboardStore& s) {
                    return s.layoutMode() == DashboardLayoutMode::micro;
                }},
        KeyCase{"layoutModeWithCapitalIsTheDefault", setString(SettingsKey::layoutMode, "Mini"),
                [](const DashboardStore& s) {
                    return s.layoutMode() == DashboardLayoutMode::detailed;
                }},
        KeyCase{"layoutModeStoredAsNumberIsTheDefault", setDouble(SettingsKey::layoutMode, 1),
                [](const DashboardStore& s) {
                    return s.layoutMode() == DashboardLayoutMode::detailed;
                }},
        KeyCase{"appearance", setString(SettingsKey::appearance, "dark"),
                [](const DashboardStore& s) {
                    return s.appearance() == AppAppearance::dark;
                }},
        KeyCase{"unknownAppearanceIsSystem", setString(SettingsKey::appearance, "sepia"),
                [](const DashboardStore& s) {
                    return s.appearance() == AppAppearance::system;
                }},
        KeyCase{"historyRange", setString(SettingsKey::historyRange, "day"),
                [](const DashboardStore& s) {
                    return s.historyRange() == HistoryRange::day;
                }},
        KeyCase{"unknownHistoryRangeIsRecent", setString(SettingsKey::historyRange, "week"),
                [](const DashboardStore& s) {
                    return s.historyRange() == HistoryRange::recent;
                }},
        KeyCase{"processDisplayRaw", setString(SettingsKey::processDisplayMode, "raw"),
                [](const DashboardStore& s) {
                    return s.processDisplayMode() == ProcessDisplayMode::raw;
                }},
        KeyCase{"processDisplayRawWithCapitalIsGrouped", setString(SettingsKey::processDisplayMode, "Raw"),
                [](const DashboardStore& s) {
                    return s.processDisplayMode() == ProcessDisplayMode::grouped;
                }},
        KeyCase{"cardScaleAboveTheRangeLoadsClamped", setDouble(SettingsKey::gpuCardScale, 2.0),
                [](const DashboardStore& s) {
                    return s.gpuCardScale() == 1.2;
                }},
        KeyCase{"cardScaleBelowTheRangeLoadsClamped", setDouble(SettingsKey::gpuCardScale, 0.1),
                [](const DashboardStore& s) {
                    return s.gpuCardScale() == 0.65;
                }},
        KeyCase{"cardScaleInsideTheRange", setDouble(SettingsKey::gpuCardScale, 0.9),
                [](const DashboardStore& s) {
                    return s.gpuCardScale() == 0.9;
                }},
        KeyCase{"primaryMemoryAloneGivesUtilizationSecond", setString(SettingsKey::miniPrimaryMetric, "memory"),
                [](const DashboardStore& s) {
                    // A primary of memory clashes with the default secondary of memory, so the
                    // secondary becomes utilization.
                    return s.miniPrimaryMetric() == MiniMetricKind::memory &&
                           s.miniSecondaryMetric() == MiniMetricKind::utilization;
                }},
        KeyCase{"equalPowerMetricsGiveMemorySecond",
                [](SettingsDomain& d) {
                    d.setString(SettingsKey::miniPrimaryMetric, "power");
                    d.setString(SettingsKey::miniSecondaryMetric, "power");
                },
                [](const DashboardStore& s) {
                    // Two equal stored metrics keep the primary and turn the secondary into
                    // memory.
                    return s.miniPrimaryMetric() == MiniMetricKind::power &&
                           s.miniSecondaryMetric() == MiniMetricKind::memory;
                }},
        KeyCase{"windowFrames",
                [](SettingsDomain& d) {
                    const std::string text = R"({"mini":{"x":1,"y":2,"width":640,"height":480}})";
                    d.setData(SettingsKey::windowFrames, SettingsDomain::Bytes(text.begin(), text.end()));
                },
                [](const DashboardStore& s) {
                    // Frames load into a map keyed by mode name; a mode with no stored frame reads
                    // as absent.
                    return s.windowFrame(DashboardLayoutMode::mini) == StoredWindowFrame{1, 2, 640, 480} &&
                           !s.windowFrame(DashboardLayoutMode::micro);
                }},
        KeyCase{"windowFrameWithoutHeightDropsEveryFrame",
                [](SettingsDomain& d) {
                    const std::string text =
                        R"({"mini":{"x":1,"y":2,"width":640,"height":480},"micro":{"x":1,"y":2,"width":300}})";
                    d.setData(SettingsKey::windowFrames, SettingsDomain::Bytes(text.begin(), text.end()));
                },
                [](const DashboardStore& s) {
                    // One frame missing its height rejects the whole map, which drops the valid
                    // mini frame too.
                    return s.windowFrames().empty();
                }}),
    CaseName{});

// Clamping and splitting happen in memory only, so the stored 2.0 and the second power value
// remain after loading.
TEST_F(SettingsLoad, loadingWritesNoClampedValueBack) {
    defaults->setDouble(SettingsKey::gpuCardScale, 2.0);
    defaults->setString(SettingsKey::miniPrimaryMetric, "power");
    defaults->setString(SettingsKey::miniSecondaryMetric, "power");
    makeStore();
    EXPECT_EQ(defaults->doubleValue(SettingsKey::gpuCardScale), 2.0);
    EXPECT_EQ(defaults->stringValue(SettingsKey::miniSecondaryMetric), "power");
}

} // namespace
} // namespace halvorin
