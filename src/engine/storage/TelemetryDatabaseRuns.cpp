#include "storage/TelemetryDatabase.h"

#include "core/CloudRecordFields.h"
#include "core/ScopeExit.h"
#include "core/Text.h"
#include "storage/Outbox.h"
#include "storage/RunSummaryBuilder.h"

#include <algorithm>
#include <map>
#include <set>

namespace halvorin {

namespace {

constexpr std::int64_t kCloudMetricHistoryLimit = 60;

using Metrics = std::map<std::string, double>;

// JSON columns are BLOBs; a value of another storage class, or one that does not decode, reads as none.
std::optional<Metrics> metricsColumn(const sql::Row& row, const char* column) {
    try {
        const std::optional<std::vector<std::uint8_t>> bytes = row.optionalBlob(column);
        if (!bytes) {
            return std::nullopt;
        }
        return runs::decodeMetrics(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    } catch (const sql::RowDecodingError&) {
        return std::nullopt;
    }
}

ExperimentRunSummary summaryFromRow(const sql::Row& row) {
    const std::optional<UUID> serverID = UUID::fromString(row.text("server_id"));
    const std::optional<ExperimentRunStatus> status = experimentRunStatusFromRawValue(row.text("status"));
    if (!serverID || !status) {
        throw sql::RowDecodingError("run with an unreadable server id or status");
    }
    return ExperimentRunSummary{
        .runID = row.text("id"),
        .serverID = *serverID,
        .project = row.optionalText("project").value_or(""),
        .name = row.text("name"),
        .status = *status,
        .progress = row.optionalReal("progress"),
        .etaSeconds = row.optionalReal("eta"),
        .startedAt = row.date("started_at"),
        .endedAt = row.optionalDate("ended_at"),
        .updatedAt = row.date("updated_at"),
        .lastHeartbeatAt = row.optionalDate("last_heartbeat_at"),
        .lastStep = row.optionalInt64("last_step"),
        .metrics = metricsColumn(row, "metrics_json").value_or(Metrics{}),
        .errorMessage = row.optionalText("error_message"),
    };
}

// None for an unknown id, and for a row that does not read (an unknown status, a server id that is no UUID, a
// value of the wrong storage class): such a run is invisible to every reader.
std::optional<ExperimentRunSummary> runSummary(sql::Connection& db, const std::string& runID) {
    std::optional<ExperimentRunSummary> summary;
    db.forEachRow(R"(SELECT id, server_id, project, name, status, progress, eta, started_at,
       ended_at, updated_at, last_heartbeat_at, last_step, metrics_json, error_message
FROM runs WHERE id = ?)",
                  {runID}, [&](const sql::Row& row) {
                      try {
                          summary = summaryFromRow(row);
                      } catch (const sql::RowDecodingError&) {
                          // The run stays without a summary.
                      }
                  });
    return summary;
}

// Of the newest `limit` metric rows, those that hold a metric, oldest first.
std::vector<CloudRunMetricPoint> cloudRunMetricHistory(sql::Connection& db, const std::string& runID,
                                                       std::int64_t limit) {
    std::vector<CloudRunMetricPoint> newestFirst;
    db.forEachRow(R"(SELECT step, recorded_at, metrics_json
FROM run_metrics
WHERE run_id = ?
ORDER BY sequence DESC
LIMIT ?)",
                  {runID, std::max<std::int64_t>(limit, 1)}, [&](const sql::Row& row) {
                      try {
                          const std::optional<Metrics> metrics = metricsColumn(row, "metrics_json");
                          if (!metrics) {
                              return;
                          }
                          if (auto point =
                                  runs::metricPoint(row.date("recorded_at"), row.optionalInt64("step"), *metrics)) {
                              newestFirst.push_back(std::move(*point));
                          }
                      } catch (const sql::RowDecodingError&) {
                          // A damaged row is left out of the history.
                      }
                  });
    return {newestFirst.rbegin(), newestFirst.rend()};
}

// Created at the run's update time, which the completion guard compares exactly; due no later than `now`, so that
// an update time from a server clock that runs ahead does not hold the record back.
void queueRunRecord(sql::Connection& db, const ExperimentRunSummary& run, Date now) {
    const CloudRunSummary cloud =
        CloudRunSummary::from(run, cloudRunMetricHistory(db, run.runID, kCloudMetricHistoryLimit));
    const std::vector<std::uint8_t> payload = outbox::payloadBytes(encodeCloudRecordFields(cloud.recordFields()));
    const std::string recordName = cloud.recordName();
    outbox::upsert(db, {.recordType = CloudRunSummary::kRecordType,
                        .recordID = recordName,
                        .operation = outbox::kSave,
                        .payload = payload,
                        .deduplicationKey = recordName,
                        .createdAt = run.updatedAt,
                        .nextAttemptAt = std::min(run.updatedAt, now)});
}

// Every string and member name of `json`, repaired to valid UTF-8.
Json repairedJson(const Json& json) {
    if (json.is_string()) {
        return repairUtf8(json.get_ref<const std::string&>());
    }
    if (json.is_array()) {
        Json out = Json::array();
        for (const Json& element : json) {
            out.push_back(repairedJson(element));
        }
        return out;
    }
    if (json.is_object()) {
        Json out = Json::object();
        for (const auto& [name, member] : json.items()) {
            out[repairUtf8(name)] = repairedJson(member);
        }
        return out;
    }
    return json;
}

// The event with its texts repaired to valid UTF-8, as the cloud records repair theirs: an agent line with broken
// bytes in an id must not make the stored JSON fail to encode and roll back the whole batch with its cursor. Two
// ids that differ only in broken bytes become the same id.
ExperimentEvent repairedEvent(const ExperimentEvent& event) {
    ExperimentEvent out = event;
    out.eventID = repairUtf8(event.eventID);
    out.runID = repairUtf8(event.runID);
    out.type = repairUtf8(event.type);
    out.project = repairUtf8(event.project);
    out.name = repairUtf8(event.name);
    for (auto* text : {&out.reason, &out.errorType, &out.errorMessage}) {
        if (*text) {
            *text = repairUtf8(**text);
        }
    }
    return out;
}

// Stores the event unless its id, or its run and sequence, is already stored; true when it is new.
bool recordEvent(sql::Connection& db, const ExperimentEvent& event) {
    const std::vector<std::uint8_t> payload = outbox::payloadBytes(dumpJson(repairedJson(toJson(event))));
    return db.execute(R"(INSERT OR IGNORE INTO run_events (
    event_id, run_id, sequence, type, recorded_at, payload_json
) VALUES (?, ?, ?, ?, ?, ?))",
                      {event.eventID, event.runID, event.sequence, event.type, event.timestamp, payload}) > 0;
}

