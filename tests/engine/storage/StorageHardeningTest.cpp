#include "core/HistoryArchive.h"
#include "storage/DatabaseQueue.h"
#include "storage/Schema.h"

#include "ExperimentRunStoreSupport.h"
#include "StorageTestSupport.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <numeric>
#include <thread>
#include <type_traits>

namespace halvorin {
namespace {

namespace fs = std::filesystem;
using testsupport::ScratchFolder;

// A history file that is there but cannot be read must not pass for an empty one: the import would mark itself
// done and never run again.
TEST(LegacyHistoryFile, onlyAMissingFileReadsAsEmpty) {
    ScratchFolder scratch;
    EXPECT_EQ(readHistoryArchiveFile(scratch.path() / "history-v1.json"), HistoryArchive{});
    fs::create_directory(scratch.path() / "unreadable.json");
    EXPECT_THROW(readHistoryArchiveFile(scratch.path() / "unreadable.json"), fs::filesystem_error);
}

class RunStoreHardening : public testsupport::RunStore {};

// Broken bytes in an agent's ids are repaired where they are stored, as the cloud records repair theirs; the batch,
// its other events and its cursor are kept.
TEST_F(RunStoreHardening, anIdThatIsNotUTF8IsRepairedWithoutLosingTheBatch) {
    ExperimentEventBatch batch = testsupport::batchOf("run-\xff", {{"run.start", 0}, {"metric", 10, 0.5}}, kNow);
    batch.events[0].eventID = "event-\xfe\x80";
    const ExperimentEventBatch good = testsupport::batchOf("run-good", {{"run.start", 0}}, kNow);
    batch.events.push_back(good.events[0]);
    batch.cursor = "42";

    const std::vector<ExperimentRunSummary> runs = ingest(batch);

    testsupport::RawDatabase raw(m_file);
    ASSERT_EQ(runs.size(), 2U);
    EXPECT_EQ(raw.column("SELECT id FROM runs ORDER BY id"),
              (std::vector<std::string>{"run-good", "run-\xEF\xBF\xBD"}));
    EXPECT_EQ(raw.count("run_events"), 3);
    EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM run_events WHERE event_id = 'event-\xEF\xBF\xBD\xEF\xBF\xBD'"), 1);
    EXPECT_EQ(m_db.loadCursor(kServer.id, "experiment-journal"), "42");
}

// Writers are served in the order they asked: one that arrives while another writer is looping gets the
// connection after the unit in progress and the one already queued, not whenever the looping writer lets go.
TEST(DatabaseQueue, servesUnitsInTheOrderTheyArrive) {
    ScratchFolder scratch;
    sql::DatabaseQueue queue(scratch.path() / "halvorin.sqlite", hubMigrations());
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> holding;
    std::thread holder([&] {
        queue.write([&](sql::Connection&) {
            holding.set_value();
            released.wait();
        });
    });
    holding.get_future().wait();

    constexpr int kLoopedWrites = 50;
    std::atomic<int> loopedDone{0};
    std::thread looping([&] {
        for (int i = 0; i < kLoopedWrites; ++i) {
            queue.write([&](sql::Connection& db) {
                db.execute("INSERT INTO alert_state (key) VALUES (?)", {i});
                ++loopedDone;
            });
        }
    });
    ASSERT_TRUE(testsupport::waitUntil([&] { return queue.waitingUnits() == 1; }));
    std::optional<int> seenByLate;
    std::thread late([&] { queue.write([&](sql::Connection&) { seenByLate = loopedDone.load(); }); });
    ASSERT_TRUE(testsupport::waitUntil([&] { return queue.waitingUnits() == 2; }));

    release.set_value();
    holder.join();
    looping.join();
    late.join();
    EXPECT_EQ(seenByLate, 1);
}

// Many units waiting at once behind a held connection are handed it one by one, in the order they arrived.
TEST(DatabaseQueue, handsTheConnectionOnInArrivalOrderUnderContention) {
    constexpr std::uint64_t kWaiters = 16;
    ScratchFolder scratch;
    sql::DatabaseQueue queue(scratch.path() / "halvorin.sqlite", hubMigrations());
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> holding;
    std::thread holder([&] {
        queue.read([&](sql::Connection&) {
            holding.set_value();
            released.wait();
        });
    });
    holding.get_future().wait();

    std::mutex servedMutex;
    std::vector<std::uint64_t> served;
    std::vector<std::thread> waiters;
    for (std::uint64_t arrival = 0; arrival < kWaiters; ++arrival) {
        waiters.emplace_back([&, arrival] {
            const auto work = [&](sql::Connection&) {
                const std::lock_guard lock(servedMutex);
                served.push_back(arrival);
            };
            if (arrival % 2 == 0) {
                queue.write(work);
            } else {
                queue.read(work);
            }
        });
        ASSERT_TRUE(testsupport::waitUntil([&] { return queue.waitingUnits() == arrival + 1; }));
    }

    release.set_value();
    holder.join();
    for (std::thread& waiter : waiters) {
        waiter.join();
    }
    std::vector<std::uint64_t> expected(kWaiters);
    std::iota(expected.begin(), expected.end(), std::uint64_t{0});
    EXPECT_EQ(served, expected);
    EXPECT_EQ(queue.waitingUnits(), 0U);
}

// A bound value owns its bytes: a value kept after its source is gone still binds the bytes it was made from.
TEST(DatabaseQueue, aBlobValueOwnsItsBytes) {
    static_assert(!std::is_constructible_v<sql::Value, const int*>, "a pointer must not bind as a Boolean");
    static_assert(!std::is_constructible_v<sql::Value, const std::uint8_t*>, "a pointer must not bind as a Boolean");
    ScratchFolder scratch;
    sql::DatabaseQueue queue(scratch.path() / "halvorin.sqlite", hubMigrations());
    std::optional<sql::Value> kept;
    {
        std::vector<std::uint8_t> source = testsupport::bytes(R"({"kept":true})");
        kept.emplace(std::span<const std::uint8_t>(source));
        std::fill(source.begin(), source.end(), std::uint8_t{'x'});
    }
    queue.write([&](sql::Connection& db) {
        db.execute("INSERT INTO alert_events (event_id, kind, title, body, created_at, payload_json) "
                   "VALUES ('e', 'k', 't', 'b', 1, ?)",
                   {*kept});
    });
    testsupport::RawDatabase raw(scratch.path() / "halvorin.sqlite");
    EXPECT_EQ(raw.text("SELECT CAST(payload_json AS TEXT) FROM alert_events"), R"({"kept":true})");
}

} // namespace
} // namespace halvorin
