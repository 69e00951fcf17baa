/*
 * Tests FileSettingsDomain, which keeps typed settings in one JSON file, and BundleInfo's string
 * lookup. Each test points a domain at a path two folders below a temporary folder, often after
 * planting something there. It then checks values read back by a second domain, file modes and
 * sibling entries, and the text that takeProblem hands out once. Content that cannot serve as
 * settings is expected to be renamed to a sibling whose name starts with
 * "settings.json.unreadable-", leaving the domain empty. Parameterised suites cover entries that
 * are not regular files, the size bound and where a syntax error is placed.
 */
#include "BundleInfo.h"
#include "SettingsDomain.h"
#include "support/CaseName.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvorin {
namespace {

using testsupport::readFile;
using testsupport::TemporaryFolder;
using testsupport::writeFile;

class SettingsFile : public ::testing::Test {
protected:
    // The first test never creates these folders, so the domain has to create them itself when it
    // writes.
    std::filesystem::path file() const { return folder.path() / "config" / "Halvorin" / "settings.json"; }
    static mode_t modeOf(const std::filesystem::path& path) {
        struct stat status {};
        ::stat(path.c_str(), &status);
        // Masking with 07777 drops the file-type bits, so the result compares directly with 0600
        // or 0700. If stat fails, the zeroed struct gives 0.
        return status.st_mode & 07777;
    }
    // Lists the siblings that the domain renamed aside; the tests expect exactly one after a
    // single bad load.
    std::vector<std::filesystem::path> asideEntries() const {
        std::vector<std::filesystem::path> aside;
        for (const auto& entry : std::filesystem::directory_iterator(file().parent_path())) {
            if (entry.path().filename().string().starts_with("settings.json.unreadable-")) {
                aside.push_back(entry.path());
            }
        }
        return aside;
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
        // JSON has no NaN, and the test expects this key to read back as absent rather than as a
        // number.
        domain.setDouble("nan", std::nan(""));
        domain.setBool("gone", true);
        domain.remove("gone");
    }
    // A second domain on the same path, built after the first is destroyed, shows that the values
    // reached the file and not only memory.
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

// After two writes the folder holds a single entry, so no write leaves a temporary sibling beside
// the file.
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

// With truncated JSON, the problem names the cause once and the value is not read. The original
// bytes survive unchanged in the aside copy, and a later write creates a fresh file without
// touching that copy.
TEST_F(SettingsFile, aCorruptFileIsMovedAsideAndReportedOnce) {
    std::filesystem::create_directories(file().parent_path());
    writeFile(file(), R"({"pollInterval": 5, "broken")");
    FileSettingsDomain domain(file());

    const auto problem = domain.takeProblem();
    ASSERT_TRUE(problem);
    EXPECT_NE(problem->find("not valid JSON"), std::string::npos) << *problem;
    EXPECT_FALSE(domain.takeProblem()) << "reported once";
    EXPECT_EQ(domain.doubleValue("pollInterval"), std::nullopt);

    const std::vector<std::filesystem::path> aside = asideEntries();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(readFile(aside[0]), R"({"pollInterval": 5, "broken")");

    domain.setDouble("pollInterval", 7);
    EXPECT_EQ(FileSettingsDomain(file()).doubleValue("pollInterval"), 7.0);
    EXPECT_EQ(readFile(aside[0]), R"({"pollInterval": 5, "broken")") << "the kept file is never overwritten";
}

// An array is valid JSON but not an object, so it is moved aside as well and nothing remains at
// the path.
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
    // The planted folder's own contents must survive the write attempt.
    EXPECT_EQ(readFile(file() / "keep"), "x");
}

// Something at the settings path that must not be read as settings.
struct PlantedCase {
    const char* name;
    // Creates the entry at the given path before the domain loads it.
    std::function<void(const std::filesystem::path& file)> plant;
    // A fragment that the problem text must contain.
    const char* reason;
};

class PlantedSettingsFile : public SettingsFile, public ::testing::WithParamInterface<PlantedCase> {};

// The problem must name both the reason and the path, and exactly one aside entry must exist. No
// entry of any kind may remain at the path, checked without following links. A second domain must
// then start clean and write a regular file.
TEST_P(PlantedSettingsFile, isMovedAsideWithoutWaitingAndTheSettingsStartEmpty) {
    std::filesystem::create_directories(file().parent_path());
    GetParam().plant(file());

    // Loaded on a thread of its own, so that a load that blocks fails the test instead of hanging it.
    std::promise<std::optional<std::string>> problem;
    std::future<std::optional<std::string>> reported = problem.get_future();
    // The lambda captures the promise by reference, so the thread has to be joined before the test
    // ends.
    std::thread loader([&] {
        FileSettingsDomain domain(file());
        problem.set_value(domain.takeProblem());
    });
    // Opening a fifo for reading blocks until a writer appears, so a ten-second wait marks such a
    // block as a failure.
    if (reported.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "loading waited for a writer";
        // A writer lets the blocked open return; the loader then reads an end of file.
        ::close(::open(file().c_str(), O_RDWR | O_NONBLOCK));
    }
    loader.join();

    // The thread has been joined, so get() returns at once.
    const std::optional<std::string> text = reported.get();
    ASSERT_TRUE(text);
    EXPECT_NE(text->find(GetParam().reason), std::string::npos) << *text;
    EXPECT_NE(text->find(file().string()), std::string::npos) << *text;
    EXPECT_EQ(asideEntries().size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(file())));

