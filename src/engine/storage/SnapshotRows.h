#pragma once

#include "core/Model.h"
#include "storage/DatabaseAccess.h"

#include <string>

namespace halvorin::snapshots {

// One row of gpu_snapshots (read with "SELECT *") as the device it was stored from; the three nullable measurements
// read as absent when NULL. Throws sql::RowDecodingError for a row whose columns do not hold their declared types.
GPUDevice gpuFromRow(const sql::Row& row);

// One row of process_snapshots (read with "SELECT *") as the process it was stored from; user, elapsed time,
// command and working folder read as absent when NULL. Throws sql::RowDecodingError like gpuFromRow.
GPUProcessRecord processFromRow(const sql::Row& row);

// Stores one sample as the one-minute bucket starting at `bucketAt`; a later sample of the same minute replaces it.
// `serverID` is the server's id text as the table keys it (the legacy import may bring keys of its own).
void upsertMinuteBucket(sql::Connection& db, const sql::Value& serverID, const std::string& gpuUUID, double bucketAt,
                        double sampleAt, double utilization, double memoryFraction);

} // namespace halvorin::snapshots
