/*
 * Checks the sync outbox that TelemetryDatabase keeps. enqueueSync upserts one row per
 * deduplication key, and pendingSyncItems returns the rows whose next attempt is due, oldest
 * creation time first. markSyncItemCompleted and markSyncItemFailed touch a row only while it
 * still holds the version that was read. The Outbox fixture opens a fresh database file per test
 * and queues Run saves whose record id is "run-" plus the key. recordAlertEvent is checked to
 * write its alert_events row and queue the matching AlertEvent record together, or to write
 * neither.
 */
#include "storage/TelemetryDatabase.h"

#include "core/CloudRecordFields.h"
#include "core/Json.h"

#include "StorageTestSupport.h"
#include "support/CaseName.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace halvorin {
namespace {

using testsupport::bytes;

// A creation time whose fraction has no short decimal form: rounding it anywhere (milliseconds, integer clocks)
// makes the completion guard miss.
constexpr double kCreated = 1'718'000'000.123456789;

// Members initialize in declaration order: the folder must exist before the path is built from it,
// and the path before the database opens it.
class Outbox : public ::testing::Test {
protected:
    testsupport::ScratchFolder m_scratch;
    std::filesystem::path m_file = m_scratch.path() / "halvorin.sqlite";
    TelemetryDatabase m_db{m_file};

    // The key is both the deduplication key and the record id suffix, so queuing the same key
    // again replaces that key's row.
    void enqueue(const std::string& key, std::string_view payload, double createdAt,
                 const std::string& operation = "save") {
        m_db.enqueueSync("Run", "run-" + key, operation, bytes(payload), key, Date{createdAt});
    }

    std::vector<SyncOutboxItem> due(double now, std::int64_t limit = 100) {
        return m_db.pendingSyncItems(limit, Date{now});
    }

