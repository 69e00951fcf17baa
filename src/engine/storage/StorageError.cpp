/*
 * Constructs the storage layer's two exceptions; a location error's text is built from its kind,
 * path and reason.
 */
#include "storage/StorageError.h"

#include <utility>

namespace halvorin {

namespace {

// Kind folderUnavailable takes the folder lead and any other kind the file lead, giving
// "<lead><path> (<reason>)".
std::string describe(DatabaseLocationError::Kind kind, const std::filesystem::path& path, const std::string& reason) {
    const char* lead = kind == DatabaseLocationError::Kind::folderUnavailable
                           ? "데이터베이스 폴더를 만들지 못했습니다: "
                           : "데이터베이스 파일을 만들지 못했습니다: ";
    return lead + path.string() + " (" + reason + ")";
}

} // namespace

SQLiteError::SQLiteError(int resultCode, int extendedResultCode, const std::string& message)
    : std::runtime_error(message)
    , m_resultCode(resultCode)
    , m_extendedResultCode(extendedResultCode) {}

// The runtime_error base is initialized first, so describe reads path before it is moved into
// m_path.
DatabaseLocationError::DatabaseLocationError(Kind kind, std::filesystem::path path, const std::string& reason)
    : std::runtime_error(describe(kind, path, reason))
    , m_kind(kind)
    , m_path(std::move(path)) {}

} // namespace halvorin
