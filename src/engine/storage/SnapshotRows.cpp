#include "storage/SnapshotRows.h"

namespace halvorin::snapshotrows {

GPUDevice gpuFromRow(const sql::Row& row) {
    GPUDevice gpu;
    gpu.index = row.int64("gpu_index");
    gpu.uuid = row.text("gpu_uuid");
    gpu.name = row.text("name");
    gpu.utilization = row.real("utilization");
    gpu.memoryUsedMiB = row.real("memory_used_mib");
    gpu.memoryTotalMiB = row.real("memory_total_mib");
    gpu.temperatureCelsius = row.optionalReal("temperature_celsius");
    gpu.powerDrawWatts = row.optionalReal("power_draw_watts");
    gpu.powerLimitWatts = row.optionalReal("power_limit_watts");
    gpu.driverVersion = row.text("driver_version");
    return gpu;
}

GPUProcessRecord processFromRow(const sql::Row& row) {
    GPUProcessRecord process;
    process.gpuUUID = row.text("gpu_uuid");
    process.gpuIndex = row.int64("gpu_index");
    process.pid = row.int64("pid");
    process.processName = row.text("process_name");
    process.usedMemoryMiB = row.real("used_memory_mib");
    process.user = row.optionalText("user_name");
    process.elapsedSeconds = row.optionalInt64("elapsed_seconds");
    process.command = row.optionalText("command");
    process.workingDirectory = row.optionalText("working_directory");
    return process;
}

} // namespace halvorin::snapshotrows
