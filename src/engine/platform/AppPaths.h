#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace halvorin {

// Where the program keeps its files on this machine, after the XDG base directory rules: an environment value
// that is unset, empty or not an absolute path counts as absent.
class AppPaths {
public:
    // Looks up one environment variable; none when it is unset.
    using Environment = std::function<std::optional<std::string>(const std::string& name)>;

    static constexpr const char* kFolderName = "Halvorin";

    // `accountHome` stands in for $HOME when that is absent (the password database's entry of the user).
    explicit AppPaths(Environment environment, std::optional<std::filesystem::path> accountHome = std::nullopt);

    // The process's own environment, with the user's password-database home as fallback.
    static AppPaths fromProcessEnvironment();

    // $XDG_DATA_HOME, else $HOME/.local/share; none when neither can be formed.
    std::optional<std::filesystem::path> dataHome() const;
    // $XDG_RUNTIME_DIR, else $TMPDIR, else /tmp.
    std::filesystem::path temporaryFolder() const;
    // The program's data folder: <data home>/Halvorin, else <temporary folder>/Halvorin.
    std::filesystem::path applicationFolder() const;

private:
    std::optional<std::filesystem::path> absoluteVariable(const char* name) const;

    Environment m_environment;
    std::optional<std::filesystem::path> m_accountHome;
};

// Creates `folder` with every missing parent, each with mode 0700; folders that exist keep their mode. The path is
// walked one name at a time, each looked at without following it: every folder on the way must belong to the user
// or root, and so must every symbolic link, including the links that a link's target passes through (up to 40).
// Fails with std::filesystem::filesystem_error when a component is not a folder, cannot be created or read, or
// belongs to another user.
void createPrivateFolders(const std::filesystem::path& folder);

// Creates and checks `folder` as createPrivateFolders does, in the same single walk, and makes the folder it leads to
// fit to hold the user's private files: it must be the user's own, and loses its group and other permission bits.
// Returns that folder's real path: absolute, without "." or "..", made only of the folders checked and of no link.
// The caller opens its files under this path and never through `folder` again, whose links could lead elsewhere
// once checked. Fails with std::filesystem::filesystem_error.
std::filesystem::path securePrivateFolder(const std::filesystem::path& folder);

// Makes `file` fit to hold the user's private data: created empty with mode 0600 when nothing is there; otherwise
// it must not be a symbolic link and must be owned by the user, and a regular file loses its group and other
// permission bits. A folder of the user's at that path is left for the caller's open to refuse. Fails with
// std::filesystem::filesystem_error.
void securePrivateFile(const std::filesystem::path& file);

// Creates `file` empty with mode 0600 unless something already exists at that path, which is then left untouched.
// Fails with std::filesystem::filesystem_error.
void createPrivateFileIfMissing(const std::filesystem::path& file);

} // namespace halvorin
