#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace halvorin {

// An error reported by SQLite, with its primary and extended result codes. Every SQLite failure of the storage layer
// reaches callers as this type, whether it came from opening, a migration or an operation.
class SQLiteError : public std::runtime_error {
public:
    SQLiteError(int resultCode, int extendedResultCode, const std::string& message);

    int resultCode() const { return m_resultCode; }
    int extendedResultCode() const { return m_extendedResultCode; }
    // SQLite's own text ("file is not a database", ...).
    std::string errorDescription() const { return what(); }

private:
    int m_resultCode;
    int m_extendedResultCode;
};

// The database file's location cannot be prepared.
class DatabaseLocationError : public std::runtime_error {
public:
    enum class Kind {
        folderUnavailable, // the folder, or one of its parents, cannot be created or is not safely the user's
        fileUnavailable,   // the missing file cannot be created, or the file is a link or another user's
    };

    DatabaseLocationError(Kind kind, std::filesystem::path path, const std::string& reason);

    Kind kind() const { return m_kind; }
    const std::filesystem::path& path() const { return m_path; }
    std::string errorDescription() const { return what(); }

private:
    Kind m_kind;
    std::filesystem::path m_path;
};

} // namespace halvorin
