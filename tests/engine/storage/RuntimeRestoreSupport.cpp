/*
 * Test helpers for runtime restore tests. They turn a GPUHistory into per-GPU lists of plain
 * samples that tests can compare and print, and they write snapshot rows straight into SQLite
 * tables. SnapshotRowWriter::addHost inserts a host row and returns its rowid. That rowid is then
 * passed as hostID to addGPU and addProcess, so a host row is written before its GPU and process
 * rows.
 */
#include "RuntimeRestoreSupport.h"

#include <SQLiteCpp/Statement.h>

#include <optional>

namespace halvorin::testsupport {

namespace {

// Binds the contained value when present. Otherwise it calls the value-less SQLiteCpp bind, which
// binds SQL NULL, so an absent optional is stored as NULL rather than a default such as 0.
template <typename T> void bindOptional(SQLite::Statement& statement, int index, const std::optional<T>& value) {
    if (value) {
        statement.bind(index, *value);
    } else {
        statement.bind(index);
    }
}

} // namespace

std::ostream& operator<<(std::ostream& out, const Sample& sample) {
    // Seventeen significant digits are enough to print a double exactly. Two samples that differ
    // only in their last bits then print differently when a test fails.
    out.precision(17);
    return out << "{" << sample.date << ", " << sample.utilization << ", " << sample.memoryFraction << "}";
}

Samples samples(const GPUHistory& history) {
    Samples result;
    for (const auto& [gpuUUID, points] : history) {
        // operator[] creates the entry before the inner loop, so a GPU whose history has no points
        // still appears with an empty list.
        std::vector<Sample>& list = result[gpuUUID];
        for (const GPUHistoryPoint& point : points) {
            list.push_back({point.date.secondsSince1970, point.utilization, point.memoryFraction});
        }
    }
    return result;
}

std::int64_t SnapshotRowWriter::addHost(const std::string& serverID, double capturedAt, const std::string& hostname,
                                        std::int64_t latencyMilliseconds) {
    SQLite::Statement insert(
        m_db, "INSERT INTO host_snapshots (server_id, captured_at, hostname, latency_ms) VALUES (?, ?, ?, ?)");
    insert.bind(1, serverID);
    insert.bind(2, capturedAt);
    insert.bind(3, hostname);
    insert.bind(4, latencyMilliseconds);
    insert.exec();
    // This is the rowid of the insert just executed on m_db. Callers pass it as hostID to link GPU
    // and process rows to this host.
    return m_db.getLastInsertRowid();
}

void SnapshotRowWriter::addGPU(std::int64_t hostID, const std::string& serverID, double capturedAt,
                               const GPUDevice& gpu) {
    SQLite::Statement insert(m_db, "INSERT INTO gpu_snapshots (host_snapshot_id, server_id, captured_at, gpu_uuid, "
                                   "gpu_index, name, utilization, memory_used_mib, memory_total_mib, "
                                   "temperature_celsius, power_draw_watts, power_limit_watts, driver_version) "
                                   "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    insert.bind(1, hostID);
    insert.bind(2, serverID);
    insert.bind(3, capturedAt);
    insert.bind(4, gpu.uuid);
    insert.bind(5, gpu.index);
    insert.bind(6, gpu.name);
    insert.bind(7, gpu.utilization);
    insert.bind(8, gpu.memoryUsedMiB);
    insert.bind(9, gpu.memoryTotalMiB);
    // Temperature and both power values are optional on the device and are stored as NULL when
    // missing.
    bindOptional(insert, 10, gpu.temperatureCelsius);
    bindOptional(insert, 11, gpu.powerDrawWatts);
    bindOptional(insert, 12, gpu.powerLimitWatts);
    insert.bind(13, gpu.driverVersion);
    insert.exec();
}

void SnapshotRowWriter::addProcess(std::int64_t hostID, const std::string& serverID, double capturedAt,
                                   const GPUProcessRecord& process) {
    SQLite::Statement insert(m_db, "INSERT INTO process_snapshots (host_snapshot_id, server_id, captured_at, "
                                   "gpu_uuid, gpu_index, pid, process_name, used_memory_mib, user_name, "
                                   "elapsed_seconds, command, working_directory) "
                                   "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    insert.bind(1, hostID);
    insert.bind(2, serverID);
    insert.bind(3, capturedAt);
    insert.bind(4, process.gpuUUID);
    insert.bind(5, process.gpuIndex);
    insert.bind(6, process.pid);
    insert.bind(7, process.processName);
    insert.bind(8, process.usedMemoryMiB);
    // User, elapsed time, command and working directory may be absent, and each becomes NULL
    // independently.
    bindOptional(insert, 9, process.user);
    bindOptional(insert, 10, process.elapsedSeconds);
    bindOptional(insert, 11, process.command);
    bindOptional(insert, 12, process.workingDirectory);
    insert.exec();
}

} // namespace halvorin::testsupport
