/*
 * Tests the telemetry model. It checks how utilization and memory fraction map to an activity
 * state, the guarded values GPUDevice derives, and HostSnapshot's aggregates and ordering. It also
 * checks JSON reading and writing of server configurations and telemetry records. gpu() and
 * process() build records with fixed filler, so each test sets only what it checks. The last tests
 * pin the default alert settings and the four initial servers, including that initialServers gives
 * equal lists when several threads reach it at once.
 */
#include "core/Model.h"

#include "support/CaseName.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace halvorin {
namespace {

// The uuid is "GPU-" plus the index, matching the gpuUUID that process() sets. With the defaults
// the card is idle, has 80 MiB in total and has no temperature reading.
GPUDevice gpu(std::int64_t index, double utilization = 0, double used = 0, double total = 80,
              std::optional<double> temperature = std::nullopt) {
    GPUDevice device;
    device.index = index;
    device.uuid = "GPU-" + std::to_string(index);
    device.name = "NVIDIA H100 80GB HBM3";
    device.utilization = utilization;
    device.memoryUsedMiB = used;
    device.memoryTotalMiB = total;
    device.temperatureCelsius = temperature;
    device.driverVersion = "550.54.15";
    return device;
}

// Only the GPU link and the pid are set, so records differ by those alone.
GPUProcessRecord process(std::int64_t gpuIndex, std::int64_t pid) {
    GPUProcessRecord record;
    record.gpuUUID = "GPU-" + std::to_string(gpuIndex);
    record.gpuIndex = gpuIndex;
    record.pid = pid;
    return record;
}

struct StateCase {
    const char* name;
    double utilization;
    double memoryFraction;
    GPUActivityState expected;
};

class ActivityClassification : public ::testing::TestWithParam<StateCase> {};

// Utilization of 5 or a memory fraction of 0.05 makes a card busy, and 95 or 0.95 makes it max;
// below both it is idle. NaN fails every comparison and so falls to idle.
TEST_P(ActivityClassification, boundsAreInclusive) {
    EXPECT_EQ(gpuActivityStateFrom(GetParam().utilization, GetParam().memoryFraction), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Bounds, ActivityClassification,
                         ::testing::Values(StateCase{"utilizationFiveIsBusy", 5.0, 0, GPUActivityState::busy},
                                           StateCase{"justBelowBothIsIdle", 4.9, 0.049, GPUActivityState::idle},
                                           StateCase{"memoryFiveHundredthsIsBusy", 0, 0.05, GPUActivityState::busy},
                                           StateCase{"utilizationNinetyFiveIsMax", 95.0, 0, GPUActivityState::max},
                                           StateCase{"memoryNinetyFiveHundredthsIsMax", 0, 0.95, GPUActivityState::max},
                                           StateCase{"notANumberMatchesNothing", std::nan(""), std::nan(""),
                                                     GPUActivityState::idle}),
                         testsupport::CaseName{});

TEST(GPUDeviceDerived, fractionsAreGuardedAndBounded) {
    // A total of 0 or NaN gives fraction 0 instead of dividing. Used memory above the total clamps
    // to 1, and so to max; negative used memory clamps to 0; 20 of 80 gives 0.25.
    EXPECT_EQ(gpu(0, 0, 10, 0).memoryFraction(), 0);
    EXPECT_EQ(gpu(0, 0, 10, 0).state(), GPUActivityState::idle);
    EXPECT_EQ(gpu(0, 0, 10, std::nan("")).memoryFraction(), 0);
    EXPECT_EQ(gpu(0, 0, 90, 80).memoryFraction(), 1);
    EXPECT_EQ(gpu(0, 0, 90, 80).state(), GPUActivityState::max);
    EXPECT_EQ(gpu(0, 0, -5, 80).memoryFraction(), 0);
    EXPECT_DOUBLE_EQ(gpu(0, 0, 20, 80).memoryFraction(), 0.25);

    // powerFraction needs a positive limit and is nullopt without a limit or with a limit of 0.
    // 450 W over 300 W clamps to 1.0, and 150 W over 300 W gives 0.5.
    GPUDevice device = gpu(0);
    device.powerDrawWatts = 450;
    EXPECT_EQ(device.powerFraction(), std::nullopt);
    device.powerLimitWatts = 0;
    EXPECT_EQ(device.powerFraction(), std::nullopt);
    device.powerLimitWatts = 300;
    EXPECT_EQ(device.powerFraction(), 1.0);
    device.powerDrawWatts = 150;
    EXPECT_EQ(device.powerFraction(), 0.5);
}

TEST(HostSnapshotAggregates, emptyAndMixedSnapshots) {
    const HostSnapshot empty(UUID::random(), "h", Date{}, 1, {}, {});
    // An empty GPU list gives 0 for every aggregate and no hottest temperature.
    EXPECT_EQ(empty.averageUtilization(), 0);
    EXPECT_EQ(empty.maximumUtilization(), 0);
    EXPECT_EQ(empty.idleGPUCount(), 0);
    EXPECT_EQ(empty.maximumMemoryFraction(), 0);
    EXPECT_EQ(empty.totalMemoryUsedMiB(), 0);
    EXPECT_EQ(empty.totalMemoryMiB(), 0);
    EXPECT_EQ(empty.hottestTemperature(), std::nullopt);

    const HostSnapshot mixed(UUID::random(), "h", Date{}, 1,
                             {gpu(0, 90, 40, 80, 71.0), gpu(1, 0, 0, 80), gpu(2, 30, 8, 80, 64.0)}, {});
    // Utilizations 90, 0 and 30 average to 40. Memory of 40, 0 and 8 out of 80 each sums to 48 of
    // 240, and the largest fraction is 40/80 = 0.5. Only the second card is below both idle
    // bounds, and the hottest reading skips the card that has none.
    EXPECT_DOUBLE_EQ(mixed.averageUtilization(), 40);
    EXPECT_EQ(mixed.maximumUtilization(), 90);
    EXPECT_EQ(mixed.idleGPUCount(), 1);
    EXPECT_DOUBLE_EQ(mixed.maximumMemoryFraction(), 0.5);
    EXPECT_EQ(mixed.totalMemoryUsedMiB(), 48);
    EXPECT_EQ(mixed.totalMemoryMiB(), 240);
    EXPECT_EQ(mixed.hottestTemperature(), 71.0);

    const HostSnapshot noTemperature(UUID::random(), "h", Date{}, 1, {gpu(0), gpu(1)}, {});
    EXPECT_EQ(noTemperature.hottestTemperature(), std::nullopt);
}

// The output order is fixed whatever the input order. The two index-1 cards are told apart by
// uuid, and processes run by GPU and then by pid, so the -1 record comes first. id() joins gpuUUID
// and pid with a hyphen.
TEST(HostSnapshotOrder, stableDisplayOrder) {
    GPUDevice first = gpu(1);
    GPUDevice second = gpu(1);
    second.uuid = "GPU-1b";
    const HostSnapshot snapshot(UUID::random(), "h", Date{}, 1, {gpu(3), first, gpu(2), second},
                                {process(1, 20), process(0, 30), process(-1, 5), process(0, 10)});
    std::vector<std::string> gpuOrder;
    for (const auto& device : snapshot.gpus()) {
        gpuOrder.push_back(device.uuid);
    }
    EXPECT_EQ(gpuOrder, (std::vector<std::string>{"GPU-1", "GPU-1b", "GPU-2", "GPU-3"}));
    std::vector<std::pair<std::int64_t, std::int64_t>> processOrder;
    for (const auto& record : snapshot.processes()) {
        processOrder.emplace_back(record.gpuIndex, record.pid);
    }
    EXPECT_EQ(processOrder, (std::vector<std::pair<std::int64_t, std::int64_t>>{{-1, 5}, {0, 10}, {0, 30}, {1, 20}}));
    EXPECT_EQ(process(0, 4242).id(), "GPU-0-4242");
}

// Only id, displayName and sshHost are required; port defaults to 22, the accent to 66D9C8,
// enabled to true and alerts to the defaults. Writing emits every key, defaults included, writes
// id in upper case, and reads back equal.
TEST(ServerConfigurationJson, readingAppliesDefaultsAndWritingCarriesEveryKey) {
    const Json minimal =
        parseJson(R"({"id":"0e6b1a3c-51a4-4e2a-9b0f-1a2b3c4d5e6f","displayName":"A100","sshHost":"gpu1"})");
    const ServerConfiguration server = serverConfigurationFromJson(minimal);
    EXPECT_EQ(server.port, 22);
    EXPECT_EQ(server.accentHex, "66D9C8");
    EXPECT_TRUE(server.isEnabled);
    EXPECT_EQ(server.alerts, ServerAlertConfiguration{});
    const Json written = toJson(server);
    for (const char* key : {"id", "displayName", "sshHost", "port", "accentHex", "isEnabled", "alerts"}) {
        EXPECT_TRUE(written.contains(key)) << key;
    }
    EXPECT_EQ(written["id"], "0E6B1A3C-51A4-4E2A-9B0F-1A2B3C4D5E6F");
    EXPECT_EQ(serverConfigurationFromJson(parseJson(dumpJson(written))), server);

    // A null counts as missing, so a null port still gives 22 and null alerts give the defaults,
    // while an explicit false is kept.
    Json withNulls = minimal;
    withNulls["port"] = nullptr;
    withNulls["isEnabled"] = false;
    withNulls["alerts"] = nullptr;
    const ServerConfiguration read = serverConfigurationFromJson(withNulls);
    EXPECT_EQ(read.port, 22);
    EXPECT_FALSE(read.isEnabled);
}

// One entry lacking alerts.idleMinutes makes the whole list throw instead of being skipped. A
// fractional port, a malformed id and a non-array list also throw.
TEST(ServerConfigurationJson, badEntriesFailTheWholeList) {
    Json entry = toJson(ServerConfiguration::initialServers().front());
    Json list = Json::array({entry, entry});
    EXPECT_EQ(serverListFromJson(list).size(), 2u);

    Json noIdle = entry;
    noIdle["alerts"].erase("idleMinutes");
    EXPECT_THROW(serverListFromJson(Json::array({entry, noIdle})), JsonError);
    Json badPort = entry;
    badPort["port"] = 22.5;
    EXPECT_THROW(serverConfigurationFromJson(badPort), JsonError);
    Json badId = entry;
    badId["id"] = "not-a-uuid";
    EXPECT_THROW(serverConfigurationFromJson(badId), JsonError);
    EXPECT_THROW(serverListFromJson(Json::object()), JsonError);
}

// Unset optional values are left out of the written object, not written as null. The device, the
// snapshot and the history point each read back equal, and activity-state strings read only in
// upper case.
TEST(TelemetryJson, optionalFieldsAreLeftOutAndRoundTrip) {
    const GPUDevice device = gpu(2, 50, 10, 80);
    const Json written = toJson(device);
    EXPECT_FALSE(written.contains("temperatureCelsius"));
    EXPECT_EQ(gpuDeviceFromJson(written), device);

    GPUProcessRecord record = process(0, 77);
    record.user = "alice";
    record.elapsedSeconds = 3600;
    const HostSnapshot snapshot(UUID::random(), "node-1", Date::fromSecondsSince1970(1.7e9), 42, {device}, {record});
    EXPECT_EQ(hostSnapshotFromJson(parseJson(dumpJson(toJson(snapshot)))), snapshot);

    const GPUHistoryPoint point{Date::fromSecondsSince1970(1.7e9 + 0.25), 12.5, 0.5};
    EXPECT_EQ(gpuHistoryPointFromJson(toJson(point)), point);

    EXPECT_EQ(gpuActivityStateFromJson(Json("BUSY")), GPUActivityState::busy);
    EXPECT_THROW(gpuActivityStateFromJson(Json("busy")), JsonError);
}

// Equality and the hash cover the nested alert settings too. Thresholds of -0.0 and 0.0 compare
// equal and must hash alike, as equal values are required to.
TEST(ServerConfigurationIdentity, everyFieldCountsForEqualityAndHash) {
    ServerConfiguration a = ServerConfiguration::initialServers().front();
    ServerConfiguration b = a;
    EXPECT_EQ(std::hash<ServerConfiguration>{}(a), std::hash<ServerConfiguration>{}(b));
    b.alerts.temperatureThreshold = 83;
    EXPECT_NE(a, b);
    b = a;
    b.alerts.temperatureThreshold = -0.0;
    a.alerts.temperatureThreshold = 0.0;
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<ServerConfiguration>{}(a), std::hash<ServerConfiguration>{}(b));
}

// Four threads reach initialServers at the same time, and each list they see must equal the first.
// Every server keeps port 22, is enabled, has default alerts, and the first two ids differ.
TEST(InitialServers, builtOnceWithDefaults) {
    std::vector<const std::vector<ServerConfiguration>*> seen(4);
    std::vector<std::thread> threads;
    for (auto& slot : seen) {
        threads.emplace_back([&slot] { slot = &ServerConfiguration::initialServers(); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const auto& servers = *seen.front();
    ASSERT_EQ(servers.size(), 4u);
    for (const auto* other : seen) {
        EXPECT_EQ(*other, servers);
    }
    EXPECT_EQ(servers[1].displayName, "RTX PRO 6000");
    EXPECT_EQ(servers[3].accentHex, "F59E0B");
    for (const auto& server : servers) {
        EXPECT_EQ(server.port, 22);
        EXPECT_TRUE(server.isEnabled);
        EXPECT_EQ(server.alerts, ServerAlertConfiguration{});
    }
    EXPECT_NE(servers[0].id, servers[1].id);
}

// The shipped defaults, written out: a changed threshold or a renamed server must fail here.
TEST(Defaults, alertSettingsAndDefaultServersAreTheShippedValues) {
    const ServerAlertConfiguration alerts;
    EXPECT_TRUE(alerts.temperatureEnabled);
    EXPECT_EQ(alerts.temperatureThreshold, 82.0);
    EXPECT_FALSE(alerts.memoryEnabled);
    EXPECT_EQ(alerts.memoryThresholdPercent, 95.0);
    EXPECT_FALSE(alerts.idleEnabled);
    EXPECT_EQ(alerts.idleMinutes, 30);

    // Names and accents are compared as a sequence, so the order of initialServers is pinned as
    // well as its contents.
    const std::vector<std::pair<std::string, std::string>> expected{
        {"H100", "62D4C5"}, {"RTX PRO 6000", "8AA4FF"}, {"RTX 4090", "A78BFA"}, {"RTX 3080 Ti", "F59E0B"}};
    std::vector<std::pair<std::string, std::string>> actual;
    for (const ServerConfiguration& server : ServerConfiguration::initialServers()) {
        actual.emplace_back(server.displayName, server.accentHex);
        EXPECT_EQ(server.alerts, alerts) << server.displayName;
    }
    EXPECT_EQ(actual, expected);
}

} // namespace
} // namespace halvorin
