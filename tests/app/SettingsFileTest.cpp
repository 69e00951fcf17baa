#include "BundleInfo.h"
#include "SettingsDomain.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace halvorin {
namespace {

using testsupport::readFile;
using testsupport::TemporaryFolder;
using testsupport::writeFile;

class SettingsFile : public ::testing::Test {
protected:
    std::filesystem::path file() const { return folder.path() / "config" / "Halvorin" / "settings.json"; }
    static mode_t modeOf(const std::filesystem::path& path) {
        struct stat status {};
        ::stat(path.c_str(), &status);
        return status.st_mode & 07777;
    }

    TemporaryFolder folder;
};

TEST_F(SettingsFile, keepsEachTypeAcrossARestartAndTellsAbsentFromFalseOrZero) {
    {
        FileSettingsDomain domain(file());
        EXPECT_FALSE(domain.takeProblem()) << "a missing file is a first launch, not a problem";
        domain.setBool("off", false);
        domain.setDouble("zero", 0);
        domain.setDouble("interval", 0.2);
        domain.setString("text", "미니");
        domain.setData("bytes", {0, 1, 0xFF});
        domain.setDouble("nan", std::nan(""));
        domain.setBool("gone", true);
        domain.remove("gone");
    }
    const FileSettingsDomain reopened(file());
    EXPECT_EQ(reopened.boolValue("off"), false);
    EXPECT_EQ(reopened.doubleValue("zero"), 0.0);
    EXPECT_EQ(reopened.doubleValue("interval"), 0.2);
    EXPECT_EQ(reopened.stringValue("text"), "미니");
    EXPECT_EQ(reopened.dataValue("bytes"), (SettingsDomain::Bytes{0, 1, 0xFF}));
    EXPECT_EQ(reopened.boolValue("absent"), std::nullopt);
    EXPECT_EQ(reopened.doubleValue("nan"), std::nullopt);
    EXPECT_EQ(reopened.boolValue("gone"), std::nullopt);
    // A value of another type reads as absent.
    EXPECT_EQ(reopened.boolValue("zero"), std::nullopt);
    EXPECT_EQ(reopened.doubleValue("off"), std::nullopt);
    EXPECT_EQ(reopened.stringValue("bytes"), std::nullopt);
    EXPECT_EQ(reopened.dataValue("text"), std::nullopt);
}

TEST_F(SettingsFile, isPrivateToItsOwnerAndLeavesNoTemporaryFile) {
    FileSettingsDomain domain(file());
    domain.setBool("a", true);
    domain.setBool("b", true);
    EXPECT_EQ(modeOf(file()), 0600u);
    EXPECT_EQ(modeOf(file().parent_path()), 0700u);
    int entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(file().parent_path())) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(entries, 1);
}

TEST_F(SettingsFile, aCorruptFileIsMovedAsideAndReportedOnce) {
    std::filesystem::create_directories(file().parent_path());
    writeFile(file(), R"({"pollInterval": 5, "broken")");
    FileSettingsDomain domain(file());

    const auto problem = domain.takeProblem();
    ASSERT_TRUE(problem);
    EXPECT_NE(problem->find("not valid JSON"), std::string::npos) << *problem;
    EXPECT_FALSE(domain.takeProblem()) << "reported once";
    EXPECT_EQ(domain.doubleValue("pollInterval"), std::nullopt);

    std::vector<std::filesystem::path> aside;
    for (const auto& entry : std::filesystem::directory_iterator(file().parent_path())) {
        if (entry.path().filename().string().rfind("settings.json.unreadable-", 0) == 0) {
            aside.push_back(entry.path());
        }
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(readFile(aside[0]), R"({"pollInterval": 5, "broken")");

    domain.setDouble("pollInterval", 7);
    EXPECT_EQ(FileSettingsDomain(file()).doubleValue("pollInterval"), 7.0);
    EXPECT_EQ(readFile(aside[0]), R"({"pollInterval": 5, "broken")") << "the kept file is never overwritten";
}

TEST_F(SettingsFile, aFileThatIsNotAnObjectIsMovedAsideToo) {
    std::filesystem::create_directories(file().parent_path());
    writeFile(file(), "[1, 2]");
    FileSettingsDomain domain(file());
    EXPECT_TRUE(domain.takeProblem());
    EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(SettingsFile, anUnreadableFileThatCannotBeMovedIsNeverOverwritten) {
    // A folder where the file should be: it can be neither read as a file nor renamed over by a write.
    std::filesystem::create_directories(file());
    writeFile(file() / "keep", "x");
    const auto parent = file().parent_path();
    ::chmod(parent.c_str(), 0500); // the rename aside fails
    FileSettingsDomain domain(file());
    ::chmod(parent.c_str(), 0700);
    if (::geteuid() == 0) {
        // root renames regardless of the folder's mode: the unreadable entry was moved aside instead.
        EXPECT_TRUE(domain.takeProblem());
        EXPECT_FALSE(std::filesystem::exists(file()));
        return;
    }
    const auto problem = domain.takeProblem();
    ASSERT_TRUE(problem);
    EXPECT_NE(problem->find("could not be moved aside"), std::string::npos) << *problem;
    domain.setBool("kept", true);
    EXPECT_EQ(domain.boolValue("kept"), true) << "changes live on in memory";
    EXPECT_EQ(readFile(file() / "keep"), "x");
}

TEST(BundleInfoLookup, answersOnlyStrings) {
    const BundleInfo info = BundleInfo::fromJsonText(
        R"({"CFBundleShortVersionString":"1.2.3","CFBundleVersion":null,"HalvorinFirebaseAPIKey":42,"X":""})");
    EXPECT_EQ(info.string("CFBundleShortVersionString"), "1.2.3");
    EXPECT_EQ(info.string("CFBundleVersion"), std::nullopt);
    EXPECT_EQ(info.string("HalvorinFirebaseAPIKey"), std::nullopt);
    EXPECT_EQ(info.string("Missing"), std::nullopt);
    EXPECT_EQ(info.string("X"), "");
    EXPECT_EQ(info.lookup()("CFBundleShortVersionString"), "1.2.3");
    EXPECT_EQ(BundleInfo::fromJsonText("not json").string("CFBundleShortVersionString"), std::nullopt);
}

TEST(BundleInfoLookup, theCompiledInDictionaryFollowsTheBuildsCacheValues) {
    const BundleInfo& info = BundleInfo::main();
    EXPECT_EQ(info.string(BundleInfo::kShortVersionKey), std::optional<std::string>(HALVORIN_EXPECTED_VERSION));
    const std::string apiKey = HALVORIN_EXPECTED_FIREBASE_API_KEY;
    EXPECT_EQ(info.string(BundleInfo::kFirebaseAPIKeyKey),
              apiKey.empty() ? std::nullopt : std::optional<std::string>(apiKey))
        << "a value left unset in the build is a missing key";
    EXPECT_EQ(info.string("CFBundleName"), "Halvorin");
}

} // namespace
} // namespace halvorin
