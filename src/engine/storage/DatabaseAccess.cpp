/*
 * Binds typed arguments to SQLite statements and reads result columns with strict storage-class
 * checks. A Connection call creates a Use, which claims the cached statement for its SQL literal,
 * or prepares a one-off copy while the cached one is still running. The Use binds the arguments,
 * lets the caller step it, and on destruction resets it and clears its bindings. Row and
 * ColumnPositions read the current row by column name and remember each column's index. Failures
 * leave as SQLiteError, from the connection's state, or as RowDecodingError, from a column check.
 */
#include "storage/DatabaseAccess.h"

#include "storage/StorageError.h"

#include <sqlite3.h>

#include <cstring>
#include <limits>

namespace halvorin::sql {

namespace {

// sqlite3_bind_blob binds NULL for a null pointer, even with a length of zero; an empty payload must stay a BLOB.
constexpr std::uint8_t kEmptyBlob = 0;

// Only used for error messages; any code not listed, SQLITE_NULL among them, is named NULL.
const char* storageClassName(int type) {
    switch (type) {
    case SQLITE_INTEGER:
        return "INTEGER";
    case SQLITE_FLOAT:
        return "REAL";
    case SQLITE_TEXT:
        return "TEXT";
    case SQLITE_BLOB:
        return "BLOB";
    default:
        return "NULL";
    }
}

template <typename... Ts> struct Overloaded : Ts... { using Ts::operator()...; };
template <typename... Ts> Overloaded(Ts...) -> Overloaded<Ts...>;

// Reads the connection's latest error, so it must come right after the failing call, before any
// other SQLite call replaces that error.
[[noreturn]] void throwLastError(sqlite3* database) {
    throw SQLiteError(sqlite3_errcode(database), sqlite3_extended_errcode(database), sqlite3_errmsg(database));
}

// For failures not recorded on the connection; the primary code is the low byte of the given,
// possibly extended, code.
[[noreturn]] void throwError(int code, const char* message) {
    throw SQLiteError(code & 0xFF, code, message);
}

// Only the first statement of the text is compiled. Text holding only whitespace or comments
// succeeds with a null statement, which becomes a SQLITE_MISUSE error so no caller steps a null
// handle.
sqlite3_stmt* prepare(sqlite3* database, const char* text, bool keep) {
    sqlite3_stmt* statement = nullptr;
    const int result =
        sqlite3_prepare_v3(database, text, -1, keep ? SQLITE_PREPARE_PERSISTENT : 0, &statement, nullptr);
    if (result != SQLITE_OK) {
        sqlite3_finalize(statement);
        throwLastError(database);
    }
    if (statement == nullptr) {
        throwError(SQLITE_MISUSE, "empty statement");
    }
    return statement;
}

} // namespace

// With SQLITE_STATIC, SQLite reads the string and bytes in place without copying, so the Value
// must outlive the run. The Arguments of each Connection call last for the whole call.
int Value::bindTo(sqlite3_stmt* statement, int index) const {
    return std::visit(Overloaded{
                          [&](std::monostate) { return sqlite3_bind_null(statement, index); },
                          [&](std::int64_t number) { return sqlite3_bind_int64(statement, index, number); },
                          [&](double number) { return sqlite3_bind_double(statement, index, number); },
                          [&](const std::string& text) {
                              return sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_STATIC,
                                                         SQLITE_UTF8);
                          },
                          [&](const Blob& blob) {
                              // Sizes over INT_MAX return SQLITE_TOOBIG without calling SQLite, so
                              // bind raises its own error; the connection holds no message for
                              // this case.
                              if (blob.bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
                                  return SQLITE_TOOBIG;
                              }
                              // The data() of an empty vector may be null, which would bind NULL.
                              const void* data = blob.bytes.empty() ? &kEmptyBlob : blob.bytes.data();
                              return sqlite3_bind_blob64(statement, index, data, blob.bytes.size(), SQLITE_STATIC);
                          },
                      },
                      m_storage);
}

// Cached entries match on the literal's address, not its text. A name with the same text but
// another address misses, is found by the strcmp scan, and adds another entry. A missing column is
// not remembered, so each lookup of it scans again.
int ColumnPositions::find(sqlite3_stmt* statement, const char* column) {
    for (const auto& [name, index] : m_known) {
        if (name == column) {
            return index;
        }
    }
    const int count = sqlite3_column_count(statement);
    for (int index = 0; index < count; ++index) {
        const char* name = sqlite3_column_name(statement, index);
        if (name != nullptr && std::strcmp(name, column) == 0) {
            m_known.emplace_back(column, index);
            return index;
        }
    }
    return -1;
}

