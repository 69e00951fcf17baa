/*
 * Resolves the program's data folder from XDG environment values, with the password-database home
 * as a fallback, and creates or tightens private folders and files. Folder work goes through
 * FolderWalk, which keeps one open descriptor per folder reached and resolves each next name
 * relative to the last, so a folder once checked is the one used as the next parent.
 * createPrivateFolders only walks; securePrivateFolder walks, then tightens the last folder
 * through its parent's descriptor and returns the walked path. securePrivateFile checks with
 * lstat, then checks again through an open descriptor before changing the mode.
 */
#include "platform/AppPaths.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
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
    // sysconf returns -1 when there is no fixed limit; 16384 bytes is used then.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // An error, no entry for the uid, or an entry without a home all give no value, never an
    // exception.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr) {
        return std::nullopt;
    }
    return fs::path(found->pw_dir);
}

// Pairs an errno value with the path it concerns, so every failure here surfaces as
// std::filesystem::filesystem_error.
[[noreturn]] void throwSystemError(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Root and the effective user are the only owners accepted for walked folders and links.
bool trustedOwner(uid_t owner) {
    return owner == 0 || owner == geteuid();
}

// As many links as the kernel follows in one lookup.
constexpr int kMaxLinks = 40;

// Owns one descriptor and closes it on destruction; -1 means none. Move assignment swaps, so the
// previously held descriptor is closed when the moved-from object ends.
class Descriptor {
public:
    explicit Descriptor(int fd = -1)
        : m_fd(fd) {}
    Descriptor(Descriptor&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        std::swap(m_fd, other.m_fd);
        return *this;
    }
    ~Descriptor() {
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    int get() const { return m_fd; }

private:
    int m_fd;
};

// A result that fills the buffer may be cut short, so it is read again with the buffer doubled.
// For example, a 300-byte target fills 256 bytes, then fits in 512. Once the buffer has reached
// PATH_MAX bytes and is still full, it fails with ENAMETOOLONG.
std::string linkTarget(int folder, const std::string& name, const fs::path& path) {
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t length = readlinkat(folder, name.c_str(), buffer.data(), buffer.size());
        if (length < 0) {
            throwSystemError("cannot read link", path, errno);
        }
        if (static_cast<std::size_t>(length) < buffer.size()) {
            return std::string(buffer.data(), static_cast<std::size_t>(length));
        }
        if (buffer.size() >= PATH_MAX) {
            throwSystemError("cannot read link", path, ENAMETOOLONG);
        }
        buffer.resize(buffer.size() * 2);
    }
}

// The folder `name` in the open folder `parent`, opened without following a link: it must be the user's own, and
// loses its group and other permission bits.
void tightenOwnFolder(int parent, const std::string& name, const fs::path& path) {
    // Opened O_RDONLY rather than O_PATH because fchmod refuses O_PATH descriptors; O_NOFOLLOW
    // makes the open fail if the name has become a link.
    const Descriptor folder(openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (folder.get() < 0 || fstat(folder.get(), &status) != 0) {
        throwSystemError("unsafe folder", path, errno);
    }
    if (status.st_uid != geteuid()) {
        throwSystemError("unsafe folder", path, EPERM);
    }
    // The mode changes only when group or other bits are set. For example, 0775 becomes 0700.
    if ((status.st_mode & 077) != 0 && fchmod(folder.get(), status.st_mode & 0700) != 0) {
        throwSystemError("unsafe folder", path, errno);
    }
}

// Walks a folder's path one name at a time from the root, each looked at without following it; every step is relative
// to the folder open before it, so no name is resolved twice. A missing folder is created with mode 0700; a symbolic
// link must belong to the user or root, and its target is walked the same way in place of its name; every folder
// must belong to the user or root. What is reached is a real path made only of the folders checked.
class FolderWalk {
public:
    explicit FolderWalk(const fs::path& folder) {
        // relative_path() drops the root, so only names are queued: /home/u/data queues home, u,
        // data.
        for (const fs::path& component : fs::absolute(folder).relative_path()) {
            m_pending.push_back(component.string());
        }
        // The root enters with no name, so m_folders starts with it while m_names stays empty; a
        // failed open is caught by enter.
        enter(Descriptor(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)), {});
        while (!m_pending.empty()) {
            std::string name = std::move(m_pending.front());
            m_pending.pop_front();
            // step may push names back onto the front of the queue (a link's target or a name to
            // retry), so the loop runs until nothing is pending.
            step(name);
        }
    }

    // Rebuilds the walked path from m_names, optionally with one more name for messages; it never
    // touches the file system.
    fs::path path(const std::string& name = {}) const {
        fs::path walked = "/";
        for (const std::string& each : m_names) {
            walked /= each;
        }
        return name.empty() ? walked : walked / name;
    }

    // The folder reached must be the user's own, and loses its group and other permission bits.
    void tighten() const {
        // An empty m_names means the walk ended at the root, as for "/" or "/a/..", so there is no
        // parent to tighten through.
        if (m_names.empty()) {
            throwSystemError("unsafe folder", "/", EPERM);
        }
        // m_folders holds one more descriptor than m_names, so size() - 2 is the parent of the
        // last folder reached.
        tightenOwnFolder(m_folders[m_folders.size() - 2].get(), m_names.back(), path());
    }

private:
    void step(const std::string& name) {
        // Empty names, as from a trailing slash, and "." leave the walk where it is.
        if (name.empty() || name == ".") {
            return;
        }
        if (name == "..") {
            // ".." goes back to the descriptor kept for the previous folder instead of looking up
            // ".." on disk, so it follows the path actually walked; at the root it stays there.
            if (!m_names.empty()) {
                m_folders.pop_back();
                m_names.pop_back();
            }
            return;
        }
        struct stat status {};
        // AT_SYMLINK_NOFOLLOW makes a link report itself, not its target.
        if (fstatat(m_folders.back().get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            const int error = errno;
            if (error != ENOENT) {
                throwSystemError("cannot create folder", path(name), error);
            }
            create(name);
        } else if (S_ISLNK(status.st_mode)) {
            follow(name, status);
        } else if (S_ISDIR(status.st_mode)) {
            // Opened without following, and judged by what was opened.
            enter(
                Descriptor(openat(m_folders.back().get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)),
                name);
        } else {
            throwSystemError("cannot create folder", path(name), ENOTDIR);
        }
    }

    void create(const std::string& name) {
        const int parent = m_folders.back().get();
        if (mkdirat(parent, name.c_str(), 0700) != 0) {
            const int error = errno;
            // Made meanwhile by someone else: looked at again like any folder that exists.
            if (error != EEXIST || ++m_retries > kMaxLinks) {
                throwSystemError("cannot create folder", path(name), error);
            }
            m_pending.push_front(name);
            return;
        }
        // Opened O_RDONLY so that fchmod can use it; enter then checks the new folder like any
        // other.
        Descriptor created(openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // The umask may have taken bits away; 0700 is what the folder must have.
        if (created.get() < 0 || fchmod(created.get(), 0700) != 0) {
            const int error = errno;
            throwSystemError("cannot set folder permissions", path(name), error);
        }
        enter(std::move(created), name);
    }

    void follow(const std::string& name, const struct stat& status) {
        // This checks the link's own owner; the folders of its target are checked as they are
        // walked.
        if (!trustedOwner(status.st_uid)) {
            throwSystemError("untrusted link", path(name), EPERM);
        }
        // m_links counts every link followed in one walk, including links met inside targets; the
        // 41st fails with ELOOP.
        if (++m_links > kMaxLinks) {
            throwSystemError("cannot resolve folder", path(name), ELOOP);
        }
        const fs::path target = linkTarget(m_folders.back().get(), name, path(name));
        // An absolute target restarts from the root descriptor at index 0; a relative one
        // continues from the link's folder.
        if (target.is_absolute()) {
            m_folders.resize(1);
            m_names.clear();
        }
        std::vector<std::string> components;
        for (const fs::path& component : target.relative_path()) {
            components.push_back(component.string());
        }
        // The target's names go ahead of the pending ones, in order. For example, walking a/b/c
        // where b links to x/y leaves x, y, c pending.
        m_pending.insert(m_pending.begin(), components.begin(), components.end());
    }

    void enter(Descriptor folder, const std::string& name) {
        struct stat status {};
        // A failed open reaches here as -1, with errno still holding that open's error. Each
        // folder is judged by fstat on the descriptor later used as the next parent.
        if (folder.get() < 0 || fstat(folder.get(), &status) != 0) {
            const int error = errno;
            throwSystemError("cannot open folder", path(name), error);
        }
        if (!trustedOwner(status.st_uid)) {
            throwSystemError("folder of another user", path(name), EPERM);
        }
        m_folders.push_back(std::move(folder));
        // Only the root enters unnamed, which keeps m_folders exactly one longer than m_names.
        if (!name.empty()) {
            m_names.push_back(name);
        }
    }

    std::deque<std::string> m_pending; // names still to walk
    std::vector<Descriptor> m_folders; // the root, then one per name of m_names
    std::vector<std::string> m_names;  // the real path walked so far
    int m_links = 0;
    int m_retries = 0;
};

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
    // A null Environment function counts as every variable being unset.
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
    // The account home replaces $HOME only when it is absolute itself.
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
    // With no data home, the folder is /tmp/Halvorin when none of the temporary variables is set.
    return (base ? *base : temporaryFolder()) / kFolderName;
}

void createPrivateFolders(const std::filesystem::path& folder) {
    (void)FolderWalk(folder);
}

std::filesystem::path securePrivateFolder(const std::filesystem::path& folder) {
    const FolderWalk walk(folder);
    // Tightening uses the parent descriptor the walk kept open, so it acts on the folder that was
    // just checked.
    walk.tighten();
    return walk.path();
}

void securePrivateFile(const std::filesystem::path& file) {
    struct stat status {};
    if (lstat(file.c_str(), &status) != 0) {
        if (errno != ENOENT) {
            throwSystemError("unsafe file", file, errno);
        }
        // The second lstat covers both a file made here and one made meanwhile by another process,
        // since creation skips an existing path.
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
    // A folder owned by the user passes unchanged.
    if (S_ISDIR(status.st_mode)) {
        return;
    }
    if (!S_ISREG(status.st_mode)) {
        throwSystemError("unsafe file", file, EINVAL);
    }
    // Nothing is changed when only owner bits are set, as with 0600 or 0400.
    if ((status.st_mode & 077) == 0) {
        return;
    }
    // O_NOFOLLOW refuses a link put in place after the lstat, and O_NONBLOCK keeps the open from
    // waiting on a FIFO. fstat on the descriptor then confirms a regular file of the user's before
    // fchmod.
    const int descriptor = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (descriptor < 0) {
        throwSystemError("unsafe file", file, errno);
    }
    // The first error is kept and the descriptor is closed before anything is thrown.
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
    // With O_CREAT and O_EXCL, anything already at the path, even a link, gives EEXIST and is
    // neither opened nor changed.
    const int descriptor = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
    if (descriptor < 0) {
        if (errno == EEXIST) {
            return;
        }
        throwSystemError("cannot create file", file, errno);
    }
    // fchmod sets 0600 whatever the umask removed at creation.
    const int result = fchmod(descriptor, 0600);
    // errno is saved before close can overwrite it.
    const int error = errno;
    close(descriptor);
    if (result != 0) {
        throwSystemError("cannot set file permissions", file, error);
    }
}

} // namespace halvorin
