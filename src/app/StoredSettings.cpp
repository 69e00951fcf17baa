/*
 * Maps the settings domain's stored values to the app's loaded settings, server list and window
 * frames, and back. Each read falls back to a default when the key is absent, holds another type
 * or does not parse; the server list and frames are JSON text kept in data values. Server
 * migrations each run once under a flag key and persist the list only when one appended a server.
 */
#include "StoredSettings.h"

#include "core/Text.h"

#include <QString>

#include <algorithm>

namespace halvorin {
namespace {

// Byte-for-byte copies with no check of the text's encoding.
std::string textOf(const SettingsDomain::Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

SettingsDomain::Bytes bytesOf(const std::string& text) {
    return SettingsDomain::Bytes(text.begin(), text.end());
}

// An absent key and a text naming no case both give the fallback.
template <typename Enum, typename Parse>
Enum loadEnum(const SettingsDomain& defaults, const char* key, Enum fallback, Parse parse) {
    const auto text = defaults.stringValue(key);
    if (!text) {
        return fallback;
    }
    return parse(*text).value_or(fallback);
}

// Only the host is trimmed; letter case is ignored on both sides through QString's
// case-insensitive compare.
bool sameAlias(const std::string& host, const std::string& alias) {
    const std::string trimmedHost = trimmed(host, CharacterSet::whitespacesAndNewlines);
    return QString::fromStdString(trimmedHost).compare(QString::fromStdString(alias), Qt::CaseInsensitive) == 0;
}

// One migration; true when it appended its server.
bool migrateOnce(SettingsDomain& defaults, std::vector<ServerConfiguration>& servers, const char* flagKey,
                 const std::string& alias) {
    // Once the flag is set the migration never runs again, so a server the user later removes is
    // not added back.
    if (defaults.boolValue(flagKey).value_or(false)) {
        return false;
    }
    bool appended = false;
    const bool present = std::any_of(servers.begin(), servers.end(), [&](const ServerConfiguration& server) {
        return sameAlias(server.sshHost, alias);
    });
    if (!present) {
        const auto& initial = ServerConfiguration::initialServers();
        // The initial entry is matched exactly, while the presence check above ignores case and
        // surrounding space.
        const auto found = std::find_if(initial.begin(), initial.end(),
                                        [&](const ServerConfiguration& server) { return server.sshHost == alias; });
        if (found != initial.end()) {
            servers.push_back(*found);
            appended = true;
        }
    }
    // The flag is set even when nothing was appended, because the alias was already present or no
    // initial server matched.
    defaults.setBool(flagKey, true);
    return appended;
}

} // namespace

// Keeps the two metrics distinct: with primary and secondary both memory the secondary becomes
// utilization; both power gives memory.
MiniMetricKind pairedSecondaryMetric(MiniMetricKind primary, MiniMetricKind secondary) {
    if (secondary != primary) {
        return secondary;
    }
    return primary == MiniMetricKind::memory ? MiniMetricKind::utilization : MiniMetricKind::memory;
}

LoadedSettings loadSettings(const SettingsDomain& defaults) {
    LoadedSettings loaded;
    // Any stored number is taken as is; no range is enforced here.
    loaded.pollInterval = defaults.doubleValue(SettingsKey::pollInterval).value_or(loaded.pollInterval);
    loaded.notificationsEnabled = defaults.boolValue(SettingsKey::notificationsEnabled).value_or(false);
    loaded.preventSleepWhileActive = defaults.boolValue(SettingsKey::preventSleepWhileActive).value_or(false);
    loaded.launchAtLogin = defaults.boolValue(SettingsKey::launchAtLogin).value_or(false);
    loaded.layoutMode = loadEnum(defaults, SettingsKey::layoutMode, loaded.layoutMode, dashboardLayoutModeFromRawValue);
    loaded.appearance = loadEnum(defaults, SettingsKey::appearance, loaded.appearance, appAppearanceFromRawValue);
    loaded.isAlwaysOnTop = defaults.boolValue(SettingsKey::isAlwaysOnTop).value_or(false);
    loaded.automaticLayoutFromWindowSize =
        defaults.boolValue(SettingsKey::automaticLayoutFromWindowSize).value_or(true);
    loaded.historyRange = loadEnum(defaults, SettingsKey::historyRange, loaded.historyRange, historyRangeFromRawValue);
    // Only the exact text "raw" selects raw; absent, other or mistyped values give grouped.
    loaded.processDisplayMode =
        defaults.stringValue(SettingsKey::processDisplayMode) == std::optional<std::string>("raw")
            ? ProcessDisplayMode::raw
            : ProcessDisplayMode::grouped;
    loaded.miniPrimaryMetric =
        loadEnum(defaults, SettingsKey::miniPrimaryMetric, loaded.miniPrimaryMetric, miniMetricKindFromRawValue);
    loaded.miniSecondaryMetric = pairedSecondaryMetric(
        loaded.miniPrimaryMetric,
        loadEnum(defaults, SettingsKey::miniSecondaryMetric, loaded.miniSecondaryMetric, miniMetricKindFromRawValue));
    const double scale = defaults.doubleValue(SettingsKey::gpuCardScale).value_or(1.0);
    // Clamps into 0.65 through 1.2: 0.3 gives 0.65, 2.0 gives 1.2, 0.9 stays; the negated compare
    // also turns a NaN into 0.65.
    loaded.gpuCardScale = !(scale > 0.65) ? 0.65 : std::min(scale, 1.2);
    if (const auto frames = defaults.dataValue(SettingsKey::windowFrames)) {
        try {
            // One unreadable frame fails the whole decode, so every frame is dropped and windows
            // take their default places.
            loaded.windowFrames = decodeStoredWindowFrames(textOf(*frames));
        } catch (const JsonError&) {
            loaded.windowFrames.clear();
        }
    }
    return loaded;
}

std::vector<ServerConfiguration> loadServerList(const SettingsDomain& defaults) {
    std::vector<ServerConfiguration> servers;
    // An entry that does not read is skipped, while text that does not parse clears the list; a
    // value that is not an array gives no servers.
    if (const auto data = defaults.dataValue(SettingsKey::servers)) {
        try {
            const Json list = parseJson(textOf(*data));
            if (list.is_array()) {
                for (const Json& entry : list) {
                    try {
                        servers.push_back(serverConfigurationFromJson(entry));
                    } catch (const JsonError&) {
                        // Skipped: one unreadable entry must not cost the user the other servers.
                    }
                }
            }
        } catch (const JsonError&) {
            servers.clear();
        }
    }
    // An empty result, including a stored empty array, falls back to the initial servers.
    if (servers.empty()) {
        return ServerConfiguration::initialServers();
    }
    return servers;
}

void migrateServerList(SettingsDomain& defaults, std::vector<ServerConfiguration>& servers) {
    const auto& initial = ServerConfiguration::initialServers();
    bool appended = false;
    // The guards keep indexing inside the initial list; each migration adds the third or fourth
    // initial server by its host.
    if (initial.size() >= 3) {
        appended |= migrateOnce(defaults, servers, SettingsKey::migratedRTX4090Server, initial[2].sshHost);
    }
    if (initial.size() >= 4) {
        appended |= migrateOnce(defaults, servers, SettingsKey::migratedRTX3080TiServer, initial[3].sshHost);
    }
    if (appended) {
        // Written only when a migration appended; setting the flags has already persisted the
        // domain by then.
        persistServerList(defaults, servers);
    }
}

void persistServerList(SettingsDomain& defaults, const std::vector<ServerConfiguration>& servers) {
    try {
        // A JsonError from converting or dumping the list is caught before setData, so the stored
        // list is left as it was.
        defaults.setData(SettingsKey::servers, bytesOf(dumpJson(toJson(servers))));
    } catch (const JsonError&) {
        // Nothing is written; the previous list stays.
    }
}

void persistWindowFrames(SettingsDomain& defaults, const StoredWindowFrames& frames) {
    try {
        defaults.setData(SettingsKey::windowFrames, bytesOf(encodeStoredWindowFrames(frames)));
    } catch (const JsonError&) {
        // Nothing is written; the previous frames stay.
    }
}

} // namespace halvorin
