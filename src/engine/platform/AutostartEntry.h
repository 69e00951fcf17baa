#pragma once

#include "platform/AppPaths.h"

#include <filesystem>
#include <optional>
#include <string>

namespace halvorin {

// The program's registration to start when the user logs in, as the desktop keeps it.
enum class AutostartStatus { notRegistered, enabled, requiresApproval, notFound };

class AutostartRegistration {
public:
    virtual ~AutostartRegistration() = default;
    virtual AutostartStatus status() const = 0;
    // Both throw the system's error (std::filesystem::filesystem_error, std::system_error) when they fail.
    virtual void registerEntry() = 0;
    virtual void unregisterEntry() = 0;
};

// An XDG autostart entry, <autostart folder>/halvorin.desktop, that starts the program's executable. Its status is
// read from the file: enabled while it exists (unless it says Hidden=true, which the desktop treats as removed),
// not registered while it does not, and not found when the folder is unknown or cannot be created or written.
// This layer never asks for approval.
class XdgAutostartEntry final : public AutostartRegistration {
public:
    static constexpr const char* kFileName = "halvorin.desktop";

    // `folder`: none when no configuration home can be found. `executable`: an absolute path.
    XdgAutostartEntry(std::optional<std::filesystem::path> folder, std::filesystem::path executable);

    // $XDG_CONFIG_HOME/autostart, else $HOME/.config/autostart, else the account's home; the running executable.
    static XdgAutostartEntry forProcess();
    // $XDG_CONFIG_HOME/autostart, else <home>/.config/autostart; values that are empty or relative count as unset.
    static std::optional<std::filesystem::path> autostartFolder(const AppPaths::Environment& environment,
                                                                std::optional<std::filesystem::path> accountHome);
    // The file's text. Throws std::invalid_argument for an executable path that is not absolute (the running
    // executable could not be found) or has control characters, which an entry cannot carry.
    static std::string entryText(const std::filesystem::path& executable);

    AutostartStatus status() const override;
    void registerEntry() override;
    void unregisterEntry() override;

private:
    std::optional<std::filesystem::path> m_folder;
    std::filesystem::path m_executable;
};

} // namespace halvorin
