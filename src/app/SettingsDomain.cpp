/*
 * Keeps the per-user settings as one JSON object in memory: the base class reads typed values and
 * calls persist with the whole object after every change. The file-backed domain loads once in its
 * constructor, reading the file with a size bound and parsing it; on any failure it moves the file
 * aside and records a text that takeProblem hands out. Each later write replaces the file through
 * a temporary file and a rename; only the first write failure is reported.
 */
#include "SettingsDomain.h"

#include "core/Base64.h"
#include "platform/AppPaths.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace halvorin {
namespace {

// Bytes are stored as an object with this single key; dataValue refuses an object with any other
// or extra key.
constexpr const char* kDataKey = "data";

// Second resolution, compact form with a T between date and time and a trailing Z, so names sort
// by time.
std::string utcTimestamp() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
    return text;
}

// Writes `bytes` completely to `descriptor`; false with errno set on failure.
bool writeAll(int descriptor, const std::string& bytes) {
    // Loops because write may store fewer bytes than asked, and retries a call interrupted by a
    // signal.
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t count = ::write(descriptor, bytes.data() + written, bytes.size() - written);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        written += std::size_t(count);
    }
    return true;
}

// Replaces `file` with `bytes` through a 0600 temporary file in the same folder, flushed before the rename.
void replaceFileAtomically(const std::filesystem::path& file, const std::string& bytes) {
    createPrivateFolders(file.parent_path());
    // The temporary file sits in the target's folder so the rename stays on one file system and
    // replaces the file in one step; mkstemp fills in the X's.
    std::string pattern = (file.parent_path() / (file.filename().string() + ".tmp-XXXXXX")).string();
    const int descriptor = ::mkstemp(pattern.data()); // mkstemp creates the file with mode 0600
    if (descriptor < 0) {
        throw std::system_error(errno, std::generic_category(), "cannot create " + pattern);
    }
    // errno is saved before close can change it; a failed write or fsync reports that error, a
    // failed rename reports the rename's own.
    const bool ok = writeAll(descriptor, bytes) && ::fsync(descriptor) == 0;
    const int savedErrno = errno;
    ::close(descriptor);
    if (!ok || ::rename(pattern.c_str(), file.c_str()) != 0) {
        const int error = ok ? errno : savedErrno;
        ::unlink(pattern.c_str());
        throw std::system_error(error, std::generic_category(), "cannot write " + file.string());
    }
    // Syncing the folder makes the rename itself durable; a failure here is ignored because the
    // file has already been replaced.
    const int folder = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
}

// At most one of absent and problem is set; contents are meaningful only when neither is.
struct SettingsFileRead {
    std::string contents;
    bool absent = false;
    std::optional<std::string> problem; // why the file does not read
};

// Opening never blocks (a FIFO planted at the path would wait for a writer), and only a regular file of at most
// FileSettingsDomain::kMaxFileBytes is read.
SettingsFileRead readSettingsFile(const std::filesystem::path& file) {
    SettingsFileRead read;
    // O_NOCTTY keeps a terminal device at the path from becoming the process's controlling
    // terminal.
    const int descriptor = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0) {
        // A missing file is no problem: the settings start empty and the first write creates the
        // file.
        read.absent = errno == ENOENT;
        if (!read.absent) {
            read.problem = std::string("it cannot be read: ") + std::strerror(errno);
        }
        return read;
    }
    // Every failure after opening closes the descriptor and drops any partial contents, so a
    // problem never comes with text.
    const auto failed = [descriptor, &read](std::string reason) {
        ::close(descriptor);
        read.contents.clear();
        read.problem = std::move(reason);
        return std::move(read);
    };
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) {
        return failed(std::string("it cannot be read: ") + std::strerror(errno));
    }
    if (!S_ISREG(status.st_mode)) {
        return failed("it is not a regular file");
    }
    // Checked before reading, so an oversized file is refused without reading any of it.
    if (status.st_size > off_t(FileSettingsDomain::kMaxFileBytes)) {
        return failed("it is larger than " + std::to_string(FileSettingsDomain::kMaxFileBytes) + " bytes");
    }
    char buffer[8192];
    while (true) {
        const ssize_t count = ::read(descriptor, buffer, sizeof buffer);
        if (count == 0) {
            break;
        }
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return failed(std::string("it cannot be read: ") + std::strerror(errno));
        }
        // A file that grows while it is read is held to the same bound.
        if (read.contents.size() + std::size_t(count) > FileSettingsDomain::kMaxFileBytes) {
            return failed("it is larger than " + std::to_string(FileSettingsDomain::kMaxFileBytes) + " bytes");
        }
        read.contents.append(buffer, std::size_t(count));
    }
    ::close(descriptor);
    return read;
}

// Records where a syntax error lies, and nothing of what was read there.
class SyntaxErrorPlace final : public nlohmann::json_sax<Json> {
public:
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
        byte = position;
        return false;
    }

    std::optional<std::size_t> byte; // counted from 1, as the parser does
};

