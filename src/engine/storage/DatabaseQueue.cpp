#include "storage/DatabaseQueue.h"

#include "storage/StorageError.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>

#include <sqlite3.h>

#include <algorithm>

namespace halvorin::sql {

namespace {

// A checkpoint copies each page that the log holds back into the file and syncs both. Every stored poll rewrites the
// same few pages (the file's header, the outbox, the upper levels of the snapshot tables), so a longer log copies each
// of them once for more polls: after small commits the log grows to 4,000 frames (about 16 MiB on disk) first. A bulk
// commit (a retention step deletes a run of neighbouring pages that nothing rewrites) fills the log with distinct
// pages, which a checkpoint copies one by one inside the commit that reaches the limit: after such a commit the log
// is checkpointed from 1,000 frames on, so that one commit never waits for more than about that many pages.
constexpr int kCheckpointFrames = 4000;
constexpr int kBulkCheckpointFrames = 1000;
constexpr int kBulkCommitFrames = 50;

SQLiteError translated(const SQLite::Exception& error) {
    return SQLiteError(error.getErrorCode(), error.getExtendedErrorCode(), error.what());
}

bool migrationTableExists(Connection& db) {
    return db.scalarInt64("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = "
                          "'schema_migrations')") == 1;
}

std::vector<std::string> recordedMigrations(Connection& db) {
    std::vector<std::string> identifiers;
    if (!migrationTableExists(db)) {
        return identifiers;
    }
    db.forEachRow("SELECT identifier FROM schema_migrations ORDER BY rowid", {},
                  [&](const Row& row) { identifiers.push_back(row.text("identifier")); });
    return identifiers;
}

} // namespace

DatabaseQueue::DatabaseQueue(const std::filesystem::path& file, std::span<const Migration> migrations,
                             std::chrono::milliseconds busyTimeout) {
    // An absolute path starts with "/", so SQLite (built to accept URIs) never reads it as a "file:" URI, and it
    // never names an in-memory database such as ":memory:".
    const std::string path = std::filesystem::absolute(file).string();
    try {
        // The queue serialises every use of the connection, so SQLite's own connection mutex is not needed.
        m_database = std::make_unique<SQLite::Database>(
            path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX,
            static_cast<int>(busyTimeout.count()));
        // A no-op inside a transaction, so it runs before the first one.
        m_database->exec("PRAGMA foreign_keys = ON");
        m_database->exec("PRAGMA journal_mode = WAL");
        m_database->exec("PRAGMA synchronous = NORMAL");
        // A stored poll or a retention step rewrites a few hundred pages at most, which 4 MiB holds without spilling
        // them to the log in the middle of a transaction. A larger cache only costs memory: at a thousand servers the
        // pages that the polls touch outgrow any cache of sensible size.
        m_database->exec("PRAGMA cache_size = -4096");
        // In place of SQLite's automatic checkpoint at a fixed length.
        sqlite3_wal_hook(m_database->getHandle(), &DatabaseQueue::afterCommit, this);
    } catch (const SQLite::Exception& error) {
        throw translated(error);
    }
    m_statements = std::make_unique<StatementCache>(m_database->getHandle());
    migrate(migrations);
    // Statements prepared before a migration may name columns that it changed.
    m_statements->clear();
}

int DatabaseQueue::afterCommit(void* queue, sqlite3* database, const char* name, int logFrames) {
    int& before = static_cast<DatabaseQueue*>(queue)->m_logFrames;
    // A log that starts again holds only the last commit's frames.
    const int written = logFrames > before ? logFrames - before : logFrames;
    before = logFrames;
    const int due = written >= kBulkCommitFrames ? kBulkCheckpointFrames : kCheckpointFrames;
    if (logFrames >= due) {
        // Like SQLite's own: passive, so it never waits for a reader; a busy or failed checkpoint leaves the log to
        // the next commit's. A log copied in full starts again at the next commit, unless a reader still uses it.
        int log = 0;
        int copied = 0;
        if (sqlite3_wal_checkpoint_v2(database, name, SQLITE_CHECKPOINT_PASSIVE, &log, &copied) == SQLITE_OK &&
            copied == log) {
            before = 0;
        }
    }
    return SQLITE_OK;
}

DatabaseQueue::~DatabaseQueue() {
    m_statements.reset();
}

class DatabaseQueue::Turn {
public:
    explicit Turn(DatabaseQueue& queue)
        : m_queue(queue) {
        std::unique_lock lock(m_queue.m_turnMutex);
        if (!m_queue.m_connectionHeld) {
            m_queue.m_connectionHeld = true;
            return;
        }
        Waiter waiter;
        m_queue.m_waiters.push_back(&waiter);
        waiter.wake.wait(lock, [&] { return waiter.served; });
    }
    // Hands the connection to the longest waiting unit, if any, and wakes that unit alone.
    ~Turn() {
        const std::lock_guard lock(m_queue.m_turnMutex);
        if (m_queue.m_waiters.empty()) {
            m_queue.m_connectionHeld = false;
            return;
        }
        Waiter* next = m_queue.m_waiters.front();
        m_queue.m_waiters.pop_front();
        next->served = true;
        // Under the lock: the waiter, on its own stack, cannot return and vanish before the call ends.
        next->wake.notify_one();
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

private:
    DatabaseQueue& m_queue;
};

// The transaction's own statements come from the statement cache like any other: a unit of work prepares none.
void DatabaseQueue::run(Access access, const std::function<void(Connection&)>& work) {
    const Turn turn(*this);
    Connection connection(*m_statements);
    if (access == Access::write) {
        connection.execute("BEGIN IMMEDIATE");
    } else {
        connection.execute("BEGIN");
    }
    try {
        work(connection);
        connection.execute("COMMIT");
    } catch (const SQLite::Exception& error) {
        rollBack();
        throw translated(error);
    } catch (...) {
        rollBack();
        throw;
    }
}

// Ends the open transaction, if SQLite has not already ended it on its own; a failure here cannot be reported
// better than the error that led to it.
void DatabaseQueue::rollBack() noexcept {
    sqlite3* database = m_database->getHandle();
    if (sqlite3_get_autocommit(database) == 0) {
        sqlite3_exec(database, "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

void DatabaseQueue::migrate(std::span<const Migration> migrations) {
    const std::vector<std::string> applied = read([](Connection& db) { return recordedMigrations(db); });
    for (const Migration& migration : migrations) {
        if (std::find(applied.begin(), applied.end(), migration.identifier) != applied.end()) {
            continue;
        }
        write([&](Connection& db) {
            db.execute("CREATE TABLE IF NOT EXISTS schema_migrations (identifier TEXT PRIMARY KEY NOT NULL)");
            // Another process may have applied it since the read above.
            if (db.scalarInt64("SELECT EXISTS(SELECT 1 FROM schema_migrations WHERE identifier = ?)",
                               {migration.identifier}) == 1) {
                return;
            }
            for (const SQL& statement : migration.statements) {
                db.execute(statement);
            }
            db.execute("INSERT INTO schema_migrations (identifier) VALUES (?)", {migration.identifier});
        });
    }
}

std::uint64_t DatabaseQueue::waitingUnits() {
    const std::lock_guard lock(m_turnMutex);
    return m_waiters.size();
}

std::vector<std::string> DatabaseQueue::appliedMigrations() {
    return read([](Connection& db) { return recordedMigrations(db); });
}

} // namespace halvorin::sql
