/*
 * Tests that queued sync writes survive a crash and a newer version enqueued during a write. The
 * kill test starts this test binary again as a child that runs the sync loop with a transport that
 * journals each write durably and hangs on one record. The parent kills the child there and checks
 * that each queued write is either still in the outbox or confirmed in the journal. The fixture
 * tests drive the coordinator by hand through the fake transport's hooks. They check that a row
 * replaced during its own write stays queued with the newest payload, and that a write failing
 * after it stored is sent again.
 */
#include "platform/ChildProcess.h"
#include "storage/TelemetryDatabase.h"
#include "sync/CloudSyncCoordinator.h"
#include "sync/FirebaseSyncError.h"

#include "SyncFixture.h"
#include "support/CaseName.h"
#include "support/TemporaryFolder.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <unistd.h>

namespace halvorin {
namespace {

namespace fs = std::filesystem;
using testsupport::bytes;
using testsupport::CaseName;
using testsupport::text;

// The child process of the kill test: this executable started again with this argument runs the sync loop over the
// folder's database and never reaches the tests.
constexpr std::string_view kChildArgument = "--sync-loop-child=";
// The record queued at index 4, which the child never finishes writing.
constexpr const char* kBlockedRecord = "run-blocked";

// Confirms each write by appending "record id <tab> payload" to a journal and syncing it to disk before returning;
// the blocked record's write marks the folder and never returns, so the parent can kill the child mid-write.
class JournalTransport final : public SyncTransport {
public:
    explicit JournalTransport(fs::path folder)
        : m_folder(std::move(folder)) {}

    void prepare() override {}
    void apply(const SyncOutboxItem& item) override {
        // Leaves the marker file, then waits forever so that the parent can kill the process in
        // the middle of this write.
        if (item.recordID == kBlockedRecord) {
            testsupport::writeFile(m_folder / "blocked", "");
            for (;;) {
                ::pause();
            }
        }
        const std::string line = item.recordID + "\t" + text(item.payload) + "\n";
        // The line is appended and fsynced before apply returns, so every confirmation is on disk
        // before the coordinator learns of it. Any failure aborts instead of reporting a write
        // that was never recorded.
        const int fd = ::open((m_folder / "confirmed").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) || ::fsync(fd) != 0) {
            std::abort();
        }
        ::close(fd);
    }
    // The other operations do nothing; only apply matters to this test.
    std::vector<ExperimentAlertRule> fetchAlertRules() override { return {}; }
    void deleteAllData() override {}
    SyncPairingState pairingState() override { return SyncPairingState::paired; }
    void pair(const std::string&, const std::string&, const std::string&) override {}
    void unpair() override {}

private:
    fs::path m_folder;
};

// Never returns: the process ends only when the parent kills it.
[[noreturn]] void runLoopChild(const fs::path& folder) {
    TelemetryDatabase db(folder / TelemetryDatabase::kFileName);
    JournalTransport transport(folder);
    CloudSyncCoordinator sync(db, transport);
    // The loop runs inside the coordinator, while this thread just waits.
    sync.start("child");
    for (;;) {
        ::pause();
    }
}

// Runs before main: only the child carries the argument.
const bool kIsParent = [] {
    // Reads the process's arguments, which are separated by NUL bytes.
    std::ifstream commandLine("/proc/self/cmdline", std::ios::binary);
    std::string argument;
    while (std::getline(commandLine, argument, '\0')) {
        if (argument.starts_with(kChildArgument)) {
            // The text after the "=" is the folder path.
            runLoopChild(argument.substr(kChildArgument.size()));
        }
    }
    // Reached only in the parent, since the child never returns from runLoopChild.
    return true;
}();

// Maps each journal line's record id to its payload. A later line for the same id overwrites an
// earlier one.
std::map<std::string, std::string> journal(const fs::path& file) {
    std::map<std::string, std::string> confirmed;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        const auto tab = line.find('\t');
        confirmed[line.substr(0, tab)] = line.substr(tab + 1);
    }
    return confirmed;
}