Metrics storedMetrics(sql::Connection& db, const std::string& runID) {
    Metrics metrics;
    db.forEachRow("SELECT metrics_json FROM runs WHERE id = ?", {runID},
                  [&](const sql::Row& row) { metrics = metricsColumn(row, "metrics_json").value_or(Metrics{}); });
    return metrics;
}

Date startedAt(sql::Connection& db, const std::string& runID, Date fallback) {
    Date started = fallback;
    db.forEachRow("SELECT started_at FROM runs WHERE id = ?", {runID}, [&](const sql::Row& row) {
        try {
            started = row.date("started_at");
        } catch (const sql::RowDecodingError&) {
            // A start that does not read leaves the event time: no time left yet.
        }
    });
    return started;
}

void applyMetric(sql::Connection& db, const ExperimentEvent& event) {
    const Date t = event.timestamp;
    const auto reported = event.numericMetrics();
    const Metrics eventMetrics(reported.begin(), reported.end());
    db.execute(
        R"(INSERT OR IGNORE INTO run_metrics (
    run_id, sequence, step, recorded_at, metrics_json
) VALUES (?, ?, ?, ?, ?))",
        {event.runID, event.sequence, event.step, t, outbox::payloadBytes(runs::encodeMetrics(eventMetrics))});

    Metrics merged = storedMetrics(db, event.runID);
    for (const auto& [name, value] : eventMetrics) {
        merged.insert_or_assign(name, value);
    }
    const runs::ProgressEstimate estimate = runs::estimateProgress(event.progress, startedAt(db, event.runID, t), t);
    db.execute(R"(UPDATE runs SET status = 'running', progress = COALESCE(?, progress),
    eta = ?, updated_at = MAX(updated_at, ?),
    last_heartbeat_at = MAX(COALESCE(last_heartbeat_at, 0), ?),
    last_step = COALESCE(?, last_step), metrics_json = ?, error_message = NULL
WHERE id = ?)",
               {estimate.progress, estimate.etaSeconds, t, t, event.step,
                outbox::payloadBytes(runs::encodeMetrics(merged)), event.runID});
}

