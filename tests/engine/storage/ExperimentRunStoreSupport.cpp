/*
 * Builds the inputs and readers that the run-store tests share. batchOf turns a table of EventRow
 * values into an ExperimentEventBatch for one run, and journalFixture parses the three-run journal
 * file. syncedRun unpacks the run summary carried in a queued outbox item's payload.
 * RunStore::tableDump renders a whole table as text so that a snapshot taken before a step can be
 * compared as a string with one taken after it.
 */
#include "ExperimentRunStoreSupport.h"

#include "core/CloudRecordFields.h"
#include "core/ExperimentEventParser.h"
#include "core/Json.h"

#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <charconv>

namespace halvorin::testsupport {

namespace {

// std::to_chars with no format gives the shortest text that reads back as the same double, so a
// dump shows every bit of a REAL, and 32 characters holds that form for any double.
std::string shortestText(double value) {
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

} // namespace

ExperimentEventBatch batchOf(const std::string& runID, const std::vector<EventRow>& events, double baseTime,
                             std::int64_t firstSequence) {
    ExperimentEventBatch batch;
    std::int64_t sequence = firstSequence;
    for (const EventRow& row : events) {
        ExperimentEvent event;
        // The id is the run id, a dash and the sequence, so "run-1" at sequence 2 gives "run-1-2",
        // and the same run and sequence give the same id on every call.
        event.eventID = runID + "-" + std::to_string(sequence);
        event.runID = runID;
        event.sequence = sequence++;
        event.type = row.type;
        event.timestamp = Date{baseTime + row.at};
        event.project = "llm-sft";
        event.name = "llama-7b lr3e-4";
        event.step = row.step;
        event.progress = row.progress;
        // A row without metrics leaves event.metrics empty rather than holding an empty map.
        if (!row.metrics.empty()) {
            event.metrics.emplace();
            for (const auto& [name, value] : row.metrics) {
                event.metrics->emplace(name, ExperimentValue::double_(value));
            }
        }
        event.reason = row.reason;
        event.errorMessage = row.errorMessage;
        batch.events.push_back(std::move(event));
    }
    // The stored-run tests do not vary agent availability, so every built batch claims it.
    batch.isAgentAvailable = true;
    return batch;
}

ExperimentEventBatch journalFixture() {
    return ExperimentEventParser::parse(
        fileBytes(std::filesystem::path(HALVORIN_FIXTURES_DIR) / "agent" / "three-runs.jsonl"));
}

CloudRunSummary syncedRun(const SyncOutboxItem& item) {
    // The payload bytes are decoded as cloud record fields, and the "summaryJSON" field holds the
    // run summary as JSON bytes, which are parsed back into a CloudRunSummary.
    const CloudRecordFields fields = decodeCloudRecordFields(std::string(item.payload.begin(), item.payload.end()));
    const std::vector<std::uint8_t> summary = fields.values.at("summaryJSON").dataValue().value();
    return cloudRunSummaryFromJson(parseJson(std::string(summary.begin(), summary.end())));
}

void expectNear(std::optional<double> actual, std::optional<double> expected) {
    // ASSERT stops the check on a presence mismatch before anything is dereferenced, and
    // value_or(-1) only fills the failure message.
    ASSERT_EQ(actual.has_value(), expected.has_value())
        << "actual " << actual.value_or(-1) << ", expected " << expected.value_or(-1);
    if (actual) {
        EXPECT_DOUBLE_EQ(*actual, *expected);
    }
}

ServerConfiguration RunStore::serverWithID(const char* id) {
    ServerConfiguration server;
    server.id = UUID::fromString(id).value();
    server.displayName = "gpu-node-3";
    server.sshHost = "ml@gpu-node-3";
    return server;
}

std::string RunStore::tableDump(const std::string& table) {
    RawDatabase raw(m_file);
    // Ordering by rowid keeps the row order fixed, so dumps of an unchanged table compare equal.
    SQLite::Statement statement(raw.db(), "SELECT * FROM " + table + " ORDER BY rowid");
    std::string dump;
    while (statement.executeStep()) {
        for (int column = 0; column < statement.getColumnCount(); ++column) {
            const SQLite::Column value = statement.getColumn(column);
            // Times must compare exactly, and SQLite's own text of a REAL keeps only 15 digits.
            dump += value.getType() == SQLITE_FLOAT ? shortestText(value.getDouble()) : value.getString();
            dump += "|";
        }
        dump += "\n";
    }
    return dump;
}

} // namespace halvorin::testsupport
