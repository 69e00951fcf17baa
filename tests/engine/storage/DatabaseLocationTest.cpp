/*
 * Checks where and how the database file may be opened. PlantedLocation puts links or another
 * user's ownership on the path to scratch/data/Halvorin/halvorin.sqlite. It requires the first
 * operation to fail with a DatabaseLocationError of the expected kind while nothing is written
 * where the plant points; cases needing root are skipped otherwise. UsersLink requires that links
 * the user made are followed, with the database's folder and its -wal and -shm files kept private.
 * Another test shows that the folder securePrivateFolder resolved is the one opened, even if a
 * link changes afterwards, and the last test checks the connection settings DatabaseQueue applies.
 */
#include "storage/DatabaseQueue.h"
#include "storage/Schema.h"
#include "storage/StorageError.h"
#include "storage/TelemetryDatabase.h"

#include "StorageTestSupport.h"
#include "support/CaseName.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace halvorin {
namespace {

namespace fs = std::filesystem;
using testsupport::ScratchFolder;

// Someone the tests can hand a file to; only root can.
constexpr uid_t kOtherUser = 65534;

struct PlantedCase {
    const char* name;
    // Set when the plant changes an owner to the other user, which only root may do; such cases
    // are skipped for everyone else.
    bool needsRoot;
    // Plants something on the way to scratch/data/Halvorin/halvorin.sqlite; the database must not be written
    // through it.
    std::function<void(const fs::path& scratch)> plant;
    // fileUnavailable for a problem at the file itself, folderUnavailable for one at a folder or
    // link on the way.
    DatabaseLocationError::Kind expected;
};

class PlantedLocation : public ::testing::TestWithParam<PlantedCase> {};

fs::path locationIn(const fs::path& scratch) {
    return scratch / "data" / "Halvorin" / "halvorin.sqlite";
}

TEST_P(PlantedLocation, failsWithTheLocationErrorAndWritesNothingThroughIt) {
    if (GetParam().needsRoot && geteuid() != 0) {
        GTEST_SKIP() << "only root can give a file to another user";
    }
    ScratchFolder scratch;
    // elsewhere is where every plant points, holding an empty target.sqlite. After the test that
    // file must still be empty and the folder must gain no new file or folder.
    fs::create_directories(scratch.path() / "elsewhere");
    testsupport::writeBytes(scratch.path() / "elsewhere" / "target.sqlite", "");
    GetParam().plant(scratch.path());

    // Construction does not fail; the planted location is reported by the first operation.
    TelemetryDatabase database(locationIn(scratch.path()));
    try {
        database.removeAlertState("probe");
        ADD_FAILURE() << "the database opened through a planted location";
    } catch (const DatabaseLocationError& error) {
        EXPECT_EQ(error.kind(), GetParam().expected) << error.what();
    }
    EXPECT_EQ(fs::file_size(scratch.path() / "elsewhere" / "target.sqlite"), 0U);
    EXPECT_FALSE(fs::exists(scratch.path() / "elsewhere" / "halvorin.sqlite"));
    EXPECT_FALSE(fs::exists(scratch.path() / "elsewhere" / "Halvorin"));
}

void makeFolder(const fs::path& scratch) {
    fs::create_directories(scratch / "data" / "Halvorin");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlantedLocation,
    ::testing::Values(
        PlantedCase{"fileIsALinkToAnotherFile", false,
                    [](const fs::path& scratch) {
                        makeFolder(scratch);
                        // The database path itself is a link to an existing file of the user's,
                        // and it still must not be opened.
                        fs::create_symlink(scratch / "elsewhere" / "target.sqlite", locationIn(scratch));
                    },
                    DatabaseLocationError::Kind::fileUnavailable},
        PlantedCase{"fileIsADanglingLink", false,
                    [](const fs::path& scratch) {
                        makeFolder(scratch);
                        // The link points to a file that does not exist yet, so opening through it
                        // would create elsewhere/halvorin.sqlite.
                        fs::create_symlink(scratch / "elsewhere" / "halvorin.sqlite", locationIn(scratch));
                    },
                    DatabaseLocationError::Kind::fileUnavailable},
        PlantedCase{"folderIsALinkOfAnotherUser", true,
                    [](const fs::path& scratch) {
                        fs::create_directories(scratch / "data");
                        fs::create_directory_symlink(scratch / "elsewhere", scratch / "data" / "Halvorin");
                        // lchown changes the owner of the link itself, so only the link belongs to
                        // the other user and elsewhere stays the user's.
                        ASSERT_EQ(lchown((scratch / "data" / "Halvorin").c_str(), kOtherUser, kOtherUser), 0);
                    },
                    DatabaseLocationError::Kind::folderUnavailable},
        PlantedCase{"folderIsALinkToAFolderOfAnotherUser", true,
                    [](const fs::path& scratch) {
                        fs::create_directories(scratch / "data");
                        fs::create_directory_symlink(scratch / "elsewhere", scratch / "data" / "Halvorin");
                        // Here the link is the user's, and the folder it leads to belongs to the
                        // other user.
                        ASSERT_EQ(chown((scratch / "elsewhere").c_str(), kOtherUser, kOtherUser), 0);
                    },
                    DatabaseLocationError::Kind::folderUnavailable},
        PlantedCase{"folderLinkLeadsThroughALinkOfAnotherUser", true,
                    [](const fs::path& scratch) {
                        fs::create_directories(scratch / "data");
                        // A chain from data/Halvorin to hop to elsewhere, in which only the middle
                        // link, hop, is owned by the other user.
                        fs::create_directory_symlink(scratch / "hop", scratch / "data" / "Halvorin");
                        fs::create_directory_symlink(scratch / "elsewhere", scratch / "hop");
                        ASSERT_EQ(lchown((scratch / "hop").c_str(), kOtherUser, kOtherUser), 0);
                    },
                    DatabaseLocationError::Kind::folderUnavailable},
        PlantedCase{"parentLinkLeadsThroughALinkOfAnotherUser", true,
                    [](const fs::path& scratch) {
                        // Relative targets resolve against the link's own folder, the scratch
                        // folder, so data leads to hop and hop leads to elsewhere.
                        fs::create_directory_symlink("hop", scratch / "data");
                        fs::create_directory_symlink("elsewhere", scratch / "hop");
                        ASSERT_EQ(lchown((scratch / "hop").c_str(), kOtherUser, kOtherUser), 0);
                    },
                    DatabaseLocationError::Kind::folderUnavailable},
        PlantedCase{"folderOfAnotherUser", true,
                    [](const fs::path& scratch) {
                        makeFolder(scratch);
                        // The folder is a real directory but belongs to the other user.
                        ASSERT_EQ(chown((scratch / "data" / "Halvorin").c_str(), kOtherUser, kOtherUser), 0);
                    },
                    DatabaseLocationError::Kind::folderUnavailable},
        PlantedCase{"fileOfAnotherUser", true,
                    [](const fs::path& scratch) {
                        makeFolder(scratch);
                        // An empty file at the exact location, owned by the other user, gives
                        // fileUnavailable rather than a folder error.
                        testsupport::writeBytes(locationIn(scratch), "");
                        ASSERT_EQ(chown(locationIn(scratch).c_str(), kOtherUser, kOtherUser), 0);
                    },
                    DatabaseLocationError::Kind::fileUnavailable},
        PlantedCase{"parentLinkOfAnotherUser", true,
                    [](const fs::path& scratch) {
                        fs::create_directory_symlink(scratch / "elsewhere", scratch / "data");
                        ASSERT_EQ(lchown((scratch / "data").c_str(), kOtherUser, kOtherUser), 0);
                    },
                    DatabaseLocationError::Kind::folderUnavailable},
        PlantedCase{"parentFolderOfAnotherUser", true,
                    [](const fs::path& scratch) {
                        fs::create_directories(scratch / "data");
                        // The data folder above Halvorin belongs to another user, and Halvorin
                        // does not exist yet.
                        ASSERT_EQ(chown((scratch / "data").c_str(), kOtherUser, kOtherUser), 0);
                    },
                    DatabaseLocationError::Kind::folderUnavailable}),
    testsupport::CaseName{});

TEST(DatabaseLocation, anOpenFolderAndFileOfTheUsersAreTightened) {
    ScratchFolder scratch;
    const fs::path file = locationIn(scratch.path());
    // Unlike the ancestor in anExistingFolderKeepsItsMode, this is the database's own folder, and
    // with the file it is the user's, so their open modes are narrowed rather than refused.
    fs::create_directories(file.parent_path());
    fs::permissions(file.parent_path(), fs::perms(0755));
    testsupport::writeBytes(file, "");
    fs::permissions(file, fs::perms(0644));

    TelemetryDatabase database(file);
    database.removeAlertState("probe");

    EXPECT_EQ(testsupport::permissionBits(file.parent_path()), 0700U);
    EXPECT_EQ(testsupport::permissionBits(file), 0600U);
}

// A link that the user made on the way or at the data folder itself (the data kept on a larger disk), or a chain of
// such links, is the user's choice. The files SQLite keeps beside the database land there too, as private as the file.
struct UsersLinkCase {
    const char* name;
    std::vector<std::pair<fs::path, fs::path>> links; // each link under the scratch folder, and its target as written
    fs::path stored;                                  // where the database lands, under scratch/disk
};

class UsersLink : public ::testing::TestWithParam<UsersLinkCase> {};

TEST_P(UsersLink, isFollowed) {
    ScratchFolder scratch;
    fs::create_directories(scratch.path() / "disk");
    for (const auto& [link, target] : GetParam().links) {
        // Each link's parent folders are made first. The link gets its target text exactly as
        // listed, so a relative target resolves against the link's folder.
        fs::create_directories((scratch.path() / link).parent_path());
        fs::create_directory_symlink(target, scratch.path() / link);
    }

    // enqueueSync writes, and the database stays open, so the -wal and -shm files exist when they
    // are checked.
    TelemetryDatabase database(locationIn(scratch.path()));
    database.enqueueSync("Run", "run-1", "save", testsupport::bytes("{}"), "run-1", Date{10});

    const fs::path stored = scratch.path() / "disk" / GetParam().stored;
    EXPECT_TRUE(fs::is_regular_file(stored));
    EXPECT_EQ(testsupport::permissionBits(stored.parent_path()), 0700U);
    for (const char* companion : {"-wal", "-shm"}) {
        EXPECT_EQ(testsupport::permissionBits(stored.string() + companion), 0600U) << companion;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UsersLink,
    ::testing::Values(
        UsersLinkCase{"aboveTheFolder", {{"data", "disk"}}, "Halvorin/halvorin.sqlite"},
        UsersLinkCase{"atTheFolder", {{"data/Halvorin", "../disk"}}, "halvorin.sqlite"},
        UsersLinkCase{"aChainOfLinks",
                      {{"data/Halvorin", "../links/first"}, {"links/first", "second/."}, {"links/second", "../disk"}},
                      "halvorin.sqlite"}),
    testsupport::CaseName{});

// The folder is resolved once, by the check: a link on the way that turns afterwards, toward a folder that anyone can
// write to, does not move the database there.
TEST(DatabaseLocation, opensTheFolderTheCheckResolved) {
    ScratchFolder scratch;
    fs::create_directories(scratch.path() / "disk" / "Halvorin");
    fs::create_directories(scratch.path() / "open" / "Halvorin");
    fs::permissions(scratch.path() / "open", fs::perms(0777));
    fs::create_directory_symlink(scratch.path() / "disk", scratch.path() / "data");

    // securePrivateFolder checks and resolves the folder and returns the resolved path; data is
    // then repointed at a folder anyone can write to.
    const fs::path folder = securePrivateFolder(locationIn(scratch.path()).parent_path());
    fs::remove(scratch.path() / "data");
    fs::create_directory_symlink(scratch.path() / "open", scratch.path() / "data");
    // The queue opens at the returned path, which no longer passes through the data link.
    sql::DatabaseQueue queue(folder / TelemetryDatabase::kFileName, hubMigrations());

    // The returned path is the canonical one, with every link resolved.
    EXPECT_EQ(folder, fs::canonical(scratch.path() / "disk" / "Halvorin"));
    EXPECT_TRUE(fs::is_regular_file(scratch.path() / "disk" / "Halvorin" / TelemetryDatabase::kFileName));
    EXPECT_TRUE(fs::is_empty(scratch.path() / "open" / "Halvorin"));
}

// The connection's settings that callers rely on: a locked file is retried for five seconds before the busy error,
// and a committed unit of work survives a crash of the program without a sync per statement.
TEST(DatabaseQueue, waitsFiveSecondsForALockAndKeepsAWriteAheadLog) {
    ScratchFolder scratch;
    sql::DatabaseQueue queue(scratch.path() / "halvorin.sqlite", hubMigrations());
    // Both the default constant and the value the connection reports are checked, in milliseconds.
    EXPECT_EQ(sql::DatabaseQueue::kDefaultBusyTimeout, std::chrono::milliseconds(5000));
    queue.read([](sql::Connection& db) {
        EXPECT_EQ(db.scalarInt64("PRAGMA busy_timeout"), 5000);
        EXPECT_EQ(db.scalarInt64("PRAGMA synchronous"), 1); // NORMAL
        EXPECT_EQ(db.scalarInt64("PRAGMA foreign_keys"), 1);
    });
    testsupport::RawDatabase raw(scratch.path() / "halvorin.sqlite");
    // Read through a separate connection, because WAL journal mode is stored in the file and every
    // connection reports it.
    EXPECT_EQ(raw.text("PRAGMA journal_mode"), "wal");
}

} // namespace
} // namespace halvorin
