/*
 * Converts the model types to and from Json, field by field under their own names. Writers build
 * objects directly. Readers pull each key with the json::require* helpers, which fail the whole
 * read when a key cannot be read, or with json::optional* helpers where a key may be absent.
 * Snapshots are rebuilt through the HostSnapshot constructor, so a read snapshot is ordered
 * exactly like a freshly parsed one.
 */
#include "core/Model.h"

namespace halvorin {

Json toJson(const ServerAlertConfiguration& value) {
    return Json{{"temperatureEnabled", value.temperatureEnabled},
                {"temperatureThreshold", value.temperatureThreshold},
                {"memoryEnabled", value.memoryEnabled},
                {"memoryThresholdPercent", value.memoryThresholdPercent},
                {"idleEnabled", value.idleEnabled},
                {"idleMinutes", value.idleMinutes}};
}

Json toJson(const ServerConfiguration& value) {
    // The id is written as its UUID string and read back with requireUUID, so the two forms must
    // stay matched.
    return Json{{"id", value.id.uuidString()},   {"displayName", value.displayName},
                {"sshHost", value.sshHost},      {"port", value.port},
                {"accentHex", value.accentHex},  {"isEnabled", value.isEnabled},
                {"alerts", toJson(value.alerts)}};
}

Json toJson(const GPUDevice& value) {
    Json out{{"index", value.index},
             {"uuid", value.uuid},
             {"name", value.name},
             {"utilization", value.utilization},
             {"memoryUsedMiB", value.memoryUsedMiB},
             {"memoryTotalMiB", value.memoryTotalMiB},
             {"driverVersion", value.driverVersion}};
    // Only present optionals are written. gpuDeviceFromJson reads them with optionalDouble, so a
    // missing key comes back as an empty optional and the round trip holds.
    json::setOptional(out, "temperatureCelsius", value.temperatureCelsius);
    json::setOptional(out, "powerDrawWatts", value.powerDrawWatts);
    json::setOptional(out, "powerLimitWatts", value.powerLimitWatts);
    return out;
}

Json toJson(const GPUProcessRecord& value) {
    Json out{{"gpuUUID", value.gpuUUID},
             {"gpuIndex", value.gpuIndex},
             {"pid", value.pid},
             {"processName", value.processName},
             {"usedMemoryMiB", value.usedMemoryMiB}};
    json::setOptional(out, "user", value.user);
    json::setOptional(out, "elapsedSeconds", value.elapsedSeconds);
    json::setOptional(out, "command", value.command);
    json::setOptional(out, "workingDirectory", value.workingDirectory);
    return out;
}

// Arrays keep the snapshot's stored order. capturedAt goes through json::fromDate, which
// requireDate reads back in hostSnapshotFromJson.
Json toJson(const HostSnapshot& value) {
    return Json{
        {"serverID", value.serverID().uuidString()},        {"hostname", value.hostname()},
        {"capturedAt", json::fromDate(value.capturedAt())}, {"latencyMilliseconds", value.latencyMilliseconds()},
        {"gpus", json::toJsonArray(value.gpus())},          {"processes", json::toJsonArray(value.processes())}};
}

Json toJson(const GPUHistoryPoint& value) {
    // The file form names each point with an id; points keep none, so each written point gets a fresh one.
    return Json{{"id", UUID::random().uuidString()},
                {"date", json::fromDate(value.date)},
                {"utilization", value.utilization},
                {"memoryFraction", value.memoryFraction}};
}

Json toJson(GPUActivityState value) {
    // Writes the raw text from kStateRawValues, such as "BUSY" for busy, as a JSON string.
    return rawValue(value);
}

ServerAlertConfiguration serverAlertConfigurationFromJson(const Json& j) {
    // Every alert key is required. A stored alerts object missing one field fails the server that
    // holds it and, through serverListFromJson, the whole list.
    ServerAlertConfiguration out;
    out.temperatureEnabled = json::requireBool(j, "temperatureEnabled");
    out.temperatureThreshold = json::requireDouble(j, "temperatureThreshold");
    out.memoryEnabled = json::requireBool(j, "memoryEnabled");
    out.memoryThresholdPercent = json::requireDouble(j, "memoryThresholdPercent");
    out.idleEnabled = json::requireBool(j, "idleEnabled");
    out.idleMinutes = json::requireInt64(j, "idleMinutes");
    return out;
}

ServerConfiguration serverConfigurationFromJson(const Json& j) {
    ServerConfiguration out;
    out.id = json::requireUUID(j, "id");
    out.displayName = json::requireString(j, "displayName");
    out.sshHost = json::requireString(j, "sshHost");
    // Defaults for absent keys repeat the struct's own: port 22, kDefaultAccentHex and enabled.
    // Changing a default in the header needs the matching change here.
    out.port = json::optionalInt64(j, "port").value_or(22);
    out.accentHex = json::optionalString(j, "accentHex").value_or(ServerConfiguration::kDefaultAccentHex);
    out.isEnabled = json::optionalBool(j, "isEnabled").value_or(true);
    // Without an alerts key the server keeps a default-constructed ServerAlertConfiguration: the
    // temperature alert is on at 82, and the memory and idle alerts are off.
    if (const Json* alerts = json::optional(j, "alerts")) {
        out.alerts = serverAlertConfigurationFromJson(*alerts);
    }
    return out;
}

GPUDevice gpuDeviceFromJson(const Json& j) {
    GPUDevice out;
    out.index = json::requireInt64(j, "index");
    out.uuid = json::requireString(j, "uuid");
    out.name = json::requireString(j, "name");
    out.utilization = json::requireDouble(j, "utilization");
    out.memoryUsedMiB = json::requireDouble(j, "memoryUsedMiB");
    out.memoryTotalMiB = json::requireDouble(j, "memoryTotalMiB");
    out.temperatureCelsius = json::optionalDouble(j, "temperatureCelsius");
    out.powerDrawWatts = json::optionalDouble(j, "powerDrawWatts");
    out.powerLimitWatts = json::optionalDouble(j, "powerLimitWatts");
    // driverVersion is required even though it follows the optional fields, so a device object
    // without it fails to read.
    out.driverVersion = json::requireString(j, "driverVersion");
    return out;
}

GPUProcessRecord gpuProcessRecordFromJson(const Json& j) {
    GPUProcessRecord out;
    out.gpuUUID = json::requireString(j, "gpuUUID");
    // gpuIndex is required. A value of -1 is read as a plain number and marks a process with no
    // GPU in its snapshot.
    out.gpuIndex = json::requireInt64(j, "gpuIndex");
    out.pid = json::requireInt64(j, "pid");
    out.processName = json::requireString(j, "processName");
    out.usedMemoryMiB = json::requireDouble(j, "usedMemoryMiB");
    out.user = json::optionalString(j, "user");
    out.elapsedSeconds = json::optionalInt64(j, "elapsedSeconds");
    out.command = json::optionalString(j, "command");
    out.workingDirectory = json::optionalString(j, "workingDirectory");
    return out;
}

HostSnapshot hostSnapshotFromJson(const Json& j) {
    const UUID serverID = json::requireUUID(j, "serverID");
    std::string hostname = json::requireString(j, "hostname");
    const Date capturedAt = json::requireDate(j, "capturedAt");
    const std::int64_t latency = json::requireInt64(j, "latencyMilliseconds");
    std::vector<GPUDevice> gpus = json::arrayFromJson(json::require(j, "gpus"), "gpus", gpuDeviceFromJson);
    std::vector<GPUProcessRecord> processes =
        json::arrayFromJson(json::require(j, "processes"), "processes", gpuProcessRecordFromJson);
    // The constructor sorts GPUs by index and processes by GPU index then pid, so an out-of-order
    // file still yields the stored order.
    return HostSnapshot(serverID, std::move(hostname), capturedAt, latency, std::move(gpus), std::move(processes));
}

GPUHistoryPoint gpuHistoryPointFromJson(const Json& j) {
    GPUHistoryPoint out;
    // A point lacking the id key fails to read, even though the value is thrown away. Points
    // written by toJson always carry one.
    json::requireUUID(j, "id"); // required by the file form, not kept
    out.date = json::requireDate(j, "date");
    out.utilization = json::requireDouble(j, "utilization");
    out.memoryFraction = json::requireDouble(j, "memoryFraction");
    return out;
}

GPUActivityState gpuActivityStateFromJson(const Json& j) {
    // An unknown text throws JsonError, so a bad state fails the read instead of falling back to
    // idle.
    const auto state = gpuActivityStateFromRawValue(json::asString(j, "GPUActivityState"));
    if (!state) {
        throw JsonError("unknown GPU activity state");
    }
    return *state;
}

Json toJson(const std::vector<ServerConfiguration>& servers) {
    return json::toJsonArray(servers);
}

std::vector<ServerConfiguration> serverListFromJson(const Json& j) {
    // Each element goes through serverConfigurationFromJson, so its defaults apply entry by entry.
    return json::arrayFromJson(j, "servers", serverConfigurationFromJson);
}

} // namespace halvorin