// No conversion is attempted: reading a REAL with int64 throws, where sqlite3_column_int64 alone
// would convert the value.
int Row::checkedIndex(const char* column, int expectedType, bool allowNull) const {
    const int index = m_columns.find(m_statement, column);
    if (index < 0) {
        throw RowDecodingError(std::string("no column ") + column);
    }
    const int type = sqlite3_column_type(m_statement, index);
    if (type == SQLITE_NULL && allowNull) {
        return -1;
    }
    if (type != expectedType) {
        throw RowDecodingError(std::string("column ") + column + " holds " + storageClassName(type) + ", not " +
                               storageClassName(expectedType));
    }
    return index;
}

std::int64_t Row::int64(const char* column) const {
    return sqlite3_column_int64(m_statement, checkedIndex(column, SQLITE_INTEGER, false));
}

std::optional<std::int64_t> Row::optionalInt64(const char* column) const {
    const int index = checkedIndex(column, SQLITE_INTEGER, true);
    return index < 0 ? std::nullopt : std::optional(sqlite3_column_int64(m_statement, index));
}

double Row::real(const char* column) const {
    return sqlite3_column_double(m_statement, checkedIndex(column, SQLITE_FLOAT, false));
}

std::optional<double> Row::optionalReal(const char* column) const {
    const int index = checkedIndex(column, SQLITE_FLOAT, true);
    return index < 0 ? std::nullopt : std::optional(sqlite3_column_double(m_statement, index));
}

std::optional<Date> Row::optionalDate(const char* column) const {
    const std::optional<double> seconds = optionalReal(column);
    return seconds ? std::optional(Date{*seconds}) : std::nullopt;
}

// Values such as 2 or -1 throw rather than count as true.
bool Row::boolean(const char* column) const {
    const std::int64_t value = int64(column);
    if (value != 0 && value != 1) {
        throw RowDecodingError(std::string("column ") + column + " holds " + std::to_string(value) + ", not a boolean");
    }
    return value == 1;
}

namespace {

// sqlite3_column_text is called before sqlite3_column_bytes so that the size is that of the text
// form. A null pointer or a zero size gives an empty view.
std::string_view textViewAt(sqlite3_stmt* statement, int index) {
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement, index));
    const int size = sqlite3_column_bytes(statement, index);
    return bytes == nullptr || size <= 0 ? std::string_view() : std::string_view(bytes, static_cast<std::size_t>(size));
}

std::string textAt(sqlite3_stmt* statement, int index) {
    return std::string(textViewAt(statement, index));
}

// A zero-length BLOB comes back as a null pointer and is read here as an empty vector.
std::vector<std::uint8_t> blobAt(sqlite3_stmt* statement, int index) {
    const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, index));
    const int size = sqlite3_column_bytes(statement, index);
    return bytes == nullptr || size <= 0 ? std::vector<std::uint8_t>{} : std::vector<std::uint8_t>(bytes, bytes + size);
}

} // namespace

std::string Row::text(const char* column) const {
    return textAt(m_statement, checkedIndex(column, SQLITE_TEXT, false));
}

std::string_view Row::textView(const char* column) const {
    return textViewAt(m_statement, checkedIndex(column, SQLITE_TEXT, false));
}

std::optional<std::string> Row::optionalText(const char* column) const {
    const int index = checkedIndex(column, SQLITE_TEXT, true);
    return index < 0 ? std::nullopt : std::optional(textAt(m_statement, index));
}

std::vector<std::uint8_t> Row::blob(const char* column) const {
    return blobAt(m_statement, checkedIndex(column, SQLITE_BLOB, false));
}

std::optional<std::vector<std::uint8_t>> Row::optionalBlob(const char* column) const {
    const int index = checkedIndex(column, SQLITE_BLOB, true);
    return index < 0 ? std::nullopt : std::optional(blobAt(m_statement, index));
}

StatementCache::~StatementCache() {
    clear();
}

// Statements must be finalised before the connection closes. Emptying the map makes the next use
// of each literal prepare it again.
void StatementCache::clear() {
    for (auto& [text, entry] : m_entries) {
        if (entry) {
            sqlite3_finalize(entry->statement);
        }
    }
    m_entries.clear();
}

