/*
 * Turns rows of the GPU and process snapshot tables back into model values by reading each field
 * from its column by name, and writes one metric sample into the per-minute bucket table with an
 * SQLite upsert.
 */
#include "storage/SnapshotRows.h"

namespace halvorin::snapshots {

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
    // The GPU index is read from the process row itself, next to its uuid, so a process reads back
    // without its GPU row.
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

void upsertMinuteBucket(sql::Connection& db, const sql::Value& serverID, const std::string& gpuUUID, double bucketAt,
                        double sampleAt, double utilization, double memoryFraction) {
    // The conflict target is the bucket's key, so the update rewrites only the sample time,
    // utilization and memory fraction, and the last call wins whatever its sampleAt: samples at
    // 12:00:50 and then 12:00:10 for bucket 12:00:00 leave the 12:00:10 values.
    db.execute(R"(INSERT INTO gpu_metric_buckets (
    server_id, gpu_uuid, bucket_at, sample_at, utilization, memory_fraction
) VALUES (?, ?, ?, ?, ?, ?)
ON CONFLICT(server_id, gpu_uuid, bucket_at) DO UPDATE SET
    sample_at = excluded.sample_at,
    utilization = excluded.utilization,
    memory_fraction = excluded.memory_fraction)",
               {serverID, gpuUUID, bucketAt, sampleAt, utilization, memoryFraction});
}

} // namespace halvorin::snapshots
