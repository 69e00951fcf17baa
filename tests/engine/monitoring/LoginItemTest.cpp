/*
 * Tests the login item manager over two registrations: the XDG autostart entry, which writes a
 * desktop file in a temporary config home, and a fake registration that counts its calls and can
 * ask for approval or fail. Fresh managers built over the same folder stand in for restarts,
 * because all the state lives in the file. Parameterised cases pin down how the executable path is
 * quoted into the Exec line and how the autostart folder is chosen from the environment and the
 * account's home.
 */
#include "monitoring/SystemLoginItemManager.h"
#include "platform/AutostartEntry.h"

#include "support/CaseName.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <map>
#include <system_error>

namespace halvorin {
namespace {

namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::writeFile;

constexpr const char* kExecutable = "/opt/Halvorin/bin/halvorin";

class AutostartLoginItem : public ::testing::Test {
protected:
    // Builds a new manager on every call, so each use reads the entry file again instead of
    // relying on state from an earlier manager.
    SystemLoginItemManager manager() {
        return SystemLoginItemManager(std::make_unique<XdgAutostartEntry>(autostart, kExecutable));
    }

    // Must stay declared before `autostart` and `entry`, since their initialisers read
    // `configHome.path()`.
    testsupport::TemporaryFolder configHome;
    fs::path autostart = configHome.path() / "autostart";
    fs::path entry = autostart / "halvorin.desktop";
};

TEST_F(AutostartLoginItem, enablesAndDisablesAcrossRestarts) {
    EXPECT_EQ(manager().status(), LoginItemStatus::notRegistered);
    manager().setEnabled(true);
    EXPECT_NE(readFile(entry).find("\nExec=\"/opt/Halvorin/bin/halvorin\"\n"), std::string::npos) << readFile(entry);

    SystemLoginItemManager afterRestart = manager();
    EXPECT_EQ(afterRestart.status(), LoginItemStatus::enabled);
    // Enabling an item that is already enabled must not fail, and neither must disabling one that
    // is already gone (the last line of the test).
    afterRestart.setEnabled(true);
    afterRestart.setEnabled(false);
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(manager().status(), LoginItemStatus::notRegistered);
    manager().setEnabled(false);
}

TEST_F(AutostartLoginItem, anEntryHiddenByTheDesktopIsNotRegisteredAndEnablingReplacesIt) {
    fs::create_directories(autostart);
    // An existing entry marked `Hidden=true` counts as not registered; enabling must then replace
    // it, old Exec path included.
    writeFile(entry, "[Desktop Entry]\nType=Application\nExec=/old/halvorin\nHidden=true\n");
    EXPECT_EQ(manager().status(), LoginItemStatus::notRegistered);
    manager().setEnabled(true);
    EXPECT_EQ(manager().status(), LoginItemStatus::enabled);
    EXPECT_EQ(readFile(entry).find("/old/halvorin"), std::string::npos);
}

TEST_F(AutostartLoginItem, aFolderThatCannotBeWrittenIsNotFound) {
    writeFile(configHome.path() / "file", "");
    // The autostart folder would lie below a regular file, so it can never be created; the status
    // is `notFound`, and disabling still does not throw.
    SystemLoginItemManager underAFile(
        std::make_unique<XdgAutostartEntry>(configHome.path() / "file" / "autostart", kExecutable));
    EXPECT_EQ(underAFile.status(), LoginItemStatus::notFound);
    underAFile.setEnabled(false);
    // With no folder known at all, the status is also `notFound`.
    SystemLoginItemManager withoutHome(std::make_unique<XdgAutostartEntry>(std::nullopt, kExecutable));
    EXPECT_EQ(withoutHome.status(), LoginItemStatus::notFound);
}

struct ExecCase {
    const char* name;
    const char* executable;
    const char* execLine;
};

// Each case gives a path and the exact Exec line expected for it. Going by the expected lines, the
// path is wrapped in double quotes, `%` is doubled, and a quote, dollar or backslash is escaped
// twice over, so one backslash becomes four.
class AutostartExec : public ::testing::TestWithParam<ExecCase> {};

TEST_P(AutostartExec, quotesTheExecutableAsOneArgument) {
    const std::string text = XdgAutostartEntry::entryText(GetParam().executable);
    EXPECT_NE(text.find(std::string("\n") + GetParam().execLine + "\n"), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AutostartExec,
    ::testing::Values(ExecCase{"spacesStayInside", "/home/kim/My Apps/halvorin",
                               R"(Exec="/home/kim/My Apps/halvorin")"},
                      ExecCase{"percentIsNoFieldCode", "/opt/100%/halvorin", R"(Exec="/opt/100%%/halvorin")"},
                      ExecCase{"dollarIsNoVariable", "/opt/$HOME/halvorin", R"(Exec="/opt/\\$HOME/halvorin")"},
                      ExecCase{"quoteDoesNotEndTheArgument", "/opt/a\"b/halvorin", R"(Exec="/opt/a\\"b/halvorin")"},
                      ExecCase{"backslashIsLiteral", R"(/opt/a\b/halvorin)", R"(Exec="/opt/a\\\\b/halvorin")"}),
    testsupport::CaseName());

TEST(AutostartExec, rejectsAPathThatWouldAddLinesOrIsUnknown) {
    // A newline in the path would start a new key line in the file, and an empty path names
    // nothing, so both throw `std::invalid_argument`.
    EXPECT_THROW(XdgAutostartEntry::entryText("/opt/a\nExec=/bin/evil"), std::invalid_argument);
    EXPECT_THROW(XdgAutostartEntry::entryText(""), std::invalid_argument);
}

struct FolderCase {
    const char* name;
    std::map<std::string, std::string> environment;
    std::optional<fs::path> accountHome;
    std::optional<fs::path> expected;
};

class AutostartFolder : public ::testing::TestWithParam<FolderCase> {};

TEST_P(AutostartFolder, followsTheBaseDirectoryRules) {
    // Copied into a local, so the lookup lambda below refers to a map that outlives the call.
    const std::map<std::string, std::string> environment = GetParam().environment;
    const auto folder = XdgAutostartEntry::autostartFolder(
        [&](const std::string& name) {
            const auto found = environment.find(name);
            return found == environment.end() ? std::nullopt : std::optional(found->second);
        },
        GetParam().accountHome);
    EXPECT_EQ(folder, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AutostartFolder,
    ::testing::Values(
        FolderCase{"configHomeWins", {{"XDG_CONFIG_HOME", "/cfg"}, {"HOME", "/home/kim"}}, {}, "/cfg/autostart"},
        FolderCase{"relativeConfigHomeIsIgnored",
                   {{"XDG_CONFIG_HOME", "cfg"}, {"HOME", "/home/kim"}},
                   {},
                   "/home/kim/.config/autostart"},
        FolderCase{"accountHomeWithoutHOME", {}, "/home/lee", "/home/lee/.config/autostart"},
        FolderCase{"nothingKnown", {}, std::nullopt, std::nullopt}),
    testsupport::CaseName());

// A registration whose system asks the user for approval after it registers, and that counts the calls.
class FakeAutostart final : public AutostartRegistration {
public:
    // Starts unregistered. A successful registration moves it to `afterRegistering`, which
    // defaults to needing approval.
    AutostartStatus current = AutostartStatus::notRegistered;
    AutostartStatus afterRegistering = AutostartStatus::requiresApproval;
    std::optional<std::error_code> registrationFailure;
    int registrations = 0;
    int unregistrations = 0;

    AutostartStatus status() const override { return current; }
    void registerEntry() override {
        ++registrations;
        if (registrationFailure) {
            // Throws before `current` changes, so a failed registration leaves the status where it
            // was, while `registrations` has already counted the attempt.
            throw std::system_error(*registrationFailure, "register");
        }
        current = afterRegistering;
    }
    void unregisterEntry() override {
        ++unregistrations;
        current = AutostartStatus::notRegistered;
    }
};

class LoginItemOverFake : public ::testing::Test {
protected:
    LoginItemOverFake() {
        auto owned = std::make_unique<FakeAutostart>();
        // Keeps a raw pointer to the fake before ownership moves into the manager; the pointer
        // stays valid only as long as `manager` does.
        fake = owned.get();
        manager = std::make_unique<SystemLoginItemManager>(std::move(owned));
    }
    FakeAutostart* fake = nullptr;
    std::unique_ptr<SystemLoginItemManager> manager;
};

TEST_F(LoginItemOverFake, aRegistrationAwaitingApprovalThrowsTheApprovalError) {
    try {
        manager->setEnabled(true);
        FAIL() << "no error";
    } catch (const LoginItemManagerError& error) {
        // Registration itself succeeded, so the manager reports the approval state as an error of
        // its own kind, with a fixed message text.
        EXPECT_EQ(error.kind(), LoginItemManagerError::Kind::requiresApproval);
        EXPECT_EQ(error.errorDescription(), "Halvorin가 로그인 항목에 등록되었지만 승인이 필요합니다. 시스템 설정 > "
                                            "일반 > 로그인 항목에서 허용하세요.");
    }
    EXPECT_EQ(fake->registrations, 1);
    EXPECT_EQ(manager->status(), LoginItemStatus::requiresApproval);
    // Disabling from the approval state still counts as a change, so it unregisters once.
    manager->setEnabled(false);
    EXPECT_EQ(fake->unregistrations, 1);
}

TEST_F(LoginItemOverFake, onlyAChangeOfStateCallsTheSystem) {
    // The fake's state already matches each request, so neither call reaches `registerEntry` or
    // `unregisterEntry`.
    fake->current = AutostartStatus::enabled;
    manager->setEnabled(true);
    EXPECT_EQ(fake->registrations, 0);
    fake->current = AutostartStatus::notRegistered;
    manager->setEnabled(false);
    EXPECT_EQ(fake->unregistrations, 0);
}

TEST_F(LoginItemOverFake, theSystemsRegistrationErrorComesThroughUnchanged) {
    fake->registrationFailure = std::make_error_code(std::errc::permission_denied);
    try {
        manager->setEnabled(true);
        FAIL() << "no error";
    } catch (const std::system_error& error) {
        // The manager neither wraps nor translates the `std::system_error` that the registration
        // throws.
        EXPECT_EQ(error.code(), std::errc::permission_denied);
    }
}

} // namespace
} // namespace halvorin
