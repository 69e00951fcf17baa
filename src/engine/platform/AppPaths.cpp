#include "platform/AppPaths.h"

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvorin {

namespace {

namespace fs = std::filesystem;

std::optional<fs::path> passwordDatabaseHome() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr) {
        return std::nullopt;
    }
    return fs::path(found->pw_dir);
}

[[noreturn]] void throwSystemError(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

bool trustedOwner(uid_t owner) {
    return owner == 0 || owner == geteuid();
}

// A folder on the way that already exists. A symbolic link there is followed only when the user or root made it (a
// home on another disk, say): one planted by another user, or a folder of another user's, could redirect the files.
void checkExistingFolder(const fs::path& path) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) {
        throwSystemError("cannot create folder", path, errno);
    }
    if (S_ISLNK(status.st_mode)) {
        if (!trustedOwner(status.st_uid)) {
            throwSystemError("untrusted link", path, EPERM);
        }
        if (stat(path.c_str(), &status) != 0) {
            throwSystemError("cannot create folder", path, errno);
        }
    }
    if (!S_ISDIR(status.st_mode)) {
        throwSystemError("cannot create folder", path, ENOTDIR);
    }
    if (!trustedOwner(status.st_uid)) {
        throwSystemError("folder of another user", path, EPERM);
    }
}

} // namespace

AppPaths::AppPaths(Environment environment, std::optional<std::filesystem::path> accountHome)
    : m_environment(std::move(environment))
    , m_accountHome(std::move(accountHome)) {}

AppPaths AppPaths::fromProcessEnvironment() {
    return AppPaths(
        [](const std::string& name) -> std::optional<std::string> {
            const char* value = std::getenv(name.c_str());
            return value ? std::optional<std::string>(value) : std::nullopt;
        },
        passwordDatabaseHome());
}

std::optional<std::filesystem::path> AppPaths::absoluteVariable(const char* name) const {
    const std::optional<std::string> value = m_environment ? m_environment(name) : std::nullopt;
    if (!value || value->empty()) {
        return std::nullopt;
    }
    fs::path path(*value);
    if (!path.is_absolute()) {
        return std::nullopt;
    }
    return path;
}

std::optional<std::filesystem::path> AppPaths::dataHome() const {
    if (auto xdg = absoluteVariable("XDG_DATA_HOME")) {
        return xdg;
    }
    std::optional<fs::path> home = absoluteVariable("HOME");
    if (!home && m_accountHome && m_accountHome->is_absolute()) {
        home = m_accountHome;
    }
    if (!home) {
        return std::nullopt;
    }
    return *home / ".local" / "share";
}

std::filesystem::path AppPaths::temporaryFolder() const {
    if (auto runtime = absoluteVariable("XDG_RUNTIME_DIR")) {
        return *runtime;
    }
    if (auto tmp = absoluteVariable("TMPDIR")) {
        return *tmp;
    }
    return "/tmp";
}

std::filesystem::path AppPaths::applicationFolder() const {
    const std::optional<fs::path> base = dataHome();
    return (base ? *base : temporaryFolder()) / kFolderName;
}

void createPrivateFolders(const std::filesystem::path& folder) {
    const fs::path target = fs::absolute(folder).lexically_normal();
    fs::path prefix;
    for (const fs::path& component : target) {
        prefix /= component;
        if (component.empty() || prefix == prefix.root_path()) {
            continue;
        }
        if (mkdir(prefix.c_str(), 0700) == 0) {
            // The umask may have taken bits away; 0700 is what the folder must have.
            if (chmod(prefix.c_str(), 0700) != 0) {
                throwSystemError("cannot set folder permissions", prefix, errno);
            }
            continue;
        }
        const int error = errno;
        if (error != EEXIST) {
            throwSystemError("cannot create folder", prefix, error);
        }
        checkExistingFolder(prefix);
    }
}

void securePrivateFolder(const std::filesystem::path& folder) {
    // The folder itself may be a link that the user or root made (the data kept on a larger disk); it then leads to a
    // folder of the user's own, checked through the descriptor below. Anything else is opened without following.
    struct stat entry {};
    if (lstat(folder.c_str(), &entry) != 0) {
        throwSystemError("unsafe folder", folder, errno);
    }
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    if (!S_ISLNK(entry.st_mode)) {
        flags |= O_NOFOLLOW;
    } else if (!trustedOwner(entry.st_uid)) {
        throwSystemError("untrusted link", folder, EPERM);
    }
    const int descriptor = open(folder.c_str(), flags);
    if (descriptor < 0) {
        throwSystemError("unsafe folder", folder, errno);
    }
    struct stat status {};
    int error = fstat(descriptor, &status) == 0 ? 0 : errno;
    if (error == 0 && status.st_uid != geteuid()) {
        error = EPERM;
    }
    if (error == 0 && (status.st_mode & 077) != 0 && fchmod(descriptor, status.st_mode & 0700) != 0) {
        error = errno;
    }
    close(descriptor);
    if (error != 0) {
        throwSystemError("unsafe folder", folder, error);
    }
}

void securePrivateFile(const std::filesystem::path& file) {
    struct stat status {};
    if (lstat(file.c_str(), &status) != 0) {
        if (errno != ENOENT) {
            throwSystemError("unsafe file", file, errno);
        }
        createPrivateFileIfMissing(file);
        if (lstat(file.c_str(), &status) != 0) {
            throwSystemError("unsafe file", file, errno);
        }
    }
    if (S_ISLNK(status.st_mode)) {
        throwSystemError("unsafe file", file, ELOOP);
    }
    if (status.st_uid != geteuid()) {
        throwSystemError("unsafe file", file, EPERM);
    }
    if (S_ISDIR(status.st_mode)) {
        return;
    }
    if (!S_ISREG(status.st_mode)) {
        throwSystemError("unsafe file", file, EINVAL);
    }
    if ((status.st_mode & 077) == 0) {
        return;
    }
    const int descriptor = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (descriptor < 0) {
        throwSystemError("unsafe file", file, errno);
    }
    int error = fstat(descriptor, &status) == 0 ? 0 : errno;
    if (error == 0 && (!S_ISREG(status.st_mode) || status.st_uid != geteuid())) {
        error = EPERM;
    }
    if (error == 0 && fchmod(descriptor, status.st_mode & 0700) != 0) {
        error = errno;
    }
    close(descriptor);
    if (error != 0) {
        throwSystemError("unsafe file", file, error);
    }
}

void createPrivateFileIfMissing(const std::filesystem::path& file) {
    const int descriptor = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
    if (descriptor < 0) {
        if (errno == EEXIST) {
            return;
        }
        throwSystemError("cannot create file", file, errno);
    }
    const int result = fchmod(descriptor, 0600);
    const int error = errno;
    close(descriptor);
    if (result != 0) {
        throwSystemError("cannot set file permissions", file, error);
    }
}

} // namespace halvorin
