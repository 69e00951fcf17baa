#pragma once

#include "core/Model.h"
#include "storage/DatabaseAccess.h"

namespace halvorin::snapshotrows {

// One row of gpu_snapshots (read with "SELECT *") as the device it was stored from; the three nullable measurements
// read as absent when NULL. Throws sql::RowDecodingError for a row whose columns do not hold their declared types.
GPUDevice gpuFromRow(const sql::Row& row);

// One row of process_snapshots (read with "SELECT *") as the process it was stored from; user, elapsed time,
// command and working folder read as absent when NULL. Throws sql::RowDecodingError like gpuFromRow.
GPUProcessRecord processFromRow(const sql::Row& row);

} // namespace halvorin::snapshotrows
