#include "storage/TelemetryDatabase.h"

#include "storage/SnapshotRows.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <system_error>

namespace halvorin {

namespace {

constexpr double kShortHistorySeconds = 300;
constexpr double kLongHistorySeconds = 86400;

std::optional<HostSnapshot> latestSnapshot(sql::Connection& db, const UUID& serverID, const std::string& storedID,
                                           double longCutoff) {
    struct HostRow {
        std::int64_t id;
        std::string hostname;
        Date capturedAt;
        std::int64_t latencyMilliseconds;
    };
    std::optional<HostRow> host;
    db.forEachRow(
        R"(SELECT id, captured_at, hostname, latency_ms
FROM host_snapshots
WHERE server_id = ? AND captured_at >= ?
ORDER BY captured_at DESC
LIMIT 1)",
        {storedID, longCutoff}, [&](const sql::Row& row) {
            try {
                host = HostRow{row.int64("id"), row.text("hostname"), row.date("captured_at"), row.int64("latency_ms")};
            } catch (const sql::RowDecodingError&) {
                // No snapshot rather than a made-up one; the first poll brings a fresh one.
            }
        });
    if (!host) {
        return std::nullopt;
    }

    // Rows that do not read are left out; the rest of the snapshot is still worth showing.
    std::vector<GPUDevice> gpus;
    // A poll's rows are found by its server and capture time, the first two columns of their key.
    db.forEachRow("SELECT * FROM gpu_snapshots WHERE server_id = ? AND captured_at = "
                  "(SELECT captured_at FROM host_snapshots WHERE id = ?) ORDER BY gpu_index",
                  {storedID, host->id}, [&](const sql::Row& row) {
                      try {
                          gpus.push_back(snapshots::gpuFromRow(row));
                      } catch (const sql::RowDecodingError&) {
                      }
                  });
    std::vector<GPUProcessRecord> processes;
    db.forEachRow("SELECT * FROM process_snapshots WHERE server_id = ? AND captured_at = "
                  "(SELECT captured_at FROM host_snapshots WHERE id = ?) ORDER BY gpu_index, pid",
                  {storedID, host->id}, [&](const sql::Row& row) {
                      try {
                          processes.push_back(snapshots::processFromRow(row));
                      } catch (const sql::RowDecodingError&) {
                      }
                  });
    return HostSnapshot(serverID, std::move(host->hostname), host->capturedAt, host->latencyMilliseconds,
                        std::move(gpus), std::move(processes));
}

// The query's "ELSE 0" yields an INTEGER where the division yields a REAL.
double numberColumn(const sql::Row& row, const char* column) {
    try {
        return row.real(column);
    } catch (const sql::RowDecodingError&) {
        return static_cast<double>(row.int64(column));
    }
}

// Builds a history row by row. The rows of one time step name the same few GPUs again and again, so the series of
// the GPUs seen so far are found without a map lookup or a copy of the uuid per row.
class HistoryBuilder {
public:
    void append(const sql::Row& row, const char* dateColumn) {
        try {
            const GPUHistoryPoint point{row.date(dateColumn), row.real("utilization"),
                                        numberColumn(row, "memory_fraction")};
            series(row.textView("gpu_uuid")).push_back(point);
        } catch (const sql::RowDecodingError&) {
            // A sample changed by hand into something else is no sample.
        }
    }

    // Each GPU's points are gathered in a plain list and stored as a series once the list is whole.
    GPUHistory take() {
        GPUHistory history;
        for (auto& [uuid, points] : m_points) {
            history.emplace(uuid, HistorySeries(std::move(points)));
        }
        m_points.clear();
        m_recent.clear();
        return history;
    }

private:
    static constexpr std::size_t kRecentLimit = 64;

    std::vector<GPUHistoryPoint>& series(std::string_view uuid) {
        for (const auto& [name, points] : m_recent) {
            if (name == uuid) {
                return *points;
            }
        }
        const auto [entry, inserted] = m_points.try_emplace(std::string(uuid));
        if (m_recent.size() < kRecentLimit) {
            // Map keys stay where they are for the life of the map.
            m_recent.emplace_back(entry->first, &entry->second);
        }
        return entry->second;
    }

