#pragma once

#include "core/ExperimentEvent.h"
#include "core/ExperimentRunSummary.h"
#include "core/Model.h"
#include "storage/TelemetryDatabase.h"

#include "StorageTestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace halvorin::testsupport {

// One event of a run, as a table row states it.
struct EventRow {
    const char* type;
    double at; // seconds after the table's base time
    std::optional<double> progress = std::nullopt;
    std::map<std::string, double> metrics = {};
    std::optional<std::int64_t> step = std::nullopt;
    std::optional<std::string> errorMessage = std::nullopt;
    std::optional<std::string> reason = std::nullopt;
};

// The events of one run with sequences from `firstSequence` on and event ids made from run and sequence.
ExperimentEventBatch batchOf(const std::string& runID, const std::vector<EventRow>& events, double baseTime,
                             std::int64_t firstSequence = 1);

// tests/fixtures/agent/three-runs.jsonl, parsed.
ExperimentEventBatch journalFixture();

// The run inside a queued "Run" item's payload, with its metrics and history.
CloudRunSummary syncedRun(const SyncOutboxItem& item);

// Equal within a few ulps when both are present; both absent otherwise.
void expectNear(std::optional<double> actual, std::optional<double> expected);

// A database in a scratch folder whose clock stands at a fixed time, and one server.
class RunStore : public ::testing::Test {
protected:
    static constexpr double kNow = 1'741'800'000.5;
    const ServerConfiguration kServer = serverWithID("6F1C2A9E-4B3D-4E8F-A1B2-C3D4E5F60718");

    ScratchFolder m_scratch;
    std::filesystem::path m_file = m_scratch.path() / "halvorin.sqlite";
    ManualClock m_clock{kNow};
    TelemetryDatabase m_db{m_file, m_clock};

    static ServerConfiguration serverWithID(const char* id);
    TelemetryDatabase& db() { return m_db; }
    std::vector<ExperimentRunSummary> ingest(const ExperimentEventBatch& batch) {
        return m_db.ingestExperimentBatch(batch, kServer);
    }
    // Every item due at the clock's time.
    std::vector<SyncOutboxItem> pending() { return m_db.pendingSyncItems(1000, Date{m_clock.wallSeconds()}); }
    void completeAll() {
        for (const SyncOutboxItem& item : m_db.pendingSyncItems(1000, Date{1e12})) {
            m_db.markSyncItemCompleted(item);
        }
    }
    // Every row of the table, every column as text.
    std::string tableDump(const std::string& table);
};

} // namespace halvorin::testsupport
