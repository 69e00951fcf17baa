#include "StoredSettings.h"
#include "support/CaseName.h"
#include "support/TemporaryFolder.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include <sys/stat.h>

namespace halvorin {
namespace {

using testsupport::TemporaryFolder;

// The halvorin program itself, started with an empty home of its own. QProcess ends the child by its pid when the
// test ends, whatever the outcome.
class ApplicationProcess : public ::testing::Test {
protected:
    void start() {
        for (const char* name : {"config", "data", "runtime", "home"}) {
            std::filesystem::create_directories(folder.path() / name);
        }
        std::filesystem::permissions(folder.path() / "runtime", std::filesystem::perms::owner_all);
        QProcessEnvironment environment;
        environment.insert("PATH", "/usr/bin:/bin");
        environment.insert("HOME", QString::fromStdString((folder.path() / "home").string()));
        environment.insert("XDG_CONFIG_HOME", QString::fromStdString((folder.path() / "config").string()));
        environment.insert("XDG_DATA_HOME", QString::fromStdString((folder.path() / "data").string()));
        environment.insert("XDG_RUNTIME_DIR", QString::fromStdString((folder.path() / "runtime").string()));
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        process.setProcessEnvironment(environment);
        process.setProgram(HALVORIN_EXECUTABLE);
        process.start();
        ASSERT_TRUE(process.waitForStarted(20000));
    }
    std::filesystem::path settingsFile() const { return folder.path() / "config" / "Halvorin" / "settings.json"; }
    // The file as the program last replaced it; read without the settings domain, which would move a file that
    // does not parse.
    Json storedSettings() const {
        if (!std::filesystem::is_regular_file(settingsFile())) {
            return Json::object(); // opening a FIFO there would wait for a writer
        }
        try {
            return parseJson(testsupport::readFile(settingsFile()));
        } catch (const std::exception&) {
            return Json::object();
        }
    }
    std::filesystem::path databaseFile() const { return folder.path() / "data" / "Halvorin" / "halvorin.sqlite"; }

    // Waits, without a fixed sleep, until the program has composed itself: the settings store writes the
    // launch-time login status last, after the collector id and the migration flags.
    bool waitUntilComposed() {
        for (int attempt = 0; attempt < 400; ++attempt) {
            if (storedSettings().contains(SettingsKey::launchAtLogin)) {
                return true;
            }
            if (process.waitForFinished(50)) {
                return false;
            }
        }
        return false;
    }

    TemporaryFolder folder{"halvorin-process-test"};
    QProcess process;
};

TEST_F(ApplicationProcess, startsWithAnEmptyHomeComposesAndQuitsCleanlyOnRequest) {
    start();
    ASSERT_TRUE(waitUntilComposed()) << process.readAllStandardError().toStdString();

    const Json settings = storedSettings();
    EXPECT_TRUE(settings.at(SettingsKey::collectorID).is_string());
    EXPECT_EQ(settings.at(SettingsKey::migratedRTX4090Server), true);
    EXPECT_EQ(settings.at(SettingsKey::migratedRTX3080TiServer), true);
    EXPECT_FALSE(settings.contains(SettingsKey::servers)) << "the default servers are not written";
    EXPECT_TRUE(std::filesystem::exists(databaseFile()));

    ::kill(pid_t(process.processId()), SIGTERM);
    ASSERT_TRUE(process.waitForFinished(20000));
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
}

// Something at the settings path that does not read: the program starts, keeps it aside, says so without quoting it,
// and still quits on a signal.
struct UnreadableSettingsCase {
    const char* name;
    const char* contents; // a FIFO when none
};

class UnreadableSettings : public ApplicationProcess, public ::testing::WithParamInterface<UnreadableSettingsCase> {};

TEST_P(UnreadableSettings, isKeptAsideAndReportedWithoutItsContent) {
    std::filesystem::create_directories(settingsFile().parent_path());
    if (GetParam().contents != nullptr) {
        testsupport::writeFile(settingsFile(), GetParam().contents);
    } else {
        ASSERT_EQ(::mkfifo(settingsFile().c_str(), 0600), 0);
    }
    start();
    ASSERT_TRUE(waitUntilComposed());
    ::kill(pid_t(process.processId()), SIGINT);
    ASSERT_TRUE(process.waitForFinished(20000));
    EXPECT_EQ(process.exitCode(), 0);
    const std::string errors = process.readAllStandardError().toStdString();
    EXPECT_NE(errors.find("settings.json.unreadable-"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("SECRET"), std::string::npos) << errors;
    int kept = 0;
    for (const auto& entry : std::filesystem::directory_iterator(settingsFile().parent_path())) {
        if (entry.path().filename().string().starts_with("settings.json.unreadable-")) {
            if (GetParam().contents != nullptr) {
                EXPECT_EQ(testsupport::readFile(entry.path()), GetParam().contents);
            }
            ++kept;
        }
    }
    EXPECT_EQ(kept, 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, UnreadableSettings,
                         ::testing::Values(UnreadableSettingsCase{"corruptFile", "{ \"token\": \"SECRET-7f3a"},
                                           UnreadableSettingsCase{"fifo", nullptr}),
                         testsupport::CaseName{});

} // namespace
} // namespace halvorin
