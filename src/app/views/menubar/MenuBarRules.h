#pragma once

#include "core/Model.h"
#include "core/ServerRuntime.h"
#include "monitoring/MonitoringState.h"
#include "sync/CloudSyncState.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace halvorin::menubar {

inline constexpr std::string_view kWarningSymbol = "exclamationmark.triangle.fill";
inline constexpr std::string_view kGaugeSymbol = "gauge.with.dots.needle.67percent";
// The temperature at which an enabled rule without its own threshold counts.
inline constexpr double kDefaultTemperatureThreshold = 82;

// The tray's symbol: the warning triangle when some server, enabled or not, has a hottest GPU at or above an enabled
// temperature rule that applies to it (a rule for every server or for that server); the gauge otherwise. Only alert
// rules decide: a server's own alert settings are not consulted.
std::string_view menuBarSymbol(const std::vector<ServerConfiguration>& servers, const MonitoringState& state);

// The line of the mobile sync: its text, and whether it is drawn as a warning (amber) rather than secondary.
QString syncStateText(const CloudSyncState& state);
bool syncLineIsWarning(const CloudSyncState& state);
// "· N개 대기" for one or more items still to send; empty otherwise.
QString pendingItemsText(std::int64_t count);

// A server row's text without a snapshot.
QString phaseText(ConnectionPhase phase);
// "N GPU · N 작업 · N°C"; the temperature is truncated toward zero, and "—" without a reported temperature or for
// one that is not finite.
QString snapshotDetailText(const HostSnapshot& snapshot);

// The notice shown while there is active work: which text, and whether it is the teal sleep-prevention one.
struct ActiveWorkNotice {
    QString text;
    std::string_view symbol;
    bool preventingSleep = false;
};
ActiveWorkNotice activeWorkNotice(bool isPreventingSleep);

} // namespace halvorin::menubar
