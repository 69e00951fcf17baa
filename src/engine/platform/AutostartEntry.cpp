/*
 * Keeps the program's XDG autostart entry as one file in the autostart folder. status() reads
 * whether the file is present and hidden, registerEntry() writes the generated text to a temporary
 * file and renames it into place, and unregisterEntry() removes the file. The folder is fixed at
 * construction; without one, status is notFound, registering throws and unregistering does
 * nothing.
 */
#include "platform/AutostartEntry.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <glib.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvorin {

namespace {

namespace fs = std::filesystem;

// isHidden stops once lines totalling this many bytes have been read.
constexpr std::size_t kMaximumEntryBytes = 64 * 1024;

// Unset, empty or relative values give none, as does a null environment function.
std::optional<fs::path> absolute(const AppPaths::Environment& environment, const char* name) {
    const std::optional<std::string> value = environment ? environment(name) : std::nullopt;
    if (!value || value->empty() || !fs::path(*value).is_absolute()) {
        return std::nullopt;
    }
    return fs::path(*value);
}

// The executable as one quoted argument of an Exec key: quoted by the entry's own rules, then escaped as a string.
std::string execArgument(const std::string& path) {
    // For example, /opt/a$b becomes "/opt/a\\$b" in the entry's text.
    std::string quoted = "\"";
    for (const char c : path) {
        // A newline would end the Exec line early, so every byte below 0x20 is refused, and DEL as
        // well.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            throw std::invalid_argument("the executable's path has a control character");
        }
        switch (c) {
        case '"':
        case '`':
        case '$':
            // Escaped for the quoting, and that backslash escaped again for the string.
            quoted += "\\\\";
            quoted += c;
            break;
        case '\\':
            // A backslash is doubled for the quoting, and each of those is doubled again for the
            // string, giving four in the text.
            quoted += "\\\\\\\\";
            break;
        case '%':
            // A percent sign is doubled so it is not read as a field code.
            quoted += "%%";
            break;
        default:
            quoted += c;
        }
    }
    return quoted + "\"";
}

// Whether the entry says Hidden=true in its [Desktop Entry] group.
bool isHidden(const fs::path& file) {
    std::ifstream stream(file, std::ios::binary);
    std::string line;
    std::size_t read = 0;
    bool inMainGroup = false;
    while (read < kMaximumEntryBytes && std::getline(stream, line)) {
        // One byte is added per line for the newline that getline removed.
        read += line.size() + 1;
        // The carriage return of a CRLF line end is dropped before comparing.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.starts_with('[')) {
            // Every group header resets the flag, so Hidden=true in any other group is ignored.
            inMainGroup = line == "[Desktop Entry]";
        } else if (inMainGroup && line == "Hidden=true") {
            return true;
        }
    }
    return false;
}

// Whether `folder` exists as a writable folder or can be created under its nearest existing ancestor.
bool canWriteInto(const fs::path& folder) {
    fs::path existing = folder;
    std::error_code error;
    // Climbs parents until one exists. An error, or reaching the root without finding one, gives
    // false; for a missing ~/.config/autostart, the home folder is the one tested.
    while (!fs::exists(existing, error)) {
        if (error || !existing.has_relative_path()) {
            return false;
        }
        existing = existing.parent_path();
    }
    // access tests with the real user ids; W_OK and X_OK are what creating a name inside the
    // folder needs.
    return fs::is_directory(existing, error) && ::access(existing.c_str(), W_OK | X_OK) == 0;
}

[[noreturn]] void throwFileError(const char* what, const fs::path& path) {
    // errno is read at throw time, so callers must set or keep it just before calling.
    throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

} // namespace

XdgAutostartEntry::XdgAutostartEntry(std::optional<std::filesystem::path> folder, std::filesystem::path executable)
    : m_folder(std::move(folder))
    , m_executable(std::move(executable)) {}

