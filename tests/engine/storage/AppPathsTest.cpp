/*
 * Checks how AppPaths picks the application folder from an injected variable lookup and an
 * optional account home, and how the private file helpers set permissions. The cases give the
 * order of choice: an absolute, non-empty XDG_DATA_HOME, then HOME's .local/share, then the
 * account home, then XDG_RUNTIME_DIR, then an absolute TMPDIR, and /tmp last. The permission tests
 * check owner-only modes, that an existing file is left unchanged, and that a failed folder
 * creation throws.
 */
#include "platform/AppPaths.h"

#include "StorageTestSupport.h"
#include "support/CaseName.h"

#include <gtest/gtest.h>

#include <map>

#include <sys/stat.h>

namespace halvorin {
namespace {

namespace fs = std::filesystem;

// One row of the folder table: the case name, the variables the lookup can see, the account home
// passed to AppPaths, and the folder it must choose.
struct FolderCase {
    const char* name;
    std::map<std::string, std::string> environment;
    std::optional<fs::path> accountHome;
    fs::path expected;
};

class ApplicationFolder : public ::testing::TestWithParam<FolderCase> {};

TEST_P(ApplicationFolder, followsTheBaseDirectoryRules) {
    const std::map<std::string, std::string> environment = GetParam().environment;
    const AppPaths paths(
        [environment](const std::string& name) -> std::optional<std::string> {
            const auto found = environment.find(name);
            return found == environment.end() ? std::nullopt : std::optional(found->second);
        },
        GetParam().accountHome);
    EXPECT_EQ(paths.applicationFolder(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ApplicationFolder,
    ::testing::Values(
        FolderCase{"dataHomeWins", {{"XDG_DATA_HOME", "/data"}, {"HOME", "/home/kim"}}, {}, "/data/Halvorin"},
        FolderCase{"homeWithoutDataHome", {{"HOME", "/home/kim"}}, {}, "/home/kim/.local/share/Halvorin"},
        FolderCase{"emptyDataHomeIsUnset",
                   {{"XDG_DATA_HOME", ""}, {"HOME", "/home/kim"}},
                   {},
                   "/home/kim/.local/share/Halvorin"},
        FolderCase{"relativeDataHomeIsIgnored",
                   {{"XDG_DATA_HOME", "data"}, {"HOME", "/home/kim"}},
                   {},
                   "/home/kim/.local/share/Halvorin"},
        FolderCase{"accountHomeWithoutHome", {}, fs::path("/srv/kim"), "/srv/kim/.local/share/Halvorin"},
        FolderCase{"runtimeFolderWithoutAnyHome",
                   {{"XDG_RUNTIME_DIR", "/run/user/1000"}, {"TMPDIR", "/var/tmp"}},
                   {},
                   "/run/user/1000/Halvorin"},
        FolderCase{"temporaryFolderWithoutRuntimeFolder", {{"TMPDIR", "/var/tmp"}}, {}, "/var/tmp/Halvorin"},
        FolderCase{"slashTmpLast", {{"TMPDIR", "relative"}}, {}, "/tmp/Halvorin"}),
    testsupport::CaseName{});

TEST(PrivateFiles, newFoldersAndFilesAreTheUsersAloneWhateverTheUmask) {
    testsupport::ScratchFolder scratch;
    // With a umask of 0, the 0700 and 0600 modes can only come from the helpers themselves. The
    // old umask is restored before the checks.
    const mode_t previous = umask(0);
    createPrivateFolders(scratch.path() / "a" / "b");
    createPrivateFileIfMissing(scratch.path() / "a" / "b" / "file");
    umask(previous);
    EXPECT_EQ(testsupport::permissionBits(scratch.path() / "a"), 0700U);
    EXPECT_EQ(testsupport::permissionBits(scratch.path() / "a" / "b"), 0700U);
    EXPECT_EQ(testsupport::permissionBits(scratch.path() / "a" / "b" / "file"), 0600U);
}

TEST(PrivateFiles, anExistingFileIsLeftAsItIs) {
    testsupport::ScratchFolder scratch;
    const fs::path file = scratch.path() / "file";
    testsupport::writeBytes(file, "kept");
    // A mode of 0644 is looser than the helpers would set, so a result of 0644 shows the file was
    // not touched.
    fs::permissions(file, fs::perms(0644));
    createPrivateFileIfMissing(file);
    EXPECT_EQ(testsupport::fileBytes(file), "kept");
    EXPECT_EQ(testsupport::permissionBits(file), 0644U);
}

TEST(PrivateFiles, aFolderUnderARegularFileFails) {
    testsupport::ScratchFolder scratch;
    testsupport::writeBytes(scratch.path() / "plain", "x");
    // The path passes through a regular file, so creating the folders throws filesystem_error.
    EXPECT_THROW(createPrivateFolders(scratch.path() / "plain" / "sub"), fs::filesystem_error);
}

} // namespace
} // namespace halvorin
