#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace halvorin::testsupport {

// A real sleeping process that looks like one rank of a training job: /usr/bin/python3 running train.py with the
// given arguments in `workingFolder` (train.py is written there). The object's end kills and reaps it by its pid;
// should the test process die first, the kernel kills it (parent-death signal).
class TrainingProcess {
public:
    struct Account {
        std::string name;
        uid_t uid = 0;
        gid_t gid = 0;
    };

    // `account`: run under another user (needs root). Returns once the process shows its final command line.
    TrainingProcess(const std::filesystem::path& workingFolder, std::vector<std::string> arguments,
                    std::optional<Account> account = {});
    ~TrainingProcess();
    TrainingProcess(const TrainingProcess&) = delete;
    TrainingProcess& operator=(const TrainingProcess&) = delete;

    pid_t pid() const { return m_pid; }
    // The command line as ps prints it: the arguments, program name first, joined by single blanks.
    std::string commandLine() const;

    // A user whose name is longer than 8 characters, when the system has one.
    static std::optional<Account> accountWithLongName();

private:
    pid_t m_pid = -1;
    std::vector<std::string> m_argv;
};

} // namespace halvorin::testsupport
