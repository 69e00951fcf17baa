#pragma once

#include "core/Date.h"
#include "core/UUID.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace halvorin::sql {

// The text of one statement. Only a string literal (or a constant character array) converts to it, so text from
// outside can reach SQLite only as a bound "?" value.
class SQL {
public:
    template <std::size_t N>
    consteval SQL(const char (&text)[N])
        : m_text(text) {}

    constexpr const char* text() const { return m_text; }

private:
    const char* m_text;
};

// One bound argument. Text binds as TEXT and bytes as a BLOB, never one for the other: a BLOB and a TEXT with the
// same bytes are not equal in SQLite. Dates bind as the double they hold, booleans as 1 or 0, UUIDs as their
// upper-case text, an absent optional as NULL. A value owns what it binds, bytes included.
class Value {
public:
    Value(std::nullopt_t) {}
    // Any other pointer would otherwise bind as the Boolean "not null".
    Value(const void*) = delete;
    Value(std::int64_t number)
        : m_storage(number) {}
    Value(int number)
        : m_storage(std::int64_t{number}) {}
    Value(double number)
        : m_storage(number) {}
    Value(bool flag)
        : m_storage(std::int64_t{flag ? 1 : 0}) {}
    Value(Date date)
        : m_storage(date.secondsSince1970) {}
    Value(const char* text)
        : m_storage(std::string(text)) {}
    Value(std::string_view text)
        : m_storage(std::string(text)) {}
    Value(const std::string& text)
        : m_storage(text) {}
    Value(std::string&& text)
        : m_storage(std::move(text)) {}
    Value(const UUID& uuid)
        : m_storage(uuid.uuidString()) {}
    Value(std::span<const std::uint8_t> bytes)
        : m_storage(Blob{std::vector<std::uint8_t>(bytes.begin(), bytes.end())}) {}
    Value(const std::vector<std::uint8_t>& bytes)
        : m_storage(Blob{bytes}) {}
    Value(std::vector<std::uint8_t>&& bytes)
        : m_storage(Blob{std::move(bytes)}) {}
    template <typename T>
    Value(const std::optional<T>& value)
        : Value(value ? Value(*value) : Value(std::nullopt)) {}

    // Returns SQLite's result code.
    int bindTo(sqlite3_stmt* statement, int index) const;

private:
    struct Blob {
        std::vector<std::uint8_t> bytes;
    };

    std::variant<std::monostate, std::int64_t, double, std::string, Blob> m_storage;
};

using Arguments = std::initializer_list<Value>;

// A row whose value has another storage class than its reader expects, or lacks the column. Only a file changed
// outside the program holds such rows; readers skip them.
class RowDecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Column positions of one prepared statement, found by name once and then by the address of the caller's column
// name literal.
class ColumnPositions {
public:
    // The column's index, or -1 when the statement has no such column.
    int find(sqlite3_stmt* statement, const char* column);
    void clear() { m_known.clear(); }

private:
    std::vector<std::pair<const char*, int>> m_known;
};

// The current row of a query, read strictly by column name: each reader accepts exactly one storage class and
// throws RowDecodingError for any other (NULL included, except in the optional readers, where NULL is absent).
class Row {
public:
    std::int64_t int64(const char* column) const;
    std::optional<std::int64_t> optionalInt64(const char* column) const;
    double real(const char* column) const;
    std::optional<double> optionalReal(const char* column) const;
    Date date(const char* column) const { return Date{real(column)}; }
    std::optional<Date> optionalDate(const char* column) const;
    // An INTEGER 0 or 1.
    bool boolean(const char* column) const;
    std::string text(const char* column) const;
    // The same bytes, without a copy; valid until the query moves to its next row.
    std::string_view textView(const char* column) const;
    std::optional<std::string> optionalText(const char* column) const;
    std::vector<std::uint8_t> blob(const char* column) const;
    std::optional<std::vector<std::uint8_t>> optionalBlob(const char* column) const;

private:
    friend class Connection;
    Row(sqlite3_stmt* statement, ColumnPositions& columns)
        : m_statement(statement)
        , m_columns(columns) {}

    // The column's index; -1 when its value is NULL and `allowNull`. Throws when the column is missing, NULL while
    // not allowed, or of another storage class than `expectedType`.
    int checkedIndex(const char* column, int expectedType, bool allowNull) const;

    sqlite3_stmt* m_statement;
    ColumnPositions& m_columns;
};

// The connection's prepared statements, one per statement literal, kept for the life of the connection. A
// statement that is still running when its literal is used again (a query whose row visitor repeats it) gets a
// one-off copy.
class StatementCache {
public:
    explicit StatementCache(sqlite3* database)
        : m_database(database) {}
    ~StatementCache();
    StatementCache(const StatementCache&) = delete;
    StatementCache& operator=(const StatementCache&) = delete;

    // Finalises every kept statement.
    void clear();

private:
    friend class Connection;
    struct Entry {
        sqlite3_stmt* statement = nullptr;
        ColumnPositions columns;
        bool inUse = false;
    };

    sqlite3* m_database;
    std::unordered_map<const char*, std::unique_ptr<Entry>> m_entries; // by the literal's address
};

// The connection as seen from inside one unit of work of a DatabaseQueue. Each call takes its statement from the
// connection's cache, binds the arguments in order to its "?" parameters and runs it to the end. SQLite failures
// leave as SQLiteError.
class Connection {
public:
    // A statement that yields no rows; returns the number of rows it inserted, changed or deleted.
    int execute(SQL sql, Arguments arguments = {});
    // A query; `visit` sees each row in the order SQLite returns them.
    void forEachRow(SQL sql, Arguments arguments, const std::function<void(const Row&)>& visit);
    // The first row's INTEGER in column 0; for "SELECT EXISTS(...)" and counts.
    std::int64_t scalarInt64(SQL sql, Arguments arguments = {});
    // Frees the pages of the connection's cache that no running statement holds; later reads fetch them again.
    void releaseCacheMemory();

private:
    friend class DatabaseQueue;
    explicit Connection(StatementCache& statements)
        : m_statements(statements) {}

    class Use;

    StatementCache& m_statements;
};

} // namespace halvorin::sql
