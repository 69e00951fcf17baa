#pragma once

#include "storage/DatabaseAccess.h"

namespace SQLite {
class Database;
} // namespace SQLite

struct sqlite3;

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace halvorin::sql {

// A named schema change. Applied once per file, in its own transaction, and recorded under its identifier.
struct Migration {
    std::string_view identifier;
    std::vector<SQL> statements;
};

// One SQLite connection, used by one unit of work at a time, in the order the units were submitted: a writer that
// arrives behind a long retention pass runs before every unit submitted after it. Every unit of work runs inside one
// transaction: a read in a deferred one, a write in an immediate one; the transaction commits when the work returns
// and rolls back when it throws. SQLite failures leave as SQLiteError; every other exception passes through
// unchanged. A unit of work must not start another one on the same queue.
class DatabaseQueue {
public:
    static constexpr std::chrono::milliseconds kDefaultBusyTimeout{5000};

    // Opens the file at `file` made absolute (never read as a URI, never through a symbolic link at the file
    // itself), creating it when missing; switches foreign-key enforcement on before any other statement; keeps the
    // file in write-ahead-log mode with normal syncs (a committed unit survives a crash of the program; a power cut
    // may lose the last ones; the file stays whole either way); then applies, in order, each migration whose
    // identifier the file does not record. Throws SQLiteError, with the connection closed again.
    DatabaseQueue(const std::filesystem::path& file, std::span<const Migration> migrations,
                  std::chrono::milliseconds busyTimeout = kDefaultBusyTimeout);
    ~DatabaseQueue();
    DatabaseQueue(const DatabaseQueue&) = delete;
    DatabaseQueue& operator=(const DatabaseQueue&) = delete;

    template <typename Work> auto read(Work&& work) { return perform(Access::read, std::forward<Work>(work)); }
    template <typename Work> auto write(Work&& work) { return perform(Access::write, std::forward<Work>(work)); }

    // Units submitted that still wait for the connection behind the one that has it.
    std::uint64_t waitingUnits();

    // The identifiers recorded in the table "schema_migrations", in the order they were applied.
    std::vector<std::string> appliedMigrations();

private:
    enum class Access { read, write };

    template <typename Work> auto perform(Access access, Work&& work) {
        using Result = std::invoke_result_t<Work&, Connection&>;
        if constexpr (std::is_void_v<Result>) {
            run(access, [&](Connection& connection) { work(connection); });
        } else {
            std::optional<Result> result;
            run(access, [&](Connection& connection) { result.emplace(work(connection)); });
            return std::move(*result);
        }
    }

    // Holds the connection from the caller's turn until it ends.
    class Turn;

    void run(Access access, const std::function<void(Connection&)>& work);
    // SQLite calls it after each commit with the length of the write-ahead log, in frames; it checkpoints when due.
    static int afterCommit(void* queue, sqlite3* database, const char* name, int logFrames);
    void rollBack() noexcept;
    void migrate(std::span<const Migration> migrations);

    // A unit waiting for the connection; the one before it hands the connection over and wakes only it.
    struct Waiter {
        std::condition_variable wake;
        bool served = false;
    };

    std::mutex m_turnMutex;
    bool m_connectionHeld = false;
    std::deque<Waiter*> m_waiters; // in the order submitted
    std::unique_ptr<SQLite::Database> m_database;
    std::unique_ptr<StatementCache> m_statements; // finalised before the connection closes
    int m_logFrames = 0;                          // the log's length after the last commit
};

} // namespace halvorin::sql