    // Reads at 1e12, later than any scheduled retry here, and expects exactly one due row; returns
    // a default item when none is due, so the caller's checks fail instead of reading from an
    // empty vector.
    SyncOutboxItem only(double now = 1e12) {
        const auto items = due(now);
        EXPECT_EQ(items.size(), 1U);
        return items.empty() ? SyncOutboxItem{} : items.front();
    }
};

TEST_F(Outbox, requeueingAKeyKeepsItsRowAndStartsTheNewVersionAfresh) {
    enqueue("a", R"({"values":{}})", kCreated);
    enqueue("b", R"({"values":{}})", kCreated + 1);
    // Only a is due at kCreated, since b's first attempt is its creation time kCreated + 1.
    ASSERT_EQ(due(kCreated).size(), 1U);
    const SyncOutboxItem first = due(kCreated).front();
    // Three attempts with the next one at kCreated + 60: at kCreated + 59 only b is due.
    m_db.markSyncItemFailed(first, 3, Date{kCreated + 60});
    ASSERT_EQ(due(kCreated + 59).size(), 1U);
    EXPECT_EQ(due(kCreated + 59).front().recordID, "run-b") << "a failed row waits for its next attempt";

    // Same deduplication key "a" but another record type, record id and operation: the row is
    // replaced in place.
    m_db.enqueueSync("AlertRule", "alert-rule-x", "delete", bytes("{}"), "a", Date{kCreated + 2});

    const std::vector<SyncOutboxItem> items = due(kCreated + 2);
    ASSERT_EQ(items.size(), 2U);
    // The replaced row keeps first.id, takes every new field, and restarts with zero attempts and
    // a first attempt at its new creation time; it sorts after b because kCreated + 2 is later
    // than kCreated + 1.
    EXPECT_EQ(items[1], (SyncOutboxItem{first.id, "AlertRule", "alert-rule-x", "delete", bytes("{}"),
                                        Date{kCreated + 2}, 0, Date{kCreated + 2}}));
    testsupport::RawDatabase raw(m_file);
    // Two keys were enqueued, so the largest id stays 2 after the replacement.
    EXPECT_EQ(raw.integer("SELECT MAX(id) FROM sync_outbox"), 2) << "the upsert must not take a new row id";
}

TEST_F(Outbox, aDeleteReplacesAPendingSaveOfTheSameRecord) {
    enqueue("metric-bucket-A-GPU-0", R"({"values":{"utilization":{"double":{"_0":50}}}})", kCreated);
    // The record id doubles as the key here, so the delete lands on the save's row, and the row
    // then carries the empty record payload.
    m_db.enqueueSync("MetricBucket", "metric-bucket-A-GPU-0", "delete", bytes(emptyCloudRecordPayload()),
                     "metric-bucket-A-GPU-0", Date{kCreated + 5});

    const SyncOutboxItem item = only();
    EXPECT_EQ(item.operation, "delete");
    EXPECT_EQ(item.payload, bytes(R"({"values":{}})"));
}

// What is queued under the same key between reading the row and marking it.
enum class Meanwhile { nothing, sameContent, newPayload, newCreationTime, turnedDelete };
enum class Mark { completed, failed };

// One guard scenario; rowRemains says whether a due row is left after the mark.
struct GuardCase {
    const char* name;
    Meanwhile meanwhile;
    Mark mark;
    bool rowRemains;
    std::int64_t attemptsAfter; // when the row remains
};

class CompletionGuard : public Outbox, public ::testing::WithParamInterface<GuardCase> {};

// The expected row is the version due just before the mark, unchanged unless the read version
// itself failed, which gives three attempts and a retry at kCreated + 60. A requeue with identical
// payload, time and operation counts as the read version, so completion still removes it; any
// difference in payload, creation time (even 0.001 s) or operation keeps the newer version with
// its own schedule.
TEST_P(CompletionGuard, marksOnlyTheVersionThatWasRead) {
    const std::string payload = R"({"values":{"progress":{"double":{"_0":0.5}}}})";
    enqueue("run-r", payload, kCreated);
    const SyncOutboxItem read = only();

    switch (GetParam().meanwhile) {
    case Meanwhile::nothing:
        break;
    case Meanwhile::sameContent:
        enqueue("run-r", payload, kCreated);
        break;
    case Meanwhile::newPayload:
        enqueue("run-r", R"({"values":{"progress":{"double":{"_0":0.6}}}})", kCreated);
        break;
    case Meanwhile::newCreationTime:
        enqueue("run-r", payload, kCreated + 0.001);
        break;
    case Meanwhile::turnedDelete:
        enqueue("run-r", payload, kCreated, "delete");
        break;
    }
    // Read after the requeue, so it reflects the version now in the row.
    const std::vector<SyncOutboxItem> beforeMark = due(1e12);

    if (GetParam().mark == Mark::completed) {
        m_db.markSyncItemCompleted(read);
    } else {
        m_db.markSyncItemFailed(read, 3, Date{kCreated + 60});
    }

    const std::vector<SyncOutboxItem> after = due(1e12);
    ASSERT_EQ(after.size(), GetParam().rowRemains ? 1U : 0U);
    if (GetParam().rowRemains) {
        SyncOutboxItem expected = beforeMark.front();
        if (GetParam().attemptsAfter != 0) {
            expected.attemptCount = GetParam().attemptsAfter;
            expected.nextAttemptAt = Date{kCreated + 60};
        }
        EXPECT_EQ(after.front(), expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CompletionGuard,
    ::testing::Values(
        GuardCase{"completedRowGoes", Meanwhile::nothing, Mark::completed, false, 0},
        GuardCase{"completedAfterAnUnchangedRequeueGoes", Meanwhile::sameContent, Mark::completed, false, 0},
        GuardCase{"newerPayloadSurvivesCompletion", Meanwhile::newPayload, Mark::completed, true, 0},
        GuardCase{"newerCreationTimeSurvivesCompletion", Meanwhile::newCreationTime, Mark::completed, true, 0},
        GuardCase{"deleteQueuedOverTheSaveSurvivesCompletion", Meanwhile::turnedDelete, Mark::completed, true, 0},
        GuardCase{"failedRowTakesTheNewSchedule", Meanwhile::nothing, Mark::failed, true, 3},
        GuardCase{"newerPayloadKeepsItsOwnSchedule", Meanwhile::newPayload, Mark::failed, true, 0},
        GuardCase{"newerCreationTimeKeepsItsOwnSchedule", Meanwhile::newCreationTime, Mark::failed, true, 0}),
    testsupport::CaseName{});

TEST_F(Outbox, dueRowsComeOldestFirstThenByIdUpToTheLimit) {
    // Sixty rows over thirty creation times, queued out of time order, so that id order and time order differ.
    std::vector<int> order(60);
    std::iota(order.begin(), order.end(), 0);
    // Rotating by 37 queues keys 37..59 first, then 0..36; keys i and i + 30 share a creation
    // time, so for time 10, key 40 gets a lower id than key 10.
    std::rotate(order.begin(), order.begin() + 37, order.end());
    for (int i : order) {
        enqueue("k" + std::to_string(i), "{}", kCreated + (i % 30));
    }
    std::vector<SyncOutboxItem> all = due(kCreated + 100);
    ASSERT_EQ(all.size(), 60U);
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](const auto& a, const auto& b) {
        return std::pair(a.createdAt.secondsSince1970, a.id) < std::pair(b.createdAt.secondsSince1970, b.id);
    }));