// "line L, column C" of the first syntax error in `text`; a text without one was refused for its nesting.
std::string syntaxErrorPlace(const std::string& text) {
    SyntaxErrorPlace place;
    Json::sax_parse(text, &place);
    if (!place.byte) {
        return "nested too deeply";
    }
    const std::size_t end = std::min(*place.byte > 0 ? *place.byte - 1 : 0, text.size());
    std::size_t line = 1;
    std::size_t lineStart = 0;
    for (std::size_t i = 0; i < end; ++i) {
        if (text[i] == '\n') {
            ++line;
            lineStart = i + 1;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(end - lineStart + 1);
}

} // namespace

const Json* SettingsDomain::find(const std::string& key) const {
    const auto found = m_values.find(key);
    // find on the JSON object gives end for an absent key, which becomes a null pointer for the
    // typed readers.
    return found == m_values.end() ? nullptr : &*found;
}

std::optional<bool> SettingsDomain::boolValue(const std::string& key) const {
    const Json* value = find(key);
    if (value == nullptr || !value->is_boolean()) {
        return std::nullopt;
    }
    return value->get<bool>();
}

std::optional<double> SettingsDomain::doubleValue(const std::string& key) const {
    const Json* value = find(key);
    if (value == nullptr || !value->is_number()) {
        return std::nullopt;
    }
    return value->get<double>();
}

std::optional<std::string> SettingsDomain::stringValue(const std::string& key) const {
    const Json* value = find(key);
    if (value == nullptr || !value->is_string()) {
        return std::nullopt;
    }
    return value->get<std::string>();
}

// A data value must be an object with exactly one member, "data", holding a string; anything else
// reads as absent.
std::optional<SettingsDomain::Bytes> SettingsDomain::dataValue(const std::string& key) const {
    const Json* value = find(key);
    if (value == nullptr || !value->is_object() || value->size() != 1) {
        return std::nullopt;
    }
    const auto encoded = value->find(kDataKey);
    if (encoded == value->end() || !encoded->is_string()) {
        return std::nullopt;
    }
    return base64Decoded(encoded->get<std::string>());
}

// The whole set of values is persisted on each write, even when the value is unchanged.
void SettingsDomain::set(const std::string& key, Json value) {
    m_values[key] = std::move(value);
    persist(m_values);
}

void SettingsDomain::setBool(const std::string& key, bool value) {
    set(key, value);
}

void SettingsDomain::setDouble(const std::string& key, double value) {
    // JSON cannot hold NaN or infinity, so such a value is skipped silently and the old one stays.
    if (std::isfinite(value)) {
        set(key, value);
    }
}

void SettingsDomain::setString(const std::string& key, const std::string& value) {
    set(key, value);
}

void SettingsDomain::setData(const std::string& key, const Bytes& value) {
    set(key, Json{{kDataKey, base64Encoded(value)}});
}

void SettingsDomain::remove(const std::string& key) {
    // Persists only when a key was actually erased; removing an absent key writes nothing.
    if (m_values.erase(key) > 0) {
        persist(m_values);
    }
}

FileSettingsDomain::FileSettingsDomain(std::filesystem::path file)
    : m_file(std::move(file)) {
    // Loading happens here, so any problem with the file is ready for takeProblem as soon as
    // construction ends.
    load();
}

std::optional<std::filesystem::path> FileSettingsDomain::defaultLocation() {
    // Only an absolute path counts; an unset or empty variable, or one not starting with a slash,
    // gives none.
    const auto absolute = [](const char* name) -> std::optional<std::filesystem::path> {
        const char* value = std::getenv(name);
        if (value == nullptr || *value != '/') {
            return std::nullopt;
        }
        return std::filesystem::path(value);
    };
    std::optional<std::filesystem::path> configHome = absolute("XDG_CONFIG_HOME");
    if (!configHome) {
        const auto home = absolute("HOME");
        if (!home) {
            return std::nullopt;
        }
        configHome = *home / ".config";
    }
    return *configHome / AppPaths::kFolderName / "settings.json";
}

void FileSettingsDomain::load() {
    const SettingsFileRead read = readSettingsFile(m_file);
    if (read.problem) {
        moveAside(*read.problem);
    }
    // After a problem the values stay the empty object, so every setting reads as absent and falls
    // back to its default.
    if (read.absent || read.problem) {
        return;
    }
    try {
        Json values = parseJson(read.contents);
        // Valid JSON that is not an object, such as an array or a number, is refused like a syntax
        // error.
        if (!values.is_object()) {
            moveAside("it does not hold a JSON object");
            return;
        }
        replaceAll(std::move(values));
    } catch (const JsonError&) {
        // The parser's own message quotes what it read, and the file may hold a secret.
        moveAside("it is not valid JSON (" + syntaxErrorPlace(read.contents) + ")");
    }
}

// When the rename fails the file is still at its path, so m_writable goes false and persist never
// overwrites it; after a successful move, writes create a new file at the path.
void FileSettingsDomain::moveAside(const std::string& reason) {
    const std::filesystem::path aside = m_file.string() + ".unreadable-" + utcTimestamp();
    std::error_code error;
    std::filesystem::rename(m_file, aside, error);
    if (error) {
        m_writable = false;
        m_problem = "The settings file " + m_file.string() + " was not used because " + reason +
                    "; it could not be moved aside (" + error.message() +
                    "), so changes of the settings are kept until the program ends only.";
        return;
    }
    m_problem = "The settings file " + m_file.string() + " was not used because " + reason + "; it was kept as " +
                aside.string() + " and the settings start from their defaults.";
}

// exchange hands out the text and clears it, so a second call gives none until a new problem
// arises.
std::optional<std::string> FileSettingsDomain::takeProblem() {
    return std::exchange(m_problem, std::nullopt);
}

void FileSettingsDomain::persist(const Json& values) {
    // Not writable only after a failed move aside; changes then live in memory alone.
    if (!m_writable) {
        return;
    }
    try {
        // Two-space indent, non-ASCII kept as UTF-8, and a strict handler that throws on invalid
        // UTF-8 instead of writing it.
        replaceFileAtomically(m_file, values.dump(2, ' ', false, nlohmann::json::error_handler_t::strict) + "\n");
    } catch (const std::exception& error) {
        // Only the first failure is reported, but every later change still tries to write the
        // file.
        if (!m_reportedWriteFailure) {
            m_reportedWriteFailure = true;
            m_problem = std::string("The settings could not be saved: ") + error.what();
        }
    }
}

} // namespace halvorin
