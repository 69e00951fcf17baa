#pragma once

#include "core/HistoryArchive.h"
#include "platform/AppPaths.h"

#include <filesystem>
#include <mutex>
#include <optional>

namespace halvorin {

// Reads the legacy history file and moves it aside once it has been imported. Never creates the file or its
// folder, and never fails. Thread-safe: one call at a time.
class HistoryArchiveStore {
public:
    static constexpr const char* kFileName = "history-v1.json";
    static constexpr const char* kBackupExtension = "migrated-backup.json";

    // No location means the default one.
    explicit HistoryArchiveStore(std::optional<std::filesystem::path> file = std::nullopt);

    // <the application folder>/history-v1.json.
    static std::filesystem::path defaultLocation(const AppPaths& paths);

    const std::filesystem::path& file() const { return m_file; }
    // The file's archive; an empty archive when it is missing, unreadable or malformed.
    HistoryArchive load();
    // Moves the file to history-v1.migrated-backup.json beside it, replacing an older backup. Leaves the file
    // where it is when the old backup cannot be removed or the move fails.
    void markMigrated();

private:
    std::mutex m_mutex;
    const std::filesystem::path m_file;
};

} // namespace halvorin