XdgAutostartEntry XdgAutostartEntry::forProcess() {
    const AppPaths::Environment environment = [](const std::string& name) -> std::optional<std::string> {
        const char* value = std::getenv(name.c_str());
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
    std::error_code error;
    // With an error_code, a failed read gives an empty path, which entryText later refuses as not
    // absolute.
    fs::path executable = fs::read_symlink("/proc/self/exe", error);
    // The account home from g_get_home_dir is used only when $HOME is absent or relative.
    return XdgAutostartEntry(autostartFolder(environment, fs::path(g_get_home_dir())), std::move(executable));
}

std::optional<std::filesystem::path> XdgAutostartEntry::autostartFolder(const AppPaths::Environment& environment,
                                                                        std::optional<std::filesystem::path> home) {
    if (auto configHome = absolute(environment, "XDG_CONFIG_HOME")) {
        // XDG_CONFIG_HOME wins even when HOME is set.
        return *configHome / "autostart";
    }
    std::optional<fs::path> base = absolute(environment, "HOME");
    if (!base && home && home->is_absolute()) {
        base = home;
    }
    if (!base) {
        return std::nullopt;
    }
    return *base / ".config" / "autostart";
}

std::string XdgAutostartEntry::entryText(const std::filesystem::path& executable) {
    if (!executable.is_absolute()) {
        throw std::invalid_argument("the executable's path is not absolute");
    }
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Halvorin\n"
           "Exec=" +
           execArgument(executable.string()) +
           "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

AutostartStatus XdgAutostartEntry::status() const {
    if (!m_folder) {
        return AutostartStatus::notFound;
    }
    const fs::path file = *m_folder / kFileName;
    std::error_code error;
    // fs::status follows links, so a link to a regular file counts as an entry.
    const fs::file_status found = fs::status(file, error);
    if (fs::is_regular_file(found)) {
        return isHidden(file) ? AutostartStatus::notRegistered : AutostartStatus::enabled;
    }
    // Anything other than a regular file at the path, or an error reading its status, gives
    // notFound.
    if (found.type() != fs::file_type::not_found) {
        return AutostartStatus::notFound;
    }
    // With no entry present, the result is notRegistered only if registering could create it.
    return canWriteInto(*m_folder) ? AutostartStatus::notRegistered : AutostartStatus::notFound;
}

void XdgAutostartEntry::registerEntry() {
    if (!m_folder) {
        throw fs::filesystem_error("no configuration folder",
                                   std::make_error_code(std::errc::no_such_file_or_directory));
    }
    const std::string text = entryText(m_executable);
    // create_directories throws on failure, before any temporary file exists.
    fs::create_directories(*m_folder);
    // Written aside and renamed over the entry, so the desktop never reads half an entry.
    std::string temporary = (*m_folder / ".halvorin.desktop.XXXXXX").string();
    // mkostemp replaces the XXXXXX in place, so temporary then holds the real name used for the
    // rename or removal.
    const int descriptor = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (descriptor < 0) {
        throwFileError("cannot create the autostart entry", temporary);
    }
    // mkostemp creates the file with mode 0600, so 0644 is set explicitly. The chain stops at the
    // first failing step, and fsync makes the bytes durable before the rename.
    const bool written = ::fchmod(descriptor, 0644) == 0 &&
                         ::write(descriptor, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                         ::fsync(descriptor) == 0;
    // Saved before close, which may change errno.
    const int writeError = errno;
    ::close(descriptor);
    if (!written || ::rename(temporary.c_str(), (*m_folder / kFileName).c_str()) != 0) {
        // A failed rename reports its own errno; a failed write keeps the error saved above.
        const int failure = written ? errno : writeError;
        ::unlink(temporary.c_str());
        errno = failure;
        throwFileError("cannot write the autostart entry", *m_folder / kFileName);
    }
}

void XdgAutostartEntry::unregisterEntry() {
    if (!m_folder) {
        return;
    }
    // An entry that is not there, or whose folder cannot exist, is already gone.
    std::error_code error;
    fs::remove(*m_folder / kFileName, error);
    // ENOTDIR means some part of the folder's path is not a folder, so the entry cannot exist.
    if (error && error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory) {
        throw fs::filesystem_error("cannot remove the autostart entry", *m_folder / kFileName, error);
    }
}

} // namespace halvorin
