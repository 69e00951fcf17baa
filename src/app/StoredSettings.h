#pragma once

#include "DisplayPreferences.h"
#include "SettingsDomain.h"
#include "core/Model.h"
#include "core/ServerRuntime.h"

#include <string>
#include <vector>

namespace halvorin {

// The keys of the settings domain.
struct SettingsKey {
    SettingsKey() = delete;

    static constexpr const char* collectorID = "collectorID.v1";
    static constexpr const char* servers = "servers.v1";
    static constexpr const char* migratedRTX4090Server = "didMigrateRTX4090Server.v1";
    static constexpr const char* migratedRTX3080TiServer = "didMigrateRTX3080TiServer.v1";
    static constexpr const char* pollInterval = "pollInterval";
    static constexpr const char* notificationsEnabled = "notificationsEnabled";
    static constexpr const char* preventSleepWhileActive = "preventSleepWhileActive";
    static constexpr const char* launchAtLogin = "launchAtLogin";
    static constexpr const char* layoutMode = "layoutMode";
    static constexpr const char* appearance = "appearance";
    static constexpr const char* isAlwaysOnTop = "isAlwaysOnTop";
    static constexpr const char* automaticLayoutFromWindowSize = "automaticLayoutFromWindowSize";
    static constexpr const char* historyRange = "historyRange";
    static constexpr const char* processDisplayMode = "processDisplayMode";
    static constexpr const char* miniPrimaryMetric = "miniPrimaryMetric";
    static constexpr const char* miniSecondaryMetric = "miniSecondaryMetric";
    static constexpr const char* gpuCardScale = "gpuCardScale";
    static constexpr const char* windowFrames = "windowFrames.v1";
};

// Every setting but the server list, as loaded: an absent key, a value of another type or a text that names no case
// gives the key's default. Loading writes nothing.
struct LoadedSettings {
    double pollInterval = 3.0; // not clamped
    bool notificationsEnabled = false;
    bool preventSleepWhileActive = false;
    bool launchAtLogin = false;
    DashboardLayoutMode layoutMode = DashboardLayoutMode::detailed;
    AppAppearance appearance = AppAppearance::system;
    bool isAlwaysOnTop = false;
    bool automaticLayoutFromWindowSize = true;
    HistoryRange historyRange = HistoryRange::recent;
    ProcessDisplayMode processDisplayMode = ProcessDisplayMode::grouped;
    MiniMetricKind miniPrimaryMetric = MiniMetricKind::utilization;
    MiniMetricKind miniSecondaryMetric = MiniMetricKind::memory; // never equal to the primary
    double gpuCardScale = 1.0;                                   // clamped to 0.65 to 1.2
    StoredWindowFrames windowFrames;
};

LoadedSettings loadSettings(const SettingsDomain& defaults);

// The stored server list, read entry by entry: an entry that does not read is skipped and the stored bytes stay as
// they are. The default servers stand in when the value is absent, is not a JSON array, or yields no entry.
std::vector<ServerConfiguration> loadServerList(const SettingsDomain& defaults);

// The two one-time migrations, each adding its default server once per settings domain unless a server with its
// alias (surrounding white space and letter case ignored) is already listed. Writes each flag the first time and
// the list when a server was appended.
void migrateServerList(SettingsDomain& defaults, std::vector<ServerConfiguration>& servers);

// The list and the frames as JSON data under their keys; an encoding error writes nothing.
void persistServerList(SettingsDomain& defaults, const std::vector<ServerConfiguration>& servers);
void persistWindowFrames(SettingsDomain& defaults, const StoredWindowFrames& frames);

// The loaded secondary when it differs from the primary; otherwise utilization for a memory primary and memory for
// any other.
MiniMetricKind pairedSecondaryMetric(MiniMetricKind primary, MiniMetricKind secondary);

} // namespace halvorin