    // A limit of 50 returns exactly the first 50 of the full order.
    const std::vector<SyncOutboxItem> firstFifty = due(kCreated + 100, 50);
    EXPECT_EQ(firstFifty, std::vector<SyncOutboxItem>(all.begin(), all.begin() + 50));
}

struct LimitCase {
    const char* name;
    std::int64_t limit;
    std::size_t expected;
};

class DueLimit : public Outbox, public ::testing::WithParamInterface<LimitCase> {};

// Three rows at kCreated, +1 and +2, all due at kCreated + 10; a limit of zero or below still
// returns the oldest row.
TEST_P(DueLimit, returnsAtLeastOneAndAtMostTheLimit) {
    for (int i = 0; i < 3; ++i) {
        enqueue("k" + std::to_string(i), "{}", kCreated + i);
    }
    const auto items = due(kCreated + 10, GetParam().limit);
    ASSERT_EQ(items.size(), GetParam().expected);
    EXPECT_EQ(items.front().createdAt, Date{kCreated});
}

INSTANTIATE_TEST_SUITE_P(Cases, DueLimit,
                         ::testing::Values(LimitCase{"zeroGivesOne", 0, 1}, LimitCase{"negativeGivesOne", -5, 1},
                                           LimitCase{"twoOfThree", 2, 2}, LimitCase{"moreThanQueued", 50, 3}),
                         testsupport::CaseName{});

// A row is due exactly at its next attempt time, not a millisecond before.
TEST_F(Outbox, aRowIsDueWhenItsNextAttemptIsNotAfterNow) {
    enqueue("k", "{}", kCreated);
    EXPECT_EQ(due(kCreated).size(), 1U);
    EXPECT_TRUE(due(kCreated - 0.001).empty());
}

TEST_F(Outbox, payloadsAreStoredAsBlobsByteForByte) {
    // The middle payload is eight bytes with an embedded NUL and a 0xFF byte; the length argument
    // keeps the bytes after the NUL.
    const std::vector<std::string> payloads{std::string(), std::string("{\"a\":\0\xff}", 8), R"({"values":{}})"};
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        enqueue("k" + std::to_string(i), payloads[i], kCreated + static_cast<double>(i));
    }
    testsupport::RawDatabase raw(m_file);
    EXPECT_EQ(raw.column("SELECT DISTINCT typeof(payload) FROM sync_outbox"), std::vector<std::string>{"blob"});

    const auto items = due(1e12);
    ASSERT_EQ(items.size(), payloads.size());
    // Completing each read item must match the stored blob byte for byte, so the outbox ends
    // empty.
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        EXPECT_EQ(items[i].payload, bytes(payloads[i]));
        m_db.markSyncItemCompleted(items[i]);
    }
    EXPECT_TRUE(due(1e12).empty()) << "a payload compared as text never matches the stored blob";
}

TEST_F(Outbox, aRowChangedByHandIntoAnotherTypeIsLeftOut) {
    enqueue("k1", "{}", kCreated);
    enqueue("k2", "{}", kCreated + 1);
    testsupport::RawDatabase raw(m_file);
    // A text attempt count makes the k1 row unreadable as an item; it is skipped and the k2 row is
    // still returned.
    raw.exec("UPDATE sync_outbox SET attempt_count = 'many' WHERE deduplication_key = 'k1'");
    const auto items = due(1e12);
    ASSERT_EQ(items.size(), 1U);
    EXPECT_EQ(items.front().recordID, "run-k2");
}

