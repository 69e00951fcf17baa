#pragma once

#include "core/Date.h"
#include "storage/TelemetryDatabase.h"

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace halvorin::detail {

// The steps that TelemetryDatabase's operations run on their own schedule, for tests and benchmarks that drive one
// step directly. Callers use the public operations.
struct TelemetryDatabaseAccess {
    // The retention pass at `now`, as saveSnapshot runs it; `afterStep` runs after each of its transactions.
    static void prune(TelemetryDatabase& database, Date now, const std::function<void()>& afterStep = {}) {
        database.prune(now, afterStep);
    }

    // `afterStep` runs after each transaction of every pass that a saved poll starts, on the thread that runs the
    // pass. Set before the database is shared between threads.
    static void setAfterRetentionStep(TelemetryDatabase& database, std::function<void()> afterStep) {
        database.m_afterRetentionStep = std::move(afterStep);
    }

    // Runs `work` as a unit of the database's own queue, for tests that hold the queue busy.
    static void write(TelemetryDatabase& database, const std::function<void()>& work) {
        database.queue().write([&](sql::Connection&) { work(); });
    }

    // How many times the runs were read from the file, in all.
    static std::uint64_t runLoads(const TelemetryDatabase& database) { return database.m_runLoads.load(); }

    // The statements that the retention pass runs once per step or per server, whose cost must follow the step's
    // rows rather than all the rows that remain.
    static std::vector<const char*> retentionStepStatements();
};

} // namespace halvorin::detail
