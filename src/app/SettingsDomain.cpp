#include "SettingsDomain.h"

#include "core/Base64.h"
#include "platform/AppPaths.h"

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

constexpr const char* kDataKey = "data";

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
    std::string pattern = (file.parent_path() / (file.filename().string() + ".tmp-XXXXXX")).string();
    const int descriptor = ::mkstemp(pattern.data()); // mkstemp creates the file with mode 0600
    if (descriptor < 0) {
        throw std::system_error(errno, std::generic_category(), "cannot create " + pattern);
    }
    const bool ok = writeAll(descriptor, bytes) && ::fsync(descriptor) == 0;
    const int savedErrno = errno;
    ::close(descriptor);
    if (!ok || ::rename(pattern.c_str(), file.c_str()) != 0) {
        const int error = ok ? errno : savedErrno;
        ::unlink(pattern.c_str());
        throw std::system_error(error, std::generic_category(), "cannot write " + file.string());
    }
    const int folder = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
}

} // namespace

const Json* SettingsDomain::find(const std::string& key) const {
    const auto found = m_values.find(key);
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

void SettingsDomain::set(const std::string& key, Json value) {
    m_values[key] = std::move(value);
    persist(m_values);
}

void SettingsDomain::setBool(const std::string& key, bool value) {
    set(key, value);
}

void SettingsDomain::setDouble(const std::string& key, double value) {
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
    if (m_values.erase(key) > 0) {
        persist(m_values);
    }
}

FileSettingsDomain::FileSettingsDomain(std::filesystem::path file)
    : m_file(std::move(file)) {
    load();
}

std::optional<std::filesystem::path> FileSettingsDomain::defaultLocation() {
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
    const int descriptor = ::open(m_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        if (errno != ENOENT) {
            moveAside(std::string("it cannot be read: ") + std::strerror(errno));
        }
        return;
    }
    std::string contents;
    char buffer[8192];
    ssize_t count = 0;
    while ((count = ::read(descriptor, buffer, sizeof buffer)) != 0) {
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            const int error = errno;
            ::close(descriptor);
            moveAside(std::string("it cannot be read: ") + std::strerror(error));
            return;
        }
        contents.append(buffer, std::size_t(count));
    }
    ::close(descriptor);
    try {
        Json values = parseJson(contents);
        if (!values.is_object()) {
            moveAside("it does not hold a JSON object");
            return;
        }
        replaceAll(std::move(values));
    } catch (const JsonError& error) {
        moveAside(std::string("it is not valid JSON (") + error.what() + ")");
    }
}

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

std::optional<std::string> FileSettingsDomain::takeProblem() {
    return std::exchange(m_problem, std::nullopt);
}

void FileSettingsDomain::persist(const Json& values) {
    if (!m_writable) {
        return;
    }
    try {
        replaceFileAtomically(m_file, values.dump(2, ' ', false, nlohmann::json::error_handler_t::strict) + "\n");
    } catch (const std::exception& error) {
        if (!m_reportedWriteFailure) {
            m_reportedWriteFailure = true;
            m_problem = std::string("The settings could not be saved: ") + error.what();
        }
    }
}

} // namespace halvorin
