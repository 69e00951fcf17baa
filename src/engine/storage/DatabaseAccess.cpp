#include "storage/DatabaseAccess.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <cstring>
#include <limits>

namespace halvorin::sql {

namespace {

// sqlite3_bind_blob binds NULL for a null pointer, even with a length of zero; an empty payload must stay a BLOB.
constexpr std::uint8_t kEmptyBlob = 0;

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

void bindAll(SQLite::Statement& statement, Arguments arguments) {
    int index = 1;
    for (const Value& argument : arguments) {
        argument.bindTo(statement, index++);
    }
}

} // namespace

void Value::bindTo(SQLite::Statement& statement, int index) const {
    std::visit(Overloaded{
                   [&](std::monostate) { statement.bind(index); },
                   [&](std::int64_t number) { statement.bind(index, number); },
                   [&](double number) { statement.bind(index, number); },
                   [&](const std::string& text) { statement.bind(index, text); },
                   [&](const Blob& blob) {
                       if (blob.bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
                           throw SQLite::Exception("blob too large to bind", SQLITE_TOOBIG);
                       }
                       const void* data = blob.bytes.empty() ? &kEmptyBlob : blob.bytes.data();
                       statement.bind(index, data, static_cast<int>(blob.bytes.size()));
                   },
               },
               m_storage);
}

int Row::checkedIndex(const char* column, int expectedType, bool allowNull) const {
    const int count = m_statement.getColumnCount();
    for (int index = 0; index < count; ++index) {
        if (std::strcmp(m_statement.getColumnName(index), column) != 0) {
            continue;
        }
        const int type = m_statement.getColumn(index).getType();
        if (type == SQLITE_NULL && allowNull) {
            return -1;
        }
        if (type != expectedType) {
            throw RowDecodingError(std::string("column ") + column + " holds " + storageClassName(type) + ", not " +
                                   storageClassName(expectedType));
        }
        return index;
    }
    throw RowDecodingError(std::string("no column ") + column);
}

std::int64_t Row::int64(const char* column) const {
    return m_statement.getColumn(checkedIndex(column, SQLITE_INTEGER, false)).getInt64();
}

std::optional<std::int64_t> Row::optionalInt64(const char* column) const {
    const int index = checkedIndex(column, SQLITE_INTEGER, true);
    return index < 0 ? std::nullopt : std::optional(m_statement.getColumn(index).getInt64());
}

double Row::real(const char* column) const {
    return m_statement.getColumn(checkedIndex(column, SQLITE_FLOAT, false)).getDouble();
}

std::optional<double> Row::optionalReal(const char* column) const {
    const int index = checkedIndex(column, SQLITE_FLOAT, true);
    return index < 0 ? std::nullopt : std::optional(m_statement.getColumn(index).getDouble());
}

std::optional<Date> Row::optionalDate(const char* column) const {
    const std::optional<double> seconds = optionalReal(column);
    return seconds ? std::optional(Date{*seconds}) : std::nullopt;
}

bool Row::boolean(const char* column) const {
    const std::int64_t value = int64(column);
    if (value != 0 && value != 1) {
        throw RowDecodingError(std::string("column ") + column + " holds " + std::to_string(value) + ", not a boolean");
    }
    return value == 1;
}

std::string Row::text(const char* column) const {
    return m_statement.getColumn(checkedIndex(column, SQLITE_TEXT, false)).getString();
}

std::optional<std::string> Row::optionalText(const char* column) const {
    const int index = checkedIndex(column, SQLITE_TEXT, true);
    return index < 0 ? std::nullopt : std::optional(m_statement.getColumn(index).getString());
}

std::vector<std::uint8_t> Row::blob(const char* column) const {
    const SQLite::Column value = m_statement.getColumn(checkedIndex(column, SQLITE_BLOB, false));
    const auto* bytes = static_cast<const std::uint8_t*>(value.getBlob());
    const int size = value.getBytes();
    return bytes == nullptr || size <= 0 ? std::vector<std::uint8_t>{} : std::vector<std::uint8_t>(bytes, bytes + size);
}

std::optional<std::vector<std::uint8_t>> Row::optionalBlob(const char* column) const {
    if (checkedIndex(column, SQLITE_BLOB, true) < 0) {
        return std::nullopt;
    }
    return blob(column);
}

int Connection::execute(SQL sql, Arguments arguments) {
    SQLite::Statement statement(m_database, sql.text());
    bindAll(statement, arguments);
    while (statement.executeStep()) {
    }
    return m_database.getChanges();
}

void Connection::forEachRow(SQL sql, Arguments arguments, const std::function<void(const Row&)>& visit) {
    SQLite::Statement statement(m_database, sql.text());
    bindAll(statement, arguments);
    const Row row(statement);
    while (statement.executeStep()) {
        visit(row);
    }
}

std::int64_t Connection::scalarInt64(SQL sql, Arguments arguments) {
    SQLite::Statement statement(m_database, sql.text());
    bindAll(statement, arguments);
    if (!statement.executeStep()) {
        throw RowDecodingError(std::string("no row for ") + sql.text());
    }
    const SQLite::Column value = statement.getColumn(0);
    if (value.getType() != SQLITE_INTEGER) {
        throw RowDecodingError(std::string("no integer for ") + sql.text());
    }
    return value.getInt64();
}

} // namespace halvorin::sql
