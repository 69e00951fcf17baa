#include "storage/TelemetryDatabase.h"

#include "StorageTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace halvorin {
namespace {

// Writers on several threads and one drainer share the database, as the coordinator, the alert evaluators and the
// sync loop do: every item queued is completed exactly once, and nothing fails for want of a lock.
TEST(ConcurrentUse, writersAndADrainerShareOneDatabase) {
    constexpr int kWriters = 4;
    constexpr int kItemsPerWriter = 40;
    testsupport::ScratchFolder scratch;
    TelemetryDatabase db(scratch.path() / "halvorin.sqlite");

    std::atomic<int> finishedWriters{0};
    std::vector<std::thread> writers;
    for (int writer = 0; writer < kWriters; ++writer) {
        writers.emplace_back([&db, &finishedWriters, writer] {
            for (int i = 0; i < kItemsPerWriter; ++i) {
                const std::string key = "run-" + std::to_string(writer) + "-" + std::to_string(i);
                db.enqueueSync("Run", key, "save", testsupport::bytes(R"({"values":{}})"), key,
                               Date{1000.0 + i + writer / 10.0});
                db.saveAlertState({"writer-" + std::to_string(writer), Date{static_cast<double>(i)}, std::nullopt});
            }
            ++finishedWriters;
        });
    }

    std::size_t completed = 0;
    for (;;) {
        // Read before the pass: once every writer had finished, an empty pass means the outbox is drained.
        const bool writersDone = finishedWriters.load() == kWriters;
        const std::vector<SyncOutboxItem> items = db.pendingSyncItems(50, Date{1e12});
        for (const SyncOutboxItem& item : items) {
            db.markSyncItemCompleted(item);
            ++completed;
        }
        if (writersDone && items.empty()) {
            break;
        }
    }
    for (std::thread& writer : writers) {
        writer.join();
    }

    EXPECT_EQ(completed, static_cast<std::size_t>(kWriters * kItemsPerWriter));
    EXPECT_TRUE(db.pendingSyncItems(50, Date{1e12}).empty());
    for (int writer = 0; writer < kWriters; ++writer) {
        EXPECT_EQ(db.loadAlertState("writer-" + std::to_string(writer))->lastSentAt, Date{kItemsPerWriter - 1.0});
    }
}

} // namespace
} // namespace halvorin
