#pragma once

#include "storage/DatabaseAccess.h"

#include <chrono>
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

// One SQLite connection behind one mutex. Every unit of work runs alone, inside one transaction: a read in a
// deferred one, a write in an immediate one; the transaction commits when the work returns and rolls back when it
// throws. SQLite failures leave as SQLiteError; every other exception passes through unchanged. A unit of work must
// not start another one on the same queue.
class DatabaseQueue {
public:
    static constexpr std::chrono::milliseconds kDefaultBusyTimeout{5000};

    // Opens the file at `file` made absolute (never read as a URI), creating it when missing; switches foreign-key
    // enforcement on before any other statement; then applies, in order, each migration whose identifier the file
    // does not record. Throws SQLiteError, with the connection closed again.
    DatabaseQueue(const std::filesystem::path& file, std::span<const Migration> migrations,
                  std::chrono::milliseconds busyTimeout = kDefaultBusyTimeout);
    ~DatabaseQueue();
    DatabaseQueue(const DatabaseQueue&) = delete;
    DatabaseQueue& operator=(const DatabaseQueue&) = delete;

    template <typename Work> auto read(Work&& work) { return perform(Access::read, std::forward<Work>(work)); }
    template <typename Work> auto write(Work&& work) { return perform(Access::write, std::forward<Work>(work)); }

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

    void run(Access access, const std::function<void(Connection&)>& work);
    void migrate(std::span<const Migration> migrations);

    std::mutex m_mutex;
    std::unique_ptr<SQLite::Database> m_database;
};

} // namespace halvorin::sql
