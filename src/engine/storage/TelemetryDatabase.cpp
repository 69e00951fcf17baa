#include "storage/TelemetryDatabase.h"

#include "storage/Schema.h"
#include "storage/StorageError.h"

namespace halvorin {

namespace {

namespace fs = std::filesystem;

std::unique_ptr<sql::DatabaseQueue> openQueue(const fs::path& location) {
    const fs::path file = fs::absolute(location);
    // Every component is checked without following a link that someone else could have planted, so the history
    // of remote command lines is never written where another user can read or redirect it.
    try {
        createPrivateFolders(file.parent_path());
        securePrivateFolder(file.parent_path());
    } catch (const fs::filesystem_error& error) {
        throw DatabaseLocationError(DatabaseLocationError::Kind::folderUnavailable, error.path1(),
                                    error.code().message());
    }
    try {
        securePrivateFile(file);
    } catch (const fs::filesystem_error& error) {
        throw DatabaseLocationError(DatabaseLocationError::Kind::fileUnavailable, error.path1(),
                                    error.code().message());
    }
    // SQLite refuses a link anywhere in the path it is given; the links above the folder were checked as the user's
    // or root's own, so they are resolved here.
    std::error_code error;
    const fs::path folder = fs::canonical(file.parent_path(), error);
    if (error) {
        throw DatabaseLocationError(DatabaseLocationError::Kind::folderUnavailable, file.parent_path(),
                                    error.message());
    }
    return std::make_unique<sql::DatabaseQueue>(folder / file.filename(), hubMigrations());
}

} // namespace

TelemetryDatabase::TelemetryDatabase(std::optional<std::filesystem::path> fileLocation, const Clock& clock,
                                     RetentionSteps retentionSteps)
    : m_clock(clock)
    , m_retentionSteps(retentionSteps) {
    try {
        m_queue = openQueue(fileLocation ? *fileLocation : defaultLocation(AppPaths::fromProcessEnvironment()));
    } catch (...) {
        m_openError = std::current_exception();
    }
}

TelemetryDatabase::~TelemetryDatabase() = default;

std::filesystem::path TelemetryDatabase::defaultLocation(const AppPaths& paths) {
    return paths.applicationFolder() / kFileName;
}

sql::DatabaseQueue& TelemetryDatabase::queue() {
    if (m_openError) {
        std::rethrow_exception(m_openError);
    }
    return *m_queue;
}

} // namespace halvorin
