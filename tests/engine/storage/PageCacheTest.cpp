#include "storage/PageCache.h"

#include "StorageTestSupport.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <gtest/gtest.h>

#include <string>

namespace halvorin {
namespace {

using testsupport::ScratchFolder;

// Every program that links the storage library has its page cache: SQLite took it before anything started SQLite.
TEST(PageCache, isInPlaceBeforeAnyConnectionOpens) {
    EXPECT_TRUE(sql::installPageCache());
}

// Rows clustered by (server, time), as the snapshot tables keep them: each round adds a row to every server's run, so
// inserts land in the middle of the table and split pages next to older ones, which parks pages while their numbers
// are swapped. A round rolled back in between drops the pages it split. Every row must come back as it was written.
TEST(PageCache, pagesSplitInTheMiddleOfATableKeepEveryRow) {
    constexpr int kServers = 40;
    constexpr int kRounds = 60;
    ScratchFolder folder;
    SQLite::Database db((folder.path() / "split.sqlite").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // Small pages split after a few rows.
    db.exec("PRAGMA page_size = 1024");
    db.exec("PRAGMA journal_mode = WAL");
    db.exec("CREATE TABLE runs (server INTEGER NOT NULL, at INTEGER NOT NULL, payload TEXT NOT NULL, "
            "PRIMARY KEY (server, at)) WITHOUT ROWID");
    const std::uint64_t parkedBefore = sql::parkedPages();

    const auto insertRound = [&](int round) {
        SQLite::Statement insert(db, "INSERT INTO runs VALUES (?1, ?2, printf('%d:%d:', ?1, ?2) || hex(zeroblob(60)))");
        for (int server = 0; server < kServers; ++server) {
            insert.bind(1, server);
            insert.bind(2, round);
            insert.exec();
            insert.reset();
        }
    };
    for (int round = 0; round < kRounds; ++round) {
        SQLite::Transaction transaction(db);
        insertRound(round);
        transaction.commit();
        if (round == kRounds / 2) {
            SQLite::Transaction dropped(db);
            insertRound(kRounds + round);
            // Destroyed without a commit: rolled back.
        }
    }

    EXPECT_GT(sql::parkedPages(), parkedBefore);
    EXPECT_EQ(db.execAndGet("PRAGMA integrity_check").getString(), "ok");
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM runs").getInt(), kServers * kRounds);
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM runs WHERE at >= " + std::to_string(kRounds) +
                            " OR payload != printf('%d:%d:', server, at) || hex(zeroblob(60))")
                  .getInt(),
              0);
}

} // namespace
} // namespace halvorin
