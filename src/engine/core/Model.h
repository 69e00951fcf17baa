#pragma once

#include "core/Date.h"
#include "core/Hash.h"
#include "core/Json.h"
#include "core/UUID.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halvorin {

// A server's own fallback alerts, used where no stored alert rule of that kind covers the server.
struct ServerAlertConfiguration {
    bool temperatureEnabled = true;
    double temperatureThreshold = 82.0; // degrees Celsius
    bool memoryEnabled = false;
    double memoryThresholdPercent = 95.0; // percent of VRAM
    bool idleEnabled = false;
    std::int64_t idleMinutes = 30;

    friend bool operator==(const ServerAlertConfiguration&, const ServerAlertConfiguration&) = default;
};

// One monitored server.
struct ServerConfiguration {
    static constexpr const char* kDefaultAccentHex = "66D9C8";

    UUID id;
    std::string displayName;
    std::string sshHost; // an SSH alias or user@hostname, handed to the client exactly as stored
    std::int64_t port = 22;
    std::string accentHex = kDefaultAccentHex;
    bool isEnabled = true;
    ServerAlertConfiguration alerts;

    // The four default servers, built once per process.
    static const std::vector<ServerConfiguration>& initialServers();

    friend bool operator==(const ServerConfiguration&, const ServerConfiguration&) = default;
};

enum class GPUActivityState { idle, busy, max };

GPUActivityState gpuActivityStateFrom(double utilization, double memoryFraction);
const char* rawValue(GPUActivityState state);
std::optional<GPUActivityState> gpuActivityStateFromRawValue(std::string_view raw);

// One GPU as read in one poll.
struct GPUDevice {
    std::int64_t index = 0;
    std::string uuid;
    std::string name;
    double utilization = 0; // percent
    double memoryUsedMiB = 0;
    double memoryTotalMiB = 0;
    std::optional<double> temperatureCelsius;
    std::optional<double> powerDrawWatts;
    std::optional<double> powerLimitWatts;
    std::string driverVersion;

    const std::string& id() const { return uuid; }
    double memoryFraction() const;
    std::optional<double> powerFraction() const;
    GPUActivityState state() const;

    friend bool operator==(const GPUDevice&, const GPUDevice&) = default;
};

// One GPU compute process.
struct GPUProcessRecord {
    std::string gpuUUID;
    std::int64_t gpuIndex = -1; // -1 when no GPU of the snapshot has gpuUUID
    std::int64_t pid = 0;
    std::string processName;
    double usedMemoryMiB = 0;
    std::optional<std::string> user;
    std::optional<std::int64_t> elapsedSeconds;
    std::optional<std::string> command;
    std::optional<std::string> workingDirectory;

    std::string id() const;

    friend bool operator==(const GPUProcessRecord&, const GPUProcessRecord&) = default;
};

// The result of one poll of one server. GPUs are held by ascending index, processes by ascending GPU index and
// then pid; both sorts are stable.
class HostSnapshot {
public:
    HostSnapshot(UUID serverID, std::string hostname, Date capturedAt, std::int64_t latencyMilliseconds,
                 std::vector<GPUDevice> gpus, std::vector<GPUProcessRecord> processes);

    const UUID& serverID() const { return m_serverID; }
    const std::string& hostname() const { return m_hostname; }
    Date capturedAt() const { return m_capturedAt; }
    std::int64_t latencyMilliseconds() const { return m_latencyMilliseconds; }
    const std::vector<GPUDevice>& gpus() const { return m_gpus; }
    const std::vector<GPUProcessRecord>& processes() const { return m_processes; }

    double averageUtilization() const;
    double maximumUtilization() const;
    std::int64_t idleGPUCount() const;
    double maximumMemoryFraction() const;
    double totalMemoryUsedMiB() const;
    double totalMemoryMiB() const;
    std::optional<double> hottestTemperature() const;

