// The page cache layer in a program of its own: SQLite takes a page cache only before it starts, so each case here
// configures SQLite from scratch, and nothing in this program installs the layer while the process starts.
#include "storage/PageCache.h"

#include "support/TemporaryFolder.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace halvorin {
namespace {

// With 1 KiB pages the lock bytes at 1 GiB sit on this page.
constexpr unsigned kLockPage = 0x40000000 / 1024 + 1;

// SQLite's own cache, as SQLite falls back to it when no cache is configured.
sqlite3_pcache_methods2 sqlitesOwnCache() {
    const sqlite3_pcache_methods2 none{};
    sqlite3_pcache_methods2 own{};
    sqlite3_config(SQLITE_CONFIG_PCACHE2, &none);
    sqlite3_config(SQLITE_CONFIG_GETPCACHE2, &own);
    return own;
}

// SQLite's own cache with a record of the keys that reach it.
struct Record {
    sqlite3_pcache_methods2 own{};
    std::uint64_t lockPageKeys = 0;      // fetches and renumberings to the lock page's number
    std::uint64_t walksPastLockPage = 0; // truncations while the cache held a key at or past it
    unsigned highestKey = 0;             // since the last truncation
};
Record g_record;

void see(unsigned key) {
    if (key == kLockPage) {
        ++g_record.lockPageKeys;
    }
    g_record.highestKey = std::max(g_record.highestKey, key);
}

int recordInit(void*) {
    return g_record.own.xInit(g_record.own.pArg);
}
void recordShutdown(void*) {
    g_record.own.xShutdown(g_record.own.pArg);
}
sqlite3_pcache* recordCreate(int pageSize, int extra, int purgeable) {
    return g_record.own.xCreate(pageSize, extra, purgeable);
}
void recordCacheSize(sqlite3_pcache* cache, int pages) {
    g_record.own.xCachesize(cache, pages);
}
int recordPageCount(sqlite3_pcache* cache) {
    return g_record.own.xPagecount(cache);
}
sqlite3_pcache_page* recordFetch(sqlite3_pcache* cache, unsigned key, int create) {
    see(key);
    return g_record.own.xFetch(cache, key, create);
}
void recordUnpin(sqlite3_pcache* cache, sqlite3_pcache_page* page, int discard) {
    g_record.own.xUnpin(cache, page, discard);
}
void recordRekey(sqlite3_pcache* cache, sqlite3_pcache_page* page, unsigned from, unsigned to) {
    see(to);
    g_record.own.xRekey(cache, page, from, to);
}
void recordTruncate(sqlite3_pcache* cache, unsigned limit) {
    if (g_record.highestKey >= kLockPage && limit <= g_record.highestKey) {
        ++g_record.walksPastLockPage;
    }
    g_record.highestKey = 0;
    g_record.own.xTruncate(cache, limit);
}
void recordDestroy(sqlite3_pcache* cache) {
    g_record.own.xDestroy(cache);
}
void recordShrink(sqlite3_pcache* cache) {
    g_record.own.xShrink(cache);
}

const sqlite3_pcache_methods2 kRecordingCache{
    1,           nullptr,     recordInit,  recordShutdown, recordCreate,  recordCacheSize, recordPageCount,
    recordFetch, recordUnpin, recordRekey, recordTruncate, recordDestroy, recordShrink};

// Starts each case with SQLite stopped and no cache configured, and leaves it so.
class PageCacheLayer : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset() {
        sqlite3_shutdown();
        const sqlite3_pcache_methods2 none{};
        sqlite3_config(SQLITE_CONFIG_PCACHE2, &none);
    }
};