    FileSettingsDomain domain(file());
    EXPECT_FALSE(domain.takeProblem());
    domain.setBool("kept", true);
    EXPECT_TRUE(std::filesystem::is_regular_file(file()));
}

// Three cases: a fifo, a folder, and a file extended with zero bytes to one byte past
// kMaxFileBytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlantedSettingsFile,
    ::testing::Values(PlantedCase{"fifo",
                                  [](const std::filesystem::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
                                  "not a regular file"},
                      PlantedCase{"folder",
                                  [](const std::filesystem::path& file) { std::filesystem::create_directory(file); },
                                  "not a regular file"},
                      PlantedCase{"largerThanTheBound",
                                  [](const std::filesystem::path& file) {
                                      writeFile(file, "");
                                      std::filesystem::resize_file(file, FileSettingsDomain::kMaxFileBytes + 1);
                                  },
                                  "larger than"}),
    testsupport::CaseName{});

// Pads the object with trailing spaces, which JSON treats as whitespace, to exactly kMaxFileBytes.
// The bound is inclusive, so the file loads with no problem.
TEST_F(SettingsFile, aFileAsLargeAsTheBoundIsRead) {
    std::filesystem::create_directories(file().parent_path());
    std::string text = R"({"pollInterval": 5})";
    text.resize(FileSettingsDomain::kMaxFileBytes, ' ');
    writeFile(file(), text);
    FileSettingsDomain domain(file());
    EXPECT_FALSE(domain.takeProblem());
    EXPECT_EQ(domain.doubleValue("pollInterval"), 5.0);
}

// The file may hold a secret (a token pasted by hand, say): the report says where the file stops reading and never
// what it holds.
struct SyntaxErrorCase {
    const char* name;
    const char* contents;
    // The location that the problem text must report, such as a line and column.
    const char* place;
};

class SettingsSyntaxError : public SettingsFile, public ::testing::WithParamInterface<SyntaxErrorCase> {};

// The problem must contain the expected place and must not contain the word SECRET taken from the
// file's contents.
TEST_P(SettingsSyntaxError, isPlacedWithoutQuotingTheFile) {
    std::filesystem::create_directories(file().parent_path());
    writeFile(file(), GetParam().contents);
    FileSettingsDomain domain(file());
    const auto problem = domain.takeProblem();
    ASSERT_TRUE(problem);
    EXPECT_NE(problem->find(GetParam().place), std::string::npos) << *problem;
    EXPECT_EQ(problem->find("SECRET"), std::string::npos) << *problem;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsSyntaxError,
    ::testing::Values(SyntaxErrorCase{"cutOffInAString", "{\"pollInterval\": 5,\n \"token\": \"SECRET-7f3a",
                                      "line 2, column"},
                      SyntaxErrorCase{"badEscapeInAString", "{\n \"token\": \"SECRET-7f3a\\q\"}", "line 2, column 24"}),
    testsupport::CaseName{});

// Only JSON string values answer: null and a number read as absent, and an empty string reads as
// "". lookup() gives a callable with the same answers, and text that is not JSON answers nothing.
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

// Compares the compiled-in dictionary with values the build passes as macros. An empty expected
// API key must show up as a missing key rather than as an empty string.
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