    std::map<std::string, std::vector<GPUHistoryPoint>> m_points;
    std::vector<std::pair<std::string_view, std::vector<GPUHistoryPoint>*>> m_recent;
};

// Raw samples: one point per stored GPU row; the memory fraction is not clamped. Rows come in time order from the
// primary key, so each GPU's points are ascending without a sort.
GPUHistory shortHistory(sql::Connection& db, const std::string& storedID, double cutoff, Date now) {
    HistoryBuilder history;
    db.forEachRow(R"(SELECT gpu_uuid, captured_at, utilization,
       CASE WHEN memory_total_mib > 0
            THEN memory_used_mib / memory_total_mib ELSE 0 END AS memory_fraction
FROM gpu_snapshots
WHERE server_id = ? AND captured_at >= ? AND captured_at <= ?
ORDER BY captured_at)",
                  {storedID, cutoff, now}, [&](const sql::Row& row) { history.append(row, "captured_at"); });
    return history.take();
}

// One point per minute bucket, dated at its sample rather than at the minute's start; read in time order from an
// index that covers the query, so each GPU's points are ascending without a sort.
GPUHistory longHistory(sql::Connection& db, const std::string& storedID, double cutoff, Date now) {
    HistoryBuilder history;
    db.forEachRow(R"(SELECT gpu_uuid, sample_at, utilization, memory_fraction
FROM gpu_metric_buckets
WHERE server_id = ? AND sample_at >= ? AND sample_at <= ?
ORDER BY sample_at, gpu_uuid)",
                  {storedID, cutoff, now}, [&](const sql::Row& row) { history.append(row, "sample_at"); });
    return history.take();
}

// The shortest fixed-point text that reads back as the same double.
std::string decimalText(double value) {
    char text[400];
    const std::to_chars_result result =
        std::to_chars(std::begin(text), std::end(text), value, std::chars_format::fixed);
    return result.ec == std::errc{} ? std::string(text, result.ptr) : std::string("0");
}

} // namespace

std::unordered_map<UUID, ServerRuntime> TelemetryDatabase::loadRuntimes(const std::vector<ServerConfiguration>& servers,
                                                                        Date now) {
    const double shortCutoff = now.secondsSince1970 - kShortHistorySeconds;
    const double longCutoff = now.secondsSince1970 - kLongHistorySeconds;
    return queue().read([&](sql::Connection& db) {
        std::unordered_map<UUID, ServerRuntime> runtimes;
        for (const ServerConfiguration& server : servers) {
            const std::string storedID = server.id.uuidString();
            ServerRuntime runtime;
            runtime.snapshot = latestSnapshot(db, server.id, storedID, longCutoff);
            runtime.history = shortHistory(db, storedID, shortCutoff, now);
            runtime.longHistory = longHistory(db, storedID, longCutoff, now);
            runtimes.insert_or_assign(server.id, std::move(runtime));
            // The pages read for one server are not read again: freed here, they hold no memory beside the
            // restored points, and the next server's pages take their place on the heap.
            db.releaseCacheMemory();
        }
        return runtimes;
    });
}

bool TelemetryDatabase::importLegacyHistoryIfNeeded(const HistoryArchive& archive) {
    sql::DatabaseQueue& database = queue();
    const std::string importedAt = decimalText(m_clock.wallSeconds());
    return database.write([&](sql::Connection& db) {
        bool imported = false;
        db.forEachRow("SELECT value FROM metadata WHERE key = 'legacy_history_imported'", {},
                      [&](const sql::Row&) { imported = true; });
        if (imported) {
            return false;
        }
        for (const auto& [serverKey, gpus] : archive.servers) {
            for (const auto& [gpuUUID, points] : gpus) {
                for (const GPUHistoryPoint& point : points) {
                    const double t = point.date.secondsSince1970;
                    snapshots::upsertMinuteBucket(db, serverKey, gpuUUID, std::floor(t / 60) * 60, t, point.utilization,
                                                  point.memoryFraction);
                }
            }
        }
        db.execute("INSERT INTO metadata (key, value) VALUES ('legacy_history_imported', ?)", {importedAt});
        return true;
    });
}

} // namespace halvorin
