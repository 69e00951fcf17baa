#include "storage/DatabaseQueue.h"

#include "StorageTestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace halvorin {
namespace {

using testsupport::ScratchFolder;

constexpr std::uintmax_t kFrameBytes = 24 + 4096; // a frame's header and one page

struct CheckpointCase {
    const char* name;
    int rowsPerCommit; // each row fills a page of its own
    int commits;
    int fewestFrames; // the log's length, in frames, that the file must have reached
    int mostFrames;   // and must not have passed
};

class Checkpoint : public ::testing::TestWithParam<CheckpointCase> {};

// A checkpoint copies the log back and the log starts again from its first frame, so the log file's length tells the
// longest the log became.
TEST_P(Checkpoint, logLength) {
    const CheckpointCase& row = GetParam();
    const ScratchFolder folder;
    const std::filesystem::path file = folder.path() / "log.sqlite";
    const sql::Migration table{"pages", {"CREATE TABLE pages (payload BLOB NOT NULL)"}};
    sql::DatabaseQueue queue(file, std::span(&table, 1));
    for (int commit = 0; commit < row.commits; ++commit) {
        queue.write([&](sql::Connection& db) {
            for (int page = 0; page < row.rowsPerCommit; ++page) {
                db.execute("INSERT INTO pages VALUES (zeroblob(3500))");
            }
        });
    }
    const auto frames = static_cast<int>(std::filesystem::file_size(file.string() + "-wal") / kFrameBytes);
    EXPECT_GE(frames, row.fewestFrames);
    EXPECT_LE(frames, row.mostFrames);
}

INSTANTIATE_TEST_SUITE_P(
    WriteAheadLog, Checkpoint,
    ::testing::Values(
        // Polls rewrite the same pages: a longer log copies each of them once for more polls. The commits write about
        // 5,000 frames in all, so a log that small commits never checkpoint passes the upper bound.
        CheckpointCase{"smallCommitsCheckpointFromFourThousandFrames", 5, 700, 4000, 4100},
        // Bulk steps write distinct pages: the commit that checkpoints them waits for a thousand pages, not four.
        CheckpointCase{"bulkCommitsCheckpointFromAThousandFrames", 100, 30, 900, 1200}),
    [](const auto& row) { return std::string(row.param.name); });

} // namespace
} // namespace halvorin