void applyExperimentEvent(sql::Connection& db, const ExperimentEvent& event, const UUID& serverID) {
    const Date t = event.timestamp;
    const std::string& runID = event.runID;
    db.execute(R"(INSERT INTO runs (
    id, server_id, project, name, status, progress, eta,
    started_at, ended_at, updated_at, metadata_json,
    last_heartbeat_at, last_step, metrics_json, error_message
) VALUES (?, ?, ?, ?, 'running', NULL, NULL, ?, NULL, ?, NULL, ?, NULL, NULL, NULL)
ON CONFLICT(id) DO UPDATE SET
    server_id = excluded.server_id,
    project = excluded.project,
    name = excluded.name)",
               {runID, serverID, event.project, event.name, t, t, t});

    const std::optional<ExperimentEventKind> kind = event.kind();
    if (!kind) {
        return;
    }
    switch (*kind) {
    case ExperimentEventKind::start:
        db.execute(R"(UPDATE runs SET status = 'running', started_at = MIN(started_at, ?),
    ended_at = NULL, updated_at = MAX(updated_at, ?), error_message = NULL
WHERE id = ?)",
                   {t, t, runID});
        break;
    case ExperimentEventKind::config: {
        const std::optional<std::vector<std::uint8_t>> config =
            event.config ? std::optional(outbox::payloadBytes(dumpJson(repairedJson(toJson(*event.config)))))
                         : std::nullopt;
        db.execute("UPDATE runs SET metadata_json = ?, updated_at = MAX(updated_at, ?) WHERE id = ?",
                   {config, t, runID});
        break;
    }
    case ExperimentEventKind::metric:
        applyMetric(db, event);
        break;
    case ExperimentEventKind::heartbeat:
        db.execute(R"(UPDATE runs SET status = 'running', updated_at = MAX(updated_at, ?),
    last_heartbeat_at = MAX(COALESCE(last_heartbeat_at, 0), ?)
WHERE id = ? AND status IN ('running', 'stalled'))",
                   {t, t, runID});
        break;
    case ExperimentEventKind::finish:
        db.execute(R"(UPDATE runs SET status = 'succeeded', progress = COALESCE(progress, 1),
    eta = 0, ended_at = ?, updated_at = MAX(updated_at, ?), error_message = NULL
WHERE id = ?)",
                   {t, t, runID});
        break;
    case ExperimentEventKind::fail: {
        const std::optional<std::string> message = event.errorMessage ? event.errorMessage : event.reason;
        db.execute(R"(UPDATE runs SET status = 'failed', ended_at = ?, updated_at = MAX(updated_at, ?),
    error_message = ? WHERE id = ?)",
                   {t, t, message, runID});
        break;
    }
    }
}

} // namespace