    friend bool operator==(const HostSnapshot&, const HostSnapshot&) = default;

private:
    UUID m_serverID;
    std::string m_hostname;
    Date m_capturedAt;
    std::int64_t m_latencyMilliseconds;
    std::vector<GPUDevice> m_gpus;
    std::vector<GPUProcessRecord> m_processes;
};

// One utilisation sample of one GPU. A point has no identity of its own: within its series it is known by its date
// (or its position), which costs nothing to keep.
struct GPUHistoryPoint {
    Date date;
    double utilization = 0;    // percent
    double memoryFraction = 0; // 0 to 1

    friend bool operator==(const GPUHistoryPoint&, const GPUHistoryPoint&) = default;
};

// JSON forms: keys are the field names; absent optionals are left out; reading fails with JsonError.
Json toJson(const ServerAlertConfiguration& value);
Json toJson(const ServerConfiguration& value);
Json toJson(const GPUDevice& value);
Json toJson(const GPUProcessRecord& value);
Json toJson(const HostSnapshot& value);
Json toJson(const GPUHistoryPoint& value);
Json toJson(GPUActivityState value);

ServerAlertConfiguration serverAlertConfigurationFromJson(const Json& json);
ServerConfiguration serverConfigurationFromJson(const Json& json);
GPUDevice gpuDeviceFromJson(const Json& json);
GPUProcessRecord gpuProcessRecordFromJson(const Json& json);
HostSnapshot hostSnapshotFromJson(const Json& json);
GPUHistoryPoint gpuHistoryPointFromJson(const Json& json);
GPUActivityState gpuActivityStateFromJson(const Json& json);

// A JSON array of servers, as kept under the settings key "servers.v1". One bad entry fails the whole list.
Json toJson(const std::vector<ServerConfiguration>& servers);
std::vector<ServerConfiguration> serverListFromJson(const Json& json);

} // namespace halvorin

template <> struct std::hash<halvorin::ServerAlertConfiguration> {
    std::size_t operator()(const halvorin::ServerAlertConfiguration& a) const noexcept {
        return halvorin::hashFields(a.temperatureEnabled, a.temperatureThreshold, a.memoryEnabled,
                                    a.memoryThresholdPercent, a.idleEnabled, a.idleMinutes);
    }
};

template <> struct std::hash<halvorin::ServerConfiguration> {
    std::size_t operator()(const halvorin::ServerConfiguration& s) const noexcept {
        return halvorin::hashFields(s.id, s.displayName, s.sshHost, s.port, s.accentHex, s.isEnabled, s.alerts);
    }
};

template <> struct std::hash<halvorin::GPUDevice> {
    std::size_t operator()(const halvorin::GPUDevice& d) const noexcept {
        return halvorin::hashFields(d.index, d.uuid, d.name, d.utilization, d.memoryUsedMiB, d.memoryTotalMiB,
                                    d.temperatureCelsius, d.powerDrawWatts, d.powerLimitWatts, d.driverVersion);
    }
};

template <> struct std::hash<halvorin::GPUProcessRecord> {
    std::size_t operator()(const halvorin::GPUProcessRecord& p) const noexcept {
        return halvorin::hashFields(p.gpuUUID, p.gpuIndex, p.pid, p.processName, p.usedMemoryMiB, p.user,
                                    p.elapsedSeconds, p.command, p.workingDirectory);
    }
};

template <> struct std::hash<halvorin::HostSnapshot> {
    std::size_t operator()(const halvorin::HostSnapshot& s) const noexcept {
        return halvorin::hashFields(s.serverID(), s.hostname(), s.capturedAt(), s.latencyMilliseconds(), s.gpus(),
                                    s.processes());
    }
};

template <> struct std::hash<halvorin::GPUHistoryPoint> {
    std::size_t operator()(const halvorin::GPUHistoryPoint& p) const noexcept {
        return halvorin::hashFields(p.date, p.utilization, p.memoryFraction);
    }
};