// One run of a statement: the cached one when it is free, else a one-off copy. Leaves the statement reset, with
// its bindings cleared, however the run ends.
class Connection::Use {
public:
    // The first use of a literal prepares it as persistent. While that statement is still running,
    // as when a forEachRow visitor issues the same literal, a one-off copy with its own column
    // positions runs instead. A constructor that throws runs no destructor, so a failed bind
    // releases the statement itself.
    Use(StatementCache& cache, SQL sql, Arguments arguments)
        : m_database(cache.m_database) {
        auto& entry = cache.m_entries[sql.text()];
        if (!entry) {
            entry = std::make_unique<StatementCache::Entry>();
            entry->statement = prepare(m_database, sql.text(), true);
        }
        if (entry->inUse) {
            m_oneOff = prepare(m_database, sql.text(), false);
            m_statement = m_oneOff;
            m_columns = &m_oneOffColumns;
        } else {
            m_entry = entry.get();
            m_entry->inUse = true;
            m_statement = m_entry->statement;
            m_columns = &m_entry->columns;
        }
        try {
            bind(arguments);
        } catch (...) {
            release();
            throw;
        }
    }
    ~Use() { release(); }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

    // True while there is a row.
    bool step() {
        // Any result other than a row or completion, such as SQLITE_BUSY or a constraint failure,
        // throws with the connection's error.
        const int result = sqlite3_step(m_statement);
        if (result == SQLITE_ROW) {
            return true;
        }
        if (result == SQLITE_DONE) {
            return false;
        }
        throwLastError(m_database);
    }
    sqlite3_stmt* statement() const { return m_statement; }
    ColumnPositions& columns() const { return *m_columns; }
    sqlite3* database() const { return m_database; }

private:
    void bind(Arguments arguments) {
        // SQLite numbers parameters from 1. Arguments bind in order, and an argument past the last
        // "?" fails with the connection's error.
        int index = 1;
        for (const Value& argument : arguments) {
            const int result = argument.bindTo(m_statement, index++);
            if (result == SQLITE_TOOBIG) {
                throwError(SQLITE_TOOBIG, "blob too large to bind");
            }
            if (result != SQLITE_OK) {
                throwLastError(m_database);
            }
        }
    }

    // Marked noexcept because it runs from the destructor and from a catch. Reset lets the cached
    // statement run again, and clearing the bindings drops pointers into the call's arguments. A
    // one-off is finalised instead, and finalising null does nothing.
    void release() noexcept {
        if (m_entry) {
            sqlite3_reset(m_statement);
            sqlite3_clear_bindings(m_statement);
            m_entry->inUse = false;
            m_entry = nullptr;
        }
        sqlite3_finalize(m_oneOff);
        m_oneOff = nullptr;
    }

    sqlite3* m_database;
    StatementCache::Entry* m_entry = nullptr;
    sqlite3_stmt* m_oneOff = nullptr;
    ColumnPositions m_oneOffColumns;
    sqlite3_stmt* m_statement = nullptr;
    ColumnPositions* m_columns = nullptr;
};

// Steps to completion and discards any rows. sqlite3_changes counts only the latest INSERT, UPDATE
// or DELETE, so after any other statement it reports an earlier count.
int Connection::execute(SQL sql, Arguments arguments) {
    Use use(m_statements, sql, arguments);
    while (use.step()) {
    }
    return sqlite3_changes(use.database());
}

void Connection::forEachRow(SQL sql, Arguments arguments, const std::function<void(const Row&)>& visit) {
    Use use(m_statements, sql, arguments);
    // One Row serves every step and reads whatever row the statement is on, so a Row or textView
    // kept past visit sees later rows.
    const Row row(use.statement(), use.columns());
    while (use.step()) {
        visit(row);
    }
}

std::int64_t Connection::scalarInt64(SQL sql, Arguments arguments) {
    Use use(m_statements, sql, arguments);
    // Only the first row is read, and Use's reset discards the rest. A NULL throws like any other
    // non-INTEGER.
    if (!use.step()) {
        throw RowDecodingError(std::string("no row for ") + sql.text());
    }
    if (sqlite3_column_type(use.statement(), 0) != SQLITE_INTEGER) {
        throw RowDecodingError(std::string("no integer for ") + sql.text());
    }
    return sqlite3_column_int64(use.statement(), 0);
}

void Connection::releaseCacheMemory() {
    sqlite3_db_release_memory(m_statements.m_database);
}

} // namespace halvorin::sql