std::vector<ExperimentRunSummary> TelemetryDatabase::ingestExperimentBatch(const ExperimentEventBatch& batch,
                                                                           const ServerConfiguration& server) {
    sql::DatabaseQueue& database = queue();
    const Date now = Date::fromSecondsSince1970(m_clock.wallSeconds());
    return database.write([&](sql::Connection& db) {
        // Runs in the order a new event first touched them, with their state before the batch when they had one.
        std::vector<std::string> touched;
        std::set<std::string, std::less<>> seen;
        std::map<std::string, ExperimentRunSummary, std::less<>> before;
        for (const ExperimentEvent& original : batch.events) {
            const ExperimentEvent event = repairedEvent(original);
            if (!recordEvent(db, event)) {
                continue;
            }
            // A batch of events already stored, or none (the cursor alone), leaves the kept runs answering.
            noteRunWrite();
            if (seen.insert(event.runID).second) {
                touched.push_back(event.runID);
                if (auto summary = runSummary(db, event.runID)) {
                    before.emplace(event.runID, std::move(*summary));
                }
            }
            applyExperimentEvent(db, event, server.id);
        }
        if (batch.cursor) {
            db.execute(R"(INSERT INTO collection_cursors (server_id, stream, cursor_value, updated_at)
VALUES (?, 'experiment-journal', ?, ?)
ON CONFLICT(server_id, stream) DO UPDATE SET
    cursor_value = excluded.cursor_value,
    updated_at = excluded.updated_at)",
                       {server.id, *batch.cursor, now});
        }

        std::vector<ExperimentRunSummary> summaries;
        for (const std::string& runID : touched) {
            if (auto summary = runSummary(db, runID)) {
                summaries.push_back(std::move(*summary));
            }
        }
        // Stable, so runs updated at the same time keep the order in which the batch first touched them.
        std::stable_sort(summaries.begin(), summaries.end(),
                         [](const auto& a, const auto& b) { return a.updatedAt > b.updatedAt; });
        for (const ExperimentRunSummary& summary : summaries) {
            const auto earlier = before.find(summary.runID);
            if (runs::changedVisibly(earlier == before.end() ? std::nullopt : std::optional(earlier->second),
                                     summary)) {
                queueRunRecord(db, summary, now);
            }
        }
        return summaries;
    });
}

std::vector<ExperimentRunSummary> TelemetryDatabase::loadExperimentRuns(std::int64_t limit) {
    sql::DatabaseQueue& database = queue();
    // After a run write every poll that ends reloads the runs: one load reads for all of them. A caller that finds a
    // load reading waits for it, then answers from it when no run was written since it read, or else reads itself.
    {
        std::unique_lock lock(m_loadedRunsMutex);
        for (;;) {
            if (m_loadedRuns && m_loadedRuns->limit == limit && m_loadedRuns->runWrites == m_runWrites.load()) {
                return m_loadedRuns->runs;
            }
            if (!m_loadingRuns) {
                break;
            }
            m_runsLoaded.wait(lock);
        }
        m_loadingRuns = true;
    }
    const ScopeExit loadEnded([&] {
        {
            const std::lock_guard lock(m_loadedRunsMutex);
            m_loadingRuns = false;
        }
        m_runsLoaded.notify_all();
    });
    std::uint64_t runWrites = 0;
    std::vector<ExperimentRunSummary> loaded = database.read([&](sql::Connection& db) {
        ++m_runLoads;
        // Writes are units of this same queue: the count read here is that of the runs this unit reads.
        runWrites = m_runWrites.load();
        std::vector<std::string> ids;
        db.forEachRow("SELECT id FROM runs ORDER BY updated_at DESC LIMIT ?", {std::max<std::int64_t>(limit, 1)},
                      [&](const sql::Row& row) {
                          try {
                              ids.push_back(row.text("id"));
                          } catch (const sql::RowDecodingError&) {
                              // Such a row still takes its place of the limit.
                          }
                      });
        std::vector<ExperimentRunSummary> runs;
        for (const std::string& id : ids) {
            if (auto summary = runSummary(db, id)) {
                runs.push_back(std::move(*summary));
            }
        }
        return runs;
    });
    const std::lock_guard lock(m_loadedRunsMutex);
    if (runWrites == m_runWrites.load()) {
        m_loadedRuns = LoadedRuns{runWrites, limit, loaded};
    }
    return loaded;
}

void TelemetryDatabase::markRunStalled(const std::string& runID, Date at) {
    sql::DatabaseQueue& database = queue();
    const Date now = Date::fromSecondsSince1970(m_clock.wallSeconds());
    database.write([&](sql::Connection& db) {
        noteRunWrite();
        const int changed = db.execute(R"(UPDATE runs
SET status = 'stalled', updated_at = MAX(updated_at, ?)
WHERE id = ? AND status = 'running')",
                                       {at, runID});
        if (changed == 0) {
            return;
        }
        if (const auto summary = runSummary(db, runID)) {
            queueRunRecord(db, *summary, now);
        }
    });
}

} // namespace halvorin
