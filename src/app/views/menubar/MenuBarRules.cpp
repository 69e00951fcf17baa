/*
 * Pure functions that turn monitoring and sync state into the tray's symbol and the panel's texts,
 * without touching any widget. menuBarSymbol walks the servers in the given order and returns at
 * the first one whose hottest temperature meets an applicable rule. The other functions each map
 * one enum value, count or snapshot to a string or flag.
 */
#include "views/menubar/MenuBarRules.h"

#include <cmath>

namespace halvorin::menubar {
namespace {

// A rule applies when it is an enabled temperatureAbove rule that either names no server or names
// this one. A rule without a threshold uses kDefaultTemperatureThreshold; for example, 82.0 counts
// and 81.9 does not.
bool reachesRule(const ExperimentAlertRule& rule, const UUID& serverID, double hottest) {
    if (rule.kind != ExperimentAlertRuleKind::temperatureAbove || !rule.isEnabled) {
        return false;
    }
    if (rule.serverID && *rule.serverID != serverID) {
        return false;
    }
    return hottest >= rule.threshold.value_or(kDefaultTemperatureThreshold);
}

} // namespace

std::string_view menuBarSymbol(const std::vector<ServerConfiguration>& servers, const MonitoringState& state) {
    for (const ServerConfiguration& server : servers) {
        const auto found = state.runtimes.find(server.id);
        // A server with no runtime, a null runtime, no snapshot or no hottest temperature cannot
        // raise the warning.
        if (found == state.runtimes.end() || !found->second || !found->second->snapshot) {
            continue;
        }
        const std::optional<double> hottest = found->second->snapshot->hottestTemperature();
        if (!hottest) {
            continue;
        }
        for (const ExperimentAlertRule& rule : state.experimentAlertRules) {
            if (reachesRule(rule, server.id, *hottest)) {
                return kWarningSymbol;
            }
        }
    }
    return kGaugeSymbol;
}

QString syncStateText(const CloudSyncState& state) {
    switch (state.kind()) {
    case CloudSyncState::Kind::stopped:
        return QStringLiteral("동기화 중지");
    case CloudSyncState::Kind::preparing:
        return QStringLiteral("모바일 연결 확인 중");
    case CloudSyncState::Kind::idle:
        return QStringLiteral("모바일 동기화됨");
    case CloudSyncState::Kind::syncing:
        return QStringLiteral("모바일 동기화 중");
    case CloudSyncState::Kind::unavailable:
        return QStringLiteral("모바일 연결 필요");
    }
    // Reached only for a kind outside the listed cases, which yields empty text.
    return {};
}

bool syncLineIsWarning(const CloudSyncState& state) {
    return state.kind() == CloudSyncState::Kind::unavailable;
}

QString pendingItemsText(std::int64_t count) {
    // For example, 3 gives the pending text with 3. A count of 0 or a negative count gives an
    // empty string, which the panel uses to hide the label.
    return count >= 1 ? QStringLiteral("· %1개 대기").arg(count) : QString();
}

QString phaseText(ConnectionPhase phase) {
    switch (phase) {
    case ConnectionPhase::idle:
        return QStringLiteral("대기 중");
    case ConnectionPhase::connecting:
        return QStringLiteral("연결 중");
    case ConnectionPhase::online:
        return QStringLiteral("온라인");
    case ConnectionPhase::offline:
        return QStringLiteral("오프라인");
    }
    return {};
}

QString snapshotDetailText(const HostSnapshot& snapshot) {
    const std::optional<double> hottest = snapshot.hottestTemperature();
    // For example, 83.9 shows as 83°C and -0.5 shows as 0°C. NaN, infinity or no temperature shows
    // the dash.
    const QString temperature = hottest && std::isfinite(*hottest)
                                    ? QStringLiteral("%1°C").arg(static_cast<long long>(std::trunc(*hottest)))
                                    : QStringLiteral("—");
    return QStringLiteral("%1 GPU · %2 작업 · %3")
        .arg(snapshot.gpus().size())
        .arg(snapshot.processes().size())
        .arg(temperature);
}

// The panel uses the preventingSleep flag to colour both the icon and the text: teal when true,
// amber otherwise.
ActiveWorkNotice activeWorkNotice(bool isPreventingSleep) {
    if (isPreventingSleep) {
        return {QStringLiteral("전원 연결 중 · 잠자기 방지 중"), "moon.zzz.fill", true};
    }
    return {QStringLiteral("Mac이 잠들면 iPhone 갱신도 멈춥니다"), "exclamationmark.triangle", false};
}

} // namespace halvorin::menubar