TEST(SyncDurability, aHubKilledDuringAPassLosesNoQueuedWrite) {
    ASSERT_TRUE(kIsParent);
    testsupport::TemporaryFolder folder("halvorin-sync-kill");
    std::map<std::string, std::string> queued;
    {
        // The enclosing block closes this handle before the child opens the same database file.
        TelemetryDatabase db(folder.path() / TelemetryDatabase::kFileName);
        for (int i = 0; i < 8; ++i) {
            // Index 4 is the blocked record, with four rows queued before it and three after.
            const std::string id = i == 4 ? kBlockedRecord : "run-" + std::to_string(i);
            queued[id] = R"({"values":{"n":{"int":{"_0":)" + std::to_string(i) + "}}}}";
            // Each row gets a distinct time, 1000.5 + i, rising with its index.
            db.enqueueSync("Run", id, "save", bytes(queued[id]), id, Date{1000.5 + i});
        }
    }

    const OutputFile output((folder.path() / "child.log").string());
    // Starts the same executable again with the child argument and sends its output to child.log.
    ChildProcess child(fs::read_symlink("/proc/self/exe").string(),
                       {std::string(kChildArgument) + folder.path().string()}, output);
    // Waits for the blocked write to start. On timeout, up to 4096 bytes of the child's output are
    // shown.
    ASSERT_TRUE(testsupport::waitUntil([&] { return fs::exists(folder.path() / "blocked"); })) << output.read(4096);
    // SIGKILL gives the child no chance to clean up, just as in a crash.
    ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
    ASSERT_EQ(child.wait(std::chrono::steady_clock::now() + std::chrono::seconds(20), output, std::nullopt),
              ChildProcess::WaitResult::exited);

    TelemetryDatabase db(folder.path() / TelemetryDatabase::kFileName);
    std::map<std::string, SyncOutboxItem> left;
    // With a distant-future time, every queued row counts as due.
    for (const auto& item : db.pendingSyncItems(1000, CloudSyncCoordinator::kDistantFuture)) {
        left[item.recordID] = item;
    }
    const auto confirmed = journal(folder.path() / "confirmed");
    for (const auto& [id, payload] : queued) {
        // A write is kept if the outbox still holds its exact payload or the journal confirms that
        // payload.
        const bool inOutbox = left.contains(id) && text(left[id].payload) == payload;
        const bool inCloud = confirmed.contains(id) && confirmed.at(id) == payload;
        EXPECT_TRUE(inOutbox || inCloud) << id << " was lost";
    }
    ASSERT_TRUE(left.contains(kBlockedRecord)) << "the write in flight was never confirmed";
    // The killed write was never counted as an attempt.
    EXPECT_EQ(left[kBlockedRecord].attemptCount, 0);
    // The four rows queued before the blocked one reached the journal.
    EXPECT_EQ(confirmed.size(), 4U) << "the rows before it were written";
}

// writeFails says whether the older write throws after the newer version was queued.
struct InFlightCase {
    const char* name;
    bool writeFails;
};

class NewerVersionInFlight : public testsupport::SyncFixture, public ::testing::WithParamInterface<InFlightCase> {
protected:
    CloudSyncCoordinator m_sync{m_db, m_transport, m_clock, options()};
};

TEST_P(NewerVersionInFlight, theNewestContentStaysQueuedAndDueAtOnce) {
    enqueue("Run", "run-1", R"({"values":{"v":{"int":{"_0":1}}}})");
    // Before storing, the hook advances the clock by one second and queues version 2 for the same
    // record, so the row changes while version 1 is in flight.
    m_transport.beforeStore = [this](const SyncOutboxItem&) {
        m_clock.advance(1);
        enqueue("Run", "run-1", R"({"values":{"v":{"int":{"_0":2}}}})", kStart + 1);
        if (GetParam().writeFails) {
            throw FirebaseSyncError::invalidResponse();
        }
    };

    m_sync.processNow();

    const auto rows = outbox();
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(text(rows[0].payload), R"({"values":{"v":{"int":{"_0":2}}}})");
    // Whether the older write succeeded or failed, the replacement keeps an attempt count of zero
    // and is due at kStart + 1, so it is neither removed nor delayed.
    EXPECT_EQ(rows[0].attemptCount, 0);
    EXPECT_EQ(rows[0].nextAttemptAt, Date{kStart + 1});

    m_transport.beforeStore = nullptr;
    // With the hook cleared, the next pass sends version 2.
    m_sync.processNow();
    EXPECT_EQ(m_transport.cloudPayload("run-1"), R"({"values":{"v":{"int":{"_0":2}}}})");
    EXPECT_TRUE(outbox().empty());
}

INSTANTIATE_TEST_SUITE_P(Outcomes, NewerVersionInFlight,
                         ::testing::Values(InFlightCase{"olderWriteSucceeds", false},
                                           InFlightCase{"olderWriteFails", true}),
                         CaseName{});

class LostConfirmation : public testsupport::SyncFixture {
protected:
    CloudSyncCoordinator m_sync{m_db, m_transport, m_clock, options()};
};

TEST_F(LostConfirmation, aWriteThatFailsAfterReachingTheCloudIsSentAgainLater) {
    enqueue("Run", "run-1", R"({"values":{}})");
    // Throws after the fake transport has stored the payload, like a connection lost after the
    // write landed.
    m_transport.afterStore = [](const SyncOutboxItem&) {
        throw std::runtime_error("connection reset");
    };

    m_sync.processNow();
    ASSERT_EQ(outbox().size(), 1U) << "no confirmation, no removal";
    // The exception's message becomes the unavailable state.
    EXPECT_EQ(m_sync.state(), CloudSyncState::unavailable("connection reset"));

    m_transport.afterStore = nullptr;
    // Five seconds later the retry is due.
    m_clock.advance(5);
    m_sync.processNow();
    EXPECT_TRUE(outbox().empty());
    // Both attempts target run-1, so the record is sent again even though the first store landed.
    EXPECT_EQ(m_transport.attempts(), (std::vector<std::string>{"run-1", "run-1"}));
}

} // namespace
} // namespace halvorin
