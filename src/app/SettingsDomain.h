#pragma once

#include "core/Json.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace halvorin {

// The per-user settings: typed values by key. A read gives none for an absent key and for a value stored with
// another type, so that a setting can tell "absent" from false or zero. Every write is kept before it returns.
class SettingsDomain {
public:
    using Bytes = std::vector<std::uint8_t>;

    virtual ~SettingsDomain() = default;

    std::optional<bool> boolValue(const std::string& key) const;
    // Any stored number, integral or not.
    std::optional<double> doubleValue(const std::string& key) const;
    std::optional<std::string> stringValue(const std::string& key) const;
    std::optional<Bytes> dataValue(const std::string& key) const;

    void setBool(const std::string& key, bool value);
    // A number that is not finite is not stored.
    void setDouble(const std::string& key, double value);
    void setString(const std::string& key, const std::string& value);
    void setData(const std::string& key, const Bytes& value);
    void remove(const std::string& key);

protected:
    SettingsDomain() = default;
    // Replaces every value without persisting: for loading.
    void replaceAll(Json values) { m_values = std::move(values); }

    // Keeps the whole set of values after a change; the in-memory domain keeps nothing.
    virtual void persist(const Json& values) = 0;

private:
    const Json* find(const std::string& key) const;
    void set(const std::string& key, Json value);

    Json m_values = Json::object();
};

// Settings that live as long as the object: for tests.
class InMemorySettingsDomain final : public SettingsDomain {
protected:
    void persist(const Json&) override {}
};

// Settings in one JSON file, replaced atomically at every write and readable by its owner only (mode 0600, folder
// 0700). Values are JSON booleans, numbers and strings; bytes are {"data": base64}. A file that cannot be read or
// parsed as a JSON object is never overwritten: it is moved aside as "<name>.unreadable-<UTC time>" and the settings
// start empty; when it cannot be moved either, changes are kept in memory only. Something other than a regular file
// at the path (a FIFO, a device, a folder) and a file larger than kMaxFileBytes count as a file that does not read.
class FileSettingsDomain final : public SettingsDomain {
public:
    static constexpr std::size_t kMaxFileBytes = 16 * 1024 * 1024;

    explicit FileSettingsDomain(std::filesystem::path file);

    // $XDG_CONFIG_HOME/Halvorin/settings.json, with ~/.config for an unset, empty or relative $XDG_CONFIG_HOME;
    // none when neither can be formed.
    static std::optional<std::filesystem::path> defaultLocation();

    const std::filesystem::path& file() const { return m_file; }
    // What went wrong while opening or writing the file, once: the text is handed out on the first call after the
    // problem and then forgotten. None while all is well. It names the file and the place of a syntax error, never
    // the file's content.
    std::optional<std::string> takeProblem();

protected:
    void persist(const Json& values) override;

private:
    void load();
    void moveAside(const std::string& reason);

    std::filesystem::path m_file;
    std::optional<std::string> m_problem;
    bool m_writable = true;
    bool m_reportedWriteFailure = false;
};

} // namespace halvorin
