/*
 * Gives each test its own scratch folder and provides whole-file and process helpers. mkdtemp
 * creates the folder, and the destructor removes it with everything inside. writeFile and readFile
 * handle files as raw bytes, and runToEnd blocks until the launched program exits.
 */
#include "support/TemporaryFolder.h"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

extern char** environ;

namespace halvorin::testsupport {

TemporaryFolder::TemporaryFolder(std::string_view prefix) {
    // mkdtemp replaces the trailing XXXXXX in place, so after the call `pattern` holds the name of
    // the folder it created.
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), pattern);
    }
    m_path = pattern;
}

TemporaryFolder::~TemporaryFolder() {
    // Errors land in the error_code instead of an exception, so the destructor never throws while
    // a test unwinds.
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

std::vector<std::string> TemporaryFolder::entriesStartingWith(std::string_view prefix) const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(m_path)) {
        std::string name = entry.path().filename().string();
        if (name.starts_with(prefix)) {
            names.push_back(std::move(name));
        }
    }
    return names;
}

void writeFile(const std::filesystem::path& file, std::string_view contents, bool executable) {
    {
        std::ofstream stream(file, std::ios::binary | std::ios::trunc);
        stream << contents;
        if (!stream.flush()) {
            throw std::runtime_error("cannot write " + file.string());
        }
    }
    if (executable) {
        std::filesystem::permissions(file, std::filesystem::perms(0755));
    }
}

std::string readFile(const std::filesystem::path& file) {
    std::ifstream stream(file, std::ios::binary);
    std::ostringstream contents;
    contents << stream.rdbuf();
    return contents.str();
}

int runToEnd(const std::vector<std::string>& argv) {
    std::vector<char*> pointers;
    for (const std::string& argument : argv) {
        // posix_spawn takes non-const pointers; the strings in `argv` live until the call returns,
        // so these pointers stay valid.
        pointers.push_back(const_cast<char*>(argument.c_str()));
    }
    pointers.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv.at(0).c_str(), nullptr, nullptr, pointers.data(), environ) != 0) {
        return -1;
    }
    int status = 0;
    // Only an interrupting signal makes the wait repeat; any other failure reports -1.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace halvorin::testsupport
