#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace halvorin::testsupport {

// A fresh folder of this test alone (mode 0700) under the system's temporary folder, removed with its contents.
class TemporaryFolder {
public:
    explicit TemporaryFolder(std::string_view prefix = "halvorin-test");
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    // Names in the folder that begin with `prefix`.
    std::vector<std::string> entriesStartingWith(std::string_view prefix) const;

private:
    std::filesystem::path m_path;
};

// Writes `contents` to `file`, replacing it; an executable file gets mode 0755.
void writeFile(const std::filesystem::path& file, std::string_view contents, bool executable = false);
std::string readFile(const std::filesystem::path& file);

// Runs `argv` (argv[0] a full path) with the standard descriptors inherited and returns its exit status; -1 when
// it could not be launched or ended by a signal.
int runToEnd(const std::vector<std::string>& argv);

} // namespace halvorin::testsupport
