/*
 * Locates the history archive file, reads it under a mutex, and renames it to a backup name once
 * migrated.
 */
#include "monitoring/HistoryArchiveStore.h"

#include <system_error>
#include <utility>

namespace halvorin {

namespace fs = std::filesystem;

HistoryArchiveStore::HistoryArchiveStore(std::optional<fs::path> file)
    : m_file(file ? std::move(*file) : defaultLocation(AppPaths::fromProcessEnvironment())) {}

fs::path HistoryArchiveStore::defaultLocation(const AppPaths& paths) {
    return paths.applicationFolder() / kFileName;
}

HistoryArchive HistoryArchiveStore::load() {
    std::lock_guard lock(m_mutex);
    return readHistoryArchiveFile(m_file);
}

void HistoryArchiveStore::markMigrated() {
    std::lock_guard lock(m_mutex);
    std::error_code error;
    // symlink_status does not follow links, so a dangling link counts as present; with no file
    // there is nothing to move.
    if (!fs::exists(fs::symlink_status(m_file, error))) {
        return;
    }
    fs::path backup = m_file;
    backup.replace_extension(kBackupExtension);
    // An old backup is removed first; if removal fails the file stays where it is.
    if (fs::exists(fs::symlink_status(backup, error))) {
        fs::remove(backup, error);
        if (error) {
            return;
        }
    }
    fs::rename(m_file, backup, error);
}

} // namespace halvorin