// The event's serverID and runID, and the scope_id its alert_events row is expected to get.
struct ScopeCase {
    const char* name;
    std::optional<UUID> serverID;
    std::optional<std::string> runID;
    std::string expectedScope;
};

const UUID kServer = *UUID::fromString("6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b");

class AlertEventLog : public Outbox, public ::testing::WithParamInterface<ScopeCase> {};

// The event is stored with no rule id, its text kept as given, and a payload_json equal to the
// queued record's payload; the queued item is the first row, a save whose record id is
// "alert-event-" plus the event id.
TEST_P(AlertEventLog, logsTheEventAndQueuesItsRecordWithTheSamePayload) {
    const CloudAlertEvent event{"gpu-temp-7",   "gpu-temperature:A:0", "GPU 온도 경고", "GPU 0이 85°C입니다",
                                Date{kCreated}, GetParam().serverID,   GetParam().runID};
    m_db.recordAlertEvent(event);

    const std::string payload = encodeCloudRecordFields(event.recordFields());
    EXPECT_EQ(only(), (SyncOutboxItem{1, "AlertEvent", "alert-event-gpu-temp-7", "save", bytes(payload), Date{kCreated},
                                      0, Date{kCreated}}));
    testsupport::RawDatabase raw(m_file);
    EXPECT_EQ(raw.text("SELECT scope_id FROM alert_events"), GetParam().expectedScope);
    EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM alert_events WHERE rule_id IS NULL AND kind = 'gpu-temperature:A:0' "
                          "AND title = 'GPU 온도 경고' AND body = 'GPU 0이 85°C입니다'"),
              1);
    EXPECT_EQ(raw.real("SELECT created_at FROM alert_events"), kCreated);
    EXPECT_EQ(raw.text("SELECT CAST(payload_json AS TEXT) FROM alert_events"), payload);
}

// The scope is the run id when present, even when empty; otherwise the server id as upper-case
// UUID text; otherwise the event kind.
INSTANTIATE_TEST_SUITE_P(
    Scopes, AlertEventLog,
    ::testing::Values(ScopeCase{"runWinsOverServer", kServer, "run-42", "run-42"},
                      ScopeCase{"serverAsUpperCaseText", kServer, std::nullopt, "6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B"},
                      ScopeCase{"keyWithoutServerOrRun", std::nullopt, std::nullopt, "gpu-temperature:A:0"},
                      ScopeCase{"emptyRunIDIsARun", kServer, std::string(), ""}),
    testsupport::CaseName{});

// Logging the same event id twice leaves the first alert_events row untouched, while the outbox
// row, still id 1, takes the second version's time and payload.
TEST_F(Outbox, anAlertEventLoggedTwiceKeepsItsFirstRowAndQueuesTheSecondVersion) {
    CloudAlertEvent event{"e-1", "cloud-diagnostic", "첫 번째", "body", Date{kCreated}, std::nullopt, std::nullopt};
    m_db.recordAlertEvent(event);
    event.title = "두 번째";
    event.createdAt = Date{kCreated + 30};
    m_db.recordAlertEvent(event);

    testsupport::RawDatabase raw(m_file);
    EXPECT_EQ(raw.column("SELECT title FROM alert_events"), std::vector<std::string>{"첫 번째"});
    const SyncOutboxItem item = only();
    EXPECT_EQ(item.id, 1);
    EXPECT_EQ(item.createdAt, Date{kCreated + 30});
    EXPECT_EQ(item.payload, bytes(encodeCloudRecordFields(event.recordFields())));
}

// A NaN creation time cannot be encoded to JSON, and the failure leaves no row in either table.
TEST_F(Outbox, anAlertEventThatCannotBeEncodedWritesNothing) {
    const CloudAlertEvent event{"e-nan", "k", "t", "b", Date{std::numeric_limits<double>::quiet_NaN()}, {}, {}};
    EXPECT_THROW(m_db.recordAlertEvent(event), JsonError);
    testsupport::RawDatabase raw(m_file);
    EXPECT_EQ(raw.count("alert_events"), 0);
    EXPECT_EQ(raw.count("sync_outbox"), 0);
}

} // namespace
} // namespace halvorin
