/*
 * Runs the remote collection command locally under several shells with a fake nvidia-smi, and
 * checks the sections it prints: HOST, GPU, PROCESSES, PS and CWD, in that order. sectionsOf
 * splits the output at marker lines. runCollectionCommand starts the shell through env -i, so only
 * the given PATH, HOME and fake-state variable reach it. Tests start real TrainingProcess
 * children, whose pids fill the fake GPU rows, and mix in a pid no process can hold. Other tests
 * feed a marker token on standard input and check long user names as root.
 */
#include "core/ProcessRunner.h"
#include "core/SSHCommands.h"
#include "core/SSHSnapshotCollector.h"
#include "support/CaseName.h"
#include "support/FakeGpuHost.h"
#include "support/SSHValues.h"
#include "support/TemporaryFolder.h"
#include "support/TrainingProcess.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string_view>
#include <vector>

#include <unistd.h>

namespace halvorin {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::MatchesRegex;
using testsupport::FakeGpuState;
using testsupport::localHostName;
using testsupport::runOptionsIn;
using testsupport::TemporaryFolder;
using testsupport::TrainingProcess;
using testsupport::userNameOf;

// No process can ever have this pid (the kernel's pids stay below 2^22), so its working directory never reads. In
// text order it comes before any live pid but 1, 10, ... 1000000.
constexpr const char* kVanishedPid = "10000000";

// name is the marker text between "__HALVORIN_" and the closing "__"; lines holds every line up to
// the next marker.
struct Section {
    std::string name;
    std::vector<std::string> lines;
};

// The answer cut at its marker lines, in the order printed.
std::vector<Section> sectionsOf(const std::string& output) {
    std::vector<Section> sections;
    std::istringstream stream(output);
    for (std::string line; std::getline(stream, line);) {
        // Example: "__HALVORIN_GPU__" has 16 characters, so substr(11, 3) gives "GPU". With a
        // token it gives "GPU_<token>". The length check rejects "__HALVORIN___", whose name would
        // be empty.
        if (line.starts_with("__HALVORIN_") && line.ends_with("__") && line.size() > 13) {
            sections.push_back({line.substr(11, line.size() - 13), {}});
        } else if (!sections.empty()) {
            // Lines printed before the first marker belong to no section and are dropped.
            sections.back().lines.push_back(line);
        }
    }
    return sections;
}

// Runs the collection command locally in `shell`, as a login shell on the server would, with the fake nvidia-smi
// first on PATH and nothing else from this environment; `input` is the shell's standard input.
std::string runCollectionCommand(const std::string& shell, const FakeGpuState& state, const TemporaryFolder& folder,
                                 std::string_view input = {}) {
    // env -i starts from an empty environment. The fake tools folder comes first on PATH, so
    // nvidia-smi resolves to the fake, and the state variable tells that fake which folder to
    // read.
    return ProcessRunner::run("/usr/bin/env",
                              {"-i", "PATH=" + FakeGpuState::fakeToolsFolder().string() + ":/usr/bin:/bin",
                               "HOME=" + folder.path().string(),
                               std::string(FakeGpuState::kStateVariable) + "=" + state.folder().string(), shell, "-c",
                               std::string(ssh::remoteCommand())},
                              {}, runOptionsIn(folder), input);
}

// MatchesRegex must match the whole line: leading blanks, the pid, the user, one numeric column,
// then the command. Regex metacharacters in the command are backslash-escaped, so a "." becomes
// "\." and matches only itself.
std::string psLinePattern(pid_t pid, const std::string& user, const std::string& command) {
    std::string escaped;
    for (char c : command) {
        if (std::string_view(".+*?()[]{}|^$\\").find(c) != std::string_view::npos) {
            escaped += '\\';
        }
        escaped += c;
    }
    return " *" + std::to_string(pid) + " +" + user + " +[0-9]+ " + escaped;
}

struct ShellCase {
    const char* name;
    const char* shell;
};

class CollectionCommandShells : public ::testing::TestWithParam<ShellCase> {};

TEST_P(CollectionCommandShells, printsEverySectionAndOneWorkingDirectoryLinePerPid) {
    const TemporaryFolder folder;
    const FakeGpuState state(folder.path() / "gpu-state");
    const TrainingProcess first(folder.path() / "runs/alpha", {"--local_rank=0", "--epochs", "3"});
    const TrainingProcess second(folder.path() / "runs/beta", {"--local_rank=1", "--epochs", "3"});
    const std::vector<std::string> gpuRows{"0, GPU-0aa1, NVIDIA L40S, 37, 10240, 46068, 48, 140.20, 350.00, 550.54.15",
                                           "1, GPU-1bb2, NVIDIA L40S, 0, 3, 46068, 31, 35.00, 350.00, 550.54.15"};
    // The second process uses both GPUs, so its pid comes twice.
    const std::vector<std::string> appRows{"GPU-0aa1, " + std::to_string(second.pid()) + ", /usr/bin/python3, 9000",
                                           "GPU-0aa1, " + std::string(kVanishedPid) + ", /usr/bin/python3, 100",
                                           "GPU-1bb2, " + std::to_string(second.pid()) + ", /usr/bin/python3, 9000",
                                           "GPU-1bb2, " + std::to_string(first.pid()) + ", /usr/bin/python3, 1000"};
    // The fake reports exactly these rows, and the GPU and PROCESSES sections must echo them
    // verbatim.
    state.setGpuRows(gpuRows);
    state.setComputeAppRows(appRows);

    const std::string output = runCollectionCommand(GetParam().shell, state, folder);
    const std::vector<Section> sections = sectionsOf(output);

    // ASSERT rather than EXPECT, because the checks below index all five sections.
    ASSERT_EQ(sections.size(), 5U);
    EXPECT_TRUE(output.ends_with('\n')) << "the last working-directory entry did not end its line";
    EXPECT_EQ(sections[0].name, "HOST");
    EXPECT_THAT(sections[0].lines, ElementsAre(localHostName()));
    EXPECT_EQ(sections[1].name, "GPU");
    EXPECT_EQ(sections[1].lines, gpuRows);
    EXPECT_EQ(sections[2].name, "PROCESSES");
    EXPECT_EQ(sections[2].lines, appRows);

    // Both later sections follow the text order of the pids ("sort -u").
    std::map<std::string, const TrainingProcess*> live{{std::to_string(first.pid()), &first},
                                                       {std::to_string(second.pid()), &second}};
    // The vanished pid joins the live ones. Sorting as strings reproduces the text order of "sort
    // -u", and the map keys collapse the second process's duplicate pid.
    std::vector<std::string> pids{kVanishedPid};
    for (const auto& [pid, process] : live) {
        pids.push_back(pid);
    }
    std::sort(pids.begin(), pids.end());
    std::vector<::testing::Matcher<std::string>> psLines;
    std::vector<std::string> cwdLines;
    for (const std::string& pid : pids) {
        const auto process = live.find(pid);
        // A pid with no process has no ps line, and its CWD line is the pid, a tab, and nothing
        // after.
        if (process == live.end()) {
            cwdLines.push_back(pid + "\t");
            continue;
        }
        // The children run as this test's effective user, so ps must name that user.
        const std::string user = userNameOf(::geteuid());
        psLines.push_back(MatchesRegex(psLinePattern(process->second->pid(), user, process->second->commandLine())));
        const char* run = process->second == &first ? "alpha" : "beta";
        // canonical resolves symlinks in the temporary folder's path, so the expected directory
        // matches the fully resolved path the command prints.
        cwdLines.push_back(pid + "\t" + std::filesystem::canonical(folder.path() / "runs" / run).string());
    }
    EXPECT_EQ(sections[3].name, "PS");
    EXPECT_THAT(sections[3].lines, ElementsAreArray(psLines));
    EXPECT_EQ(sections[4].name, "CWD");
    EXPECT_EQ(sections[4].lines, cwdLines);
}

TEST_P(CollectionCommandShells, everyMarkerCarriesTheTokenReadFromStandardInput) {
    const TemporaryFolder folder;
    const FakeGpuState state(folder.path() / "gpu-state");
    const std::vector<std::string> gpuRows{"0, GPU-0aa1, NVIDIA L40S, 37, 10240, 46068, 48, 140.20, 350.00, 550.54.15"};
    state.setGpuRows(gpuRows);
    // A 32-digit token, the same length and alphabet that the collector's own tokens have in
    // SSHSnapshotCollectorTest.
    const std::string token = "0123456789ABCDEF0123456789ABCDEF";

    const std::vector<Section> sections =
        sectionsOf(runCollectionCommand(GetParam().shell, state, folder, ssh::markerTokenInput(token)));

    std::vector<std::string> names;
    for (const Section& section : sections) {
        names.push_back(section.name);
    }
    // The names are compared before the size is asserted, so a wrong count still reports which
    // markers came out.
    EXPECT_THAT(names,
                ElementsAre("HOST_" + token, "GPU_" + token, "PROCESSES_" + token, "PS_" + token, "CWD_" + token));
    ASSERT_EQ(sections.size(), 5U);
    EXPECT_EQ(sections[1].lines, gpuRows);
}

// dash, bash and zsh run the same command, so shell-specific syntax in it would fail at least one
// case.
INSTANTIATE_TEST_SUITE_P(LoginShells, CollectionCommandShells,
                         ::testing::Values(ShellCase{"bash", "/bin/bash"}, ShellCase{"dash", "/bin/dash"},
                                           ShellCase{"zsh", "/usr/bin/zsh"}),
                         testsupport::CaseName{});

TEST(CollectionCommandUsers, namesLongerThanEightCharactersArriveWhole) {
    const std::optional<TrainingProcess::Account> account = TrainingProcess::accountWithLongName();
    // Starting a process as another account needs root, and the case needs an account whose name
    // exceeds eight characters.
    if (::geteuid() != 0 || !account) {
        GTEST_SKIP() << "needs root and a user whose name is longer than 8 characters";
    }
    const TemporaryFolder folder;
    const FakeGpuState state(folder.path() / "gpu-state");
    // 0755 lets the other account enter the test folder and use its runs directory as a working
    // directory.
    std::filesystem::permissions(folder.path(), std::filesystem::perms(0755));
    const TrainingProcess job(folder.path() / "runs/shared", {"--local_rank=0"}, account);
    state.setGpuRows({"0, GPU-0aa1, NVIDIA L40S, 37, 10240, 46068, 48, 140.20, 350.00, 550.54.15"});
    state.setComputeAppRows({"GPU-0aa1, " + std::to_string(job.pid()) + ", /usr/bin/python3, 9000"});

    const std::vector<Section> sections = sectionsOf(runCollectionCommand("/bin/sh", state, folder));

    ASSERT_EQ(sections.size(), 5U);
    // The ps line must carry the account's full name, not a truncated one.
    EXPECT_THAT(sections[3].lines,
                ElementsAre(MatchesRegex(psLinePattern(job.pid(), account->name, job.commandLine()))));
}

} // namespace
} // namespace halvorin
