/*
 * Runs a separate writer process again and again, lets it acknowledge some writes over a pipe,
 * kills it with SIGKILL at a random moment, and then checks the file it left behind. Acknowledged
 * collects every acknowledged round across all kills, and Writer owns one child process and the
 * read end of its stdout pipe. After each kill the test drains whatever the child printed before
 * it died. It then reopens the file through TelemetryDatabase, runs SQLite's integrity check, and
 * compares the stored rounds of each kind against the acknowledged ones.
 */
#include "storage/TelemetryDatabase.h"

#include "StorageTestSupport.h"
#include "crash/CrashRecords.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace halvorin {
namespace {

namespace fs = std::filesystem;

// What the writer acknowledged: every call named here had returned before the kill.
struct Acknowledged {
    std::set<long> polls;
    std::set<long> items;
    std::set<long> rules;
    // Starts at -1 so the first writer is handed round 1; it only rises, across every writer of
    // the test.
    long lastRound = -1;

    // Parses a line such as "poll 7" into a kind and a round. Any kind other than "poll" or "item"
    // counts as a rule save, and a round that fails to parse stays 0.
    void take(const std::string& line) {
        std::istringstream in(line);
        std::string kind;
        long round = 0;
        in >> kind >> round;
        (kind == "poll" ? polls : kind == "item" ? items : rules).insert(round);
        lastRound = std::max(lastRound, round);
    }
};

// The writer, started on a pipe; killed by its pid when the test ends, however it ends.
class Writer {
public:
    Writer(const fs::path& file, long firstRound) {
        int pipeEnds[2];
        // O_CLOEXEC keeps both ends out of the child. The dup2 below gives the child its own copy
        // of the write end as stdout, and that copy carries no close-on-exec flag.
        if (pipe2(pipeEnds, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe2 failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
        const std::string fileArgument = file.string();
        const std::string roundArgument = std::to_string(firstRound);
        // The writer program gets the database file and the first round number to use; the casts
        // only satisfy posix_spawn's non-const argv.
        char* argv[] = {const_cast<char*>(HALVORIN_CRASH_WRITER), const_cast<char*>(fileArgument.c_str()),
                        const_cast<char*>(roundArgument.c_str()), nullptr};
        const int result = posix_spawn(&m_pid, HALVORIN_CRASH_WRITER, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent drops its write end so that, once the child dies, no writer of the pipe is
        // left and read() returns 0.
        close(pipeEnds[1]);
        m_output = pipeEnds[0];
        if (result != 0) {
            close(m_output);
            throw std::runtime_error("cannot start the crash writer");
        }
    }
    ~Writer() {
        kill();
        close(m_output);
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Reads acknowledgements until `count` more have come (a negative count: all) or the writer's output ends;
    // false when 20 s pass first.
    bool readAcknowledgements(Acknowledged& acknowledged, int count) {
        // One deadline covers the whole call, not each read.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (count != 0) {
            // Complete lines buffered by earlier reads are used first; a trailing partial line
            // waits in m_pending for the rest.
            std::size_t end = m_pending.find('\n');
            if (end != std::string::npos) {
                acknowledged.take(m_pending.substr(0, end));
                m_pending.erase(0, end + 1);
                --count;
                continue;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - std::chrono::steady_clock::now());
            pollfd descriptor{m_output, POLLIN, 0};
            // The remaining time is recomputed on each pass so poll never waits past the deadline;
            // a poll timeout (0) is the failure.
            if (left.count() <= 0 || poll(&descriptor, 1, static_cast<int>(left.count())) == 0) {
                return false;
            }
            char buffer[4096];
            const ssize_t got = read(m_output, buffer, sizeof buffer);
            // End of output means the child has exited, so fewer than count lines is still
            // success; with a negative count this is the only way to return true.
            if (got == 0) {
                return true;
            }
            if (got > 0) {
                m_pending.append(buffer, static_cast<std::size_t>(got));
            } else if (errno != EINTR) {
                return false;
            }
        }
        return true;
    }

    // SIGKILL, then the exit status is collected.
    void kill() {
        if (m_pid <= 0) {
            return;
        }
        ::kill(m_pid, SIGKILL);
        int status = 0;
        // Reaping the child leaves no zombie and ensures it has terminated before the file is
        // reopened. Setting m_pid to -1 makes a second call, such as the destructor's, do nothing.
        while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
    int m_output = -1;
    std::string m_pending;
};

std::set<long> roundsIn(testsupport::RawDatabase& raw, const std::string& query) {
    std::set<long> rounds;
    for (const std::string& value : raw.column(query)) {
        // std::stol throws on a value that is not a number, which fails the test.
        rounds.insert(std::stol(value));
    }
    return rounds;
}

// Only checks that acknowledged rounds are stored; extra stored rounds, written but not
// acknowledged before the kill, are allowed. Just the first missing round of each kind is
// reported.
void expectContains(const std::set<long>& stored, const std::set<long>& acknowledged, const char* what) {
    for (const long round : acknowledged) {
        if (!stored.contains(round)) {
            ADD_FAILURE() << what << " of round " << round << " returned before the kill but is gone";
            return;
        }
    }
}

// A writer storing polls, outbox items and rule saves is killed with SIGKILL at random moments, its opening
// included. After each kill the file opens, SQLite finds it whole, and every write whose call had returned is
// there.
TEST(CrashConsistency, everyReturnedWriteSurvivesAKillAndTheFileStaysWhole) {
    constexpr int kKills = 30;
    testsupport::ScratchFolder scratch;
    const fs::path file = scratch.path() / "halvorin.sqlite";
    std::mt19937 random(20261213);
    // Zero acknowledgements is possible, which puts the kill during the writer's opening of the
    // file.
    std::uniform_int_distribution<int> acknowledgements(0, 24);
    std::uniform_int_distribution<int> extraMicroseconds(0, 3000);
    Acknowledged acknowledged;

    for (int kill = 0; kill < kKills; ++kill) {
        {
            // The new writer starts above the highest round acknowledged so far. The enclosing
            // block ends the writer before the file is reopened.
            Writer writer(file, acknowledged.lastRound + 2);
            ASSERT_TRUE(writer.readAcknowledgements(acknowledged, acknowledgements(random)))
                << "the writer stopped answering";
            std::this_thread::sleep_for(std::chrono::microseconds(extraMicroseconds(random)));
            writer.kill();
            // Lines the child printed before dying still count, since each names a call that had
            // returned.
            ASSERT_TRUE(writer.readAcknowledgements(acknowledged, -1));
        }

        TelemetryDatabase reopened(file);
        EXPECT_NO_THROW(reopened.loadAlertRules()) << "after kill " << kill;
        testsupport::RawDatabase raw(file);
        ASSERT_EQ(raw.text("PRAGMA integrity_check"), "ok") << "after kill " << kill;
        // Maps each host snapshot's captured_at back to a round by subtracting a fixed base and
        // dividing by 10. A snapshot counts only when it has exactly four GPU rows, so a poll with
        // missing children is not counted as stored.
        expectContains(roundsIn(raw, "SELECT CAST(ROUND((captured_at - 1800000000.0) / 10) AS INTEGER) FROM "
                                     "host_snapshots h WHERE (SELECT COUNT(*) FROM gpu_snapshots g WHERE "
                                     "g.host_snapshot_id = h.id) = 4"),
                       acknowledged.polls, "poll");
        // "crash-item-" is 11 characters, so SUBSTR from position 12 leaves the round number; the
        // rule query below works the same way with "crash-rule-".
        expectContains(roundsIn(raw, "SELECT SUBSTR(deduplication_key, 12) FROM sync_outbox WHERE deduplication_key "
                                     "LIKE 'crash-item-%'"),
                       acknowledged.items, "outbox item");
        expectContains(roundsIn(raw, "SELECT SUBSTR(id, 12) FROM alert_rules WHERE id LIKE 'crash-rule-%'"),
                       acknowledged.rules, "rule save");
    }
    // Guards against a run where no poll was ever acknowledged and the checks above proved
    // nothing.
    EXPECT_GT(acknowledged.polls.size(), 0U);
}

} // namespace
} // namespace halvorin