// Rows clustered by (server, time), as the snapshot tables keep them: each round adds a row to every server's run, so
// inserts split pages in the middle of the table and the b-tree parks pages while it swaps their numbers.
void splitPagesInTheMiddle(const std::string& file) {
    SQLite::Database db(file, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("PRAGMA page_size = 1024");
    db.exec("PRAGMA journal_mode = WAL");
    db.exec("CREATE TABLE runs (server INTEGER NOT NULL, at INTEGER NOT NULL, payload BLOB NOT NULL, "
            "PRIMARY KEY (server, at)) WITHOUT ROWID");
    SQLite::Statement insert(db, "INSERT INTO runs VALUES (?, ?, zeroblob(90))");
    for (int round = 0; round < 40; ++round) {
        SQLite::Transaction transaction(db);
        for (int server = 0; server < 40; ++server) {
            insert.bind(1, server);
            insert.bind(2, round);
            insert.exec();
            insert.reset();
        }
        transaction.commit();
    }
}

// The fault: SQLite's own cache sees the lock page's number, takes it for its highest key, and walks every page it
// holds at the end of the transaction.
TEST_F(PageCacheLayer, keepsTheLockPagesNumberFromSQLitesOwnCache) {
    g_record = Record{sqlitesOwnCache()};
    ASSERT_TRUE(sql::detail::layPageCacheOver(kRecordingCache));
    const testsupport::TemporaryFolder folder;
    const std::uint64_t parkedBefore = sql::parkedPages();

    splitPagesInTheMiddle((folder.path() / "split.sqlite").string());

    ASSERT_GT(sql::parkedPages(), parkedBefore) << "no page was parked: the rows did not split pages in the middle";
    EXPECT_EQ(g_record.lockPageKeys, 0u);
    EXPECT_EQ(g_record.walksPastLockPage, 0u);
}

struct InstallationCase {
    const char* name;
    void (*arrange)();
    bool installed;
    const char* report; // the reason on stderr, or nullptr for none
};

int reports(const std::string& text) {
    int count = 0;
    for (std::size_t at = text.find("page cache layer not installed"); at != std::string::npos;
         at = text.find("page cache layer not installed", at + 1)) {
        ++count;
    }
    return count;
}

class PageCacheInstallation : public PageCacheLayer, public ::testing::WithParamInterface<InstallationCase> {};

// Each case in a child process of its own: the first call of the process decides.
TEST_P(PageCacheInstallation, decidesOnceAndReportsOnce) {
    const InstallationCase& row = GetParam();
    const auto decide = [&] {
        g_record = Record{sqlitesOwnCache()};
        row.arrange();
        sqlite3_pcache_methods2 before{};
        const bool started = sqlite3_config(SQLITE_CONFIG_GETPCACHE2, &before) != SQLITE_OK;
        const bool first = sql::installPageCache();
        const bool second = sql::installPageCache();
        sqlite3_pcache_methods2 after{};
        const bool readable = sqlite3_config(SQLITE_CONFIG_GETPCACHE2, &after) == SQLITE_OK;
        if (first != row.installed || second != first) {
            std::_Exit(2);
        }
        // Not installed: whatever was in place stays, untouched.
        if (!row.installed && !started && (!readable || after.xFetch != before.xFetch || after.pArg != before.pArg)) {
            std::_Exit(3);
        }
        // Installed: the layer, over SQLite's own cache.
        if (row.installed && (!readable || after.xFetch == g_record.own.xFetch || after.xFetch == recordFetch)) {
            std::_Exit(4);
        }
        std::_Exit(0);
    };
    const int expectedReports = row.report != nullptr ? 1 : 0;
    const std::string reason = row.report != nullptr ? row.report : "";
    EXPECT_EXIT(decide(), ::testing::ExitedWithCode(0), ::testing::Truly([&](const std::string& text) {
                    return reports(text) == expectedReports && text.find(reason) != std::string::npos;
                }));
}

INSTANTIATE_TEST_SUITE_P(
    Decisions, PageCacheInstallation,
    ::testing::Values(InstallationCase{"sqlitesOwnCacheGetsTheLayer", [] {}, true, nullptr},
                      InstallationCase{"anotherCacheConfiguredFirstIsLeftAlone",
                                       [] { sqlite3_config(SQLITE_CONFIG_PCACHE2, &kRecordingCache); }, false,
                                       "another page cache was configured first"},
                      InstallationCase{"sqliteAlreadyStartedIsReported", [] { sqlite3_initialize(); }, false,
                                       "SQLite had already started"}),
    [](const auto& row) { return std::string(row.param.name); });

} // namespace
} // namespace halvorin
