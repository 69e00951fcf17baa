#include "storage/TelemetryDatabase.h"

#include "storage/Schema.h"
#include "storage/StorageError.h"

namespace halvorin {

namespace {

namespace fs = std::filesystem;

std::unique_ptr<sql::DatabaseQueue> openQueue(const fs::path& location) {
    // The folder is resolved once, by the walk that checks every folder and link on the way, and the database is
    // opened by the real path that walk returns: a link that someone else could plant or turn is never followed, and
    // the files SQLite keeps beside the database (its log and shared memory, which take the file's mode) land in the
    // folder checked. The history of remote command lines is never written where another user can read or redirect it.
    fs::path file;
    try {
        file = securePrivateFolder(fs::absolute(location).parent_path()) / location.filename();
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
    return std::make_unique<sql::DatabaseQueue>(file, hubMigrations());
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
