// The tray's symbol rule and the panel's line texts, as tables.

#include "views/menubar/MenuBarRules.h"
#include "app/detail/DetailSamples.h"

#include <gtest/gtest.h>

#include <limits>

namespace halvorin::menubar {
namespace {

using testsupport::detail::fixedUUID;
using testsupport::detail::kNow;
using testsupport::detail::sampleGPU;

// Makes one sample GPU per entry, indexed from 0, and an empty optional is a GPU that reports no
// temperature. The snapshot has no processes, so its detail line counts 0 jobs.
HostSnapshot snapshotAt(const UUID& serverID, std::vector<std::optional<double>> temperatures) {
    std::vector<GPUDevice> gpus;
    for (std::size_t i = 0; i < temperatures.size(); ++i) {
        GPUDevice gpu = sampleGPU(int(i), 50);
        gpu.temperatureCelsius = temperatures[i];
        gpus.push_back(gpu);
    }
    return HostSnapshot(serverID, "host", Date{kNow}, 10, gpus, {});
}

// Builds a temperature rule that is enabled and covers every server unless told otherwise; an
// empty threshold exercises the default the symbol rule falls back to.
ExperimentAlertRule temperatureRule(std::optional<double> threshold, bool enabled = true,
                                    std::optional<UUID> serverID = std::nullopt) {
    ExperimentAlertRule rule;
    rule.id = "rule";
    rule.kind = ExperimentAlertRuleKind::temperatureAbove;
    rule.threshold = threshold;
    rule.isEnabled = enabled;
    rule.serverID = serverID;
    return rule;
}

struct SymbolCase {
    const char* name;
    std::vector<std::optional<double>> temperatures; // of server 1's GPUs; empty: no runtime
    std::vector<ExperimentAlertRule> rules;
    bool serverEnabled;
    std::string_view expected;
};

TEST(MenuBarSymbol, followsEnabledTemperatureRulesThatApplyToTheServer) {
    ExperimentAlertRule otherKind = temperatureRule(50);
    otherKind.kind = ExperimentAlertRuleKind::vramAbove;
    // Together the cases show the rule: a warning needs an enabled temperature rule whose server
    // is unset or matches, and some GPU at or above its threshold, or 82 when the rule gives none.
    // So 80 at a threshold of 80 warns, and 79.9 does not.
    const SymbolCase cases[] = {
        {"no rules, very hot", {95.0}, {}, true, kGaugeSymbol},
        {"rule for every server reached", {70.0, 85.0}, {temperatureRule(80)}, true, kWarningSymbol},
        {"threshold is reached at equality", {80.0}, {temperatureRule(80)}, true, kWarningSymbol},
        {"below the threshold", {79.9}, {temperatureRule(80)}, true, kGaugeSymbol},
        {"disabled rule", {95.0}, {temperatureRule(80, false)}, true, kGaugeSymbol},
        {"rule for another server", {95.0}, {temperatureRule(80, true, fixedUUID(2))}, true, kGaugeSymbol},
        {"rule for this server", {95.0}, {temperatureRule(80, true, fixedUUID(1))}, true, kWarningSymbol},
        {"no threshold, 82 reached", {82.0}, {temperatureRule(std::nullopt)}, true, kWarningSymbol},
        {"no threshold, below 82", {81.9}, {temperatureRule(std::nullopt)}, true, kGaugeSymbol},
        {"other kind of rule", {95.0}, {otherKind}, true, kGaugeSymbol},
        {"no GPU reports a temperature", {std::nullopt, std::nullopt}, {temperatureRule(0)}, true, kGaugeSymbol},
        {"no runtime", {}, {temperatureRule(0)}, true, kGaugeSymbol},
        {"disabled server with a stale hot snapshot counts", {90.0}, {temperatureRule(80)}, false, kWarningSymbol},
        {"one disabled rule, one enabled",
         {90.0},
         {temperatureRule(70, false), temperatureRule(85)},
         true,
         kWarningSymbol},
    };
    for (const SymbolCase& c : cases) {
        // A fresh server and state per case, so no rule or runtime carries over from the row
        // before.
        ServerConfiguration server;
        server.id = fixedUUID(1);
        server.isEnabled = c.serverEnabled;
        MonitoringState state;
        if (!c.temperatures.empty()) {
            auto runtime = std::make_shared<ServerRuntime>();
            // The phase is offline in every case, so the symbol follows the stored snapshot, not a
            // live connection.
            runtime->phase = ConnectionPhase::offline;
            runtime->snapshot = snapshotAt(server.id, c.temperatures);
            state.runtimes[server.id] = runtime;
        }
        state.experimentAlertRules = c.rules;
        // The case name goes with any failure, since the whole table runs in one test.
        EXPECT_EQ(menuBarSymbol({server}, state), c.expected) << c.name;
    }
}

TEST(MenuBarSymbol, aRuntimeWithoutSnapshotDoesNotCountButALaterServerDoes) {
    ServerConfiguration first;
    first.id = fixedUUID(1);
    ServerConfiguration second;
    second.id = fixedUUID(2);
    MonitoringState state;
    // The first server has a runtime but no snapshot, and the rule applies only to the second
    // server, which has no runtime yet.
    state.runtimes[first.id] = std::make_shared<ServerRuntime>();
    state.experimentAlertRules = {temperatureRule(80, true, second.id)};
    EXPECT_EQ(menuBarSymbol({first, second}, state), kGaugeSymbol);
    auto hot = std::make_shared<ServerRuntime>();
    hot->snapshot = snapshotAt(second.id, {88.0});
    // Giving the second server a hot snapshot warns, so checking goes on past a server that yields
    // nothing.
    state.runtimes[second.id] = hot;
    EXPECT_EQ(menuBarSymbol({first, second}, state), kWarningSymbol);
}

TEST(MenuBarLines, syncStateTextsAndColour) {
    const struct {
        CloudSyncState state;
        const char* text;
        bool warning;
    } cases[] = {
        {CloudSyncState::stopped(), "동기화 중지", false},
        {CloudSyncState::preparing(), "모바일 연결 확인 중", false},
        {CloudSyncState::idle(), "모바일 동기화됨", false},
        {CloudSyncState::syncing(), "모바일 동기화 중", false},
        {CloudSyncState::unavailable("백엔드 설정이 없습니다"), "모바일 연결 필요", true},
        {CloudSyncState::unavailable(""), "모바일 연결 필요", true},
    };
    // Only the unavailable state is a warning, whatever its reason, including an empty one.
    for (const auto& c : cases) {
        EXPECT_EQ(syncStateText(c.state), QString::fromUtf8(c.text)) << c.text;
        EXPECT_EQ(syncLineIsWarning(c.state), c.warning) << c.text;
    }
}

TEST(MenuBarLines, pendingItemsAndPhases) {
    // A count of zero or below gives no text at all, not a zero count.
    EXPECT_EQ(pendingItemsText(0), QString());
    EXPECT_EQ(pendingItemsText(-1), QString());
    EXPECT_EQ(pendingItemsText(1), QStringLiteral("· 1개 대기"));
    EXPECT_EQ(pendingItemsText(1234), QStringLiteral("· 1234개 대기"));
    // These are the phase texts the panel rows and the detail screen compare against, such as the
    // idle text for a server without a runtime.
    EXPECT_EQ(phaseText(ConnectionPhase::idle), QStringLiteral("대기 중"));
    EXPECT_EQ(phaseText(ConnectionPhase::connecting), QStringLiteral("연결 중"));
    EXPECT_EQ(phaseText(ConnectionPhase::online), QStringLiteral("온라인"));
    EXPECT_EQ(phaseText(ConnectionPhase::offline), QStringLiteral("오프라인"));
}

TEST(MenuBarLines, snapshotDetailTruncatesTheHottestTemperature) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        std::vector<std::optional<double>> temperatures;
        const char* expected;
    } cases[] = {
        {{71.9, 40.0}, "2 GPU · 0 작업 · 71°C"},
        {{std::nullopt}, "1 GPU · 0 작업 · —"},
        {{nan}, "1 GPU · 0 작업 · —"},
        {{}, "0 GPU · 0 작업 · —"},
    };
    // 71.9 shows as 71, so the hottest value is truncated, not rounded; NaN is treated like a
    // missing reading, and no GPUs at all also gives the dash.
    for (const auto& c : cases) {
        EXPECT_EQ(snapshotDetailText(snapshotAt(fixedUUID(1), c.temperatures)), QString::fromUtf8(c.expected))
            << c.expected;
    }
}

TEST(MenuBarLines, activeWorkNoticeFollowsSleepPrevention) {
    // The flag decides the text, the symbol and preventingSleep together; the symbol names are
    // checked as plain strings.
    const ActiveWorkNotice preventing = activeWorkNotice(true);
    EXPECT_EQ(preventing.text, QStringLiteral("전원 연결 중 · 잠자기 방지 중"));
    EXPECT_EQ(preventing.symbol, "moon.zzz.fill");
    EXPECT_TRUE(preventing.preventingSleep);
    const ActiveWorkNotice notPreventing = activeWorkNotice(false);
    EXPECT_EQ(notPreventing.text, QStringLiteral("Mac이 잠들면 iPhone 갱신도 멈춥니다"));
    EXPECT_EQ(notPreventing.symbol, "exclamationmark.triangle");
    EXPECT_FALSE(notPreventing.preventingSleep);
}

} // namespace
} // namespace halvorin::menubar
