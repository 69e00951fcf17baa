/*
 * Checks readHistoryArchiveFile on the JSON history file. It reads every server and GPU, shifts
 * each point's date by a fixed offset, and ignores unknown keys. It also reads back archives
 * written by dumpJson(toJson(...)) unchanged. The LegacyFile fixture makes a private folder with
 * mkdtemp, writes given text as history-v1.json there, and removes the folder afterwards.
 * UnreadableLegacyFile feeds malformed files, each holding one well-formed server besides the
 * flaw, and expects an empty archive for the whole file.
 */
#include "core/HistoryArchive.h"

#include "support/CaseName.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

namespace halvorin {
namespace {

namespace fs = std::filesystem;

const std::string kServerKey = "6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B";
const std::string kGPU = "GPU-8e1f7c2a-55aa-4c1e-9d3b-0f6a2b7c9e11";

class LegacyFile : public ::testing::Test {
protected:
    LegacyFile() {
        // mkdtemp replaces the XXXXXX in place, so the writable buffer of pattern ends up holding
        // the created folder's name.
        std::string pattern = (fs::temp_directory_path() / "halvorin-archive-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            // Throwing from the constructor keeps a test from running without its folder.
            throw std::runtime_error("mkdtemp failed");
        }
        m_folder = pattern;
    }
    ~LegacyFile() override {
        // The error_code overload keeps the destructor from throwing if removal fails.
        std::error_code ignored;
        fs::remove_all(m_folder, ignored);
    }

    fs::path write(const std::string& text) {
        const fs::path file = m_folder / "history-v1.json";
        // Binary mode writes the bytes unchanged, which the invalid-UTF-8 case needs. The
        // temporary stream is flushed and closed at the end of the statement, before anything
        // reads the file.
        std::ofstream(file, std::ios::binary) << text;
        return file;
    }

    fs::path m_folder;
};

TEST_F(LegacyFile, readsEveryServerAndGPUWithDatesFromTheReferenceEpoch) {
    // The extra "version" and "note" keys must be ignored, the point id is accepted in either
    // letter case, and an empty GPU list and an empty server must still appear in the result.
    const fs::path file = write(R"({"version": 3, "servers": {
        ")" + kServerKey + R"(": {
            ")" + kGPU + R"(": [
                {"id": "0b7e3c1a-2f4d-4e5a-9c6b-7d8e9f0a1b2c", "date": 740000000.25, "utilization": 97,
                 "memoryFraction": 0.5, "note": "ignored"},
                {"id": "0B7E3C1A-2F4D-4E5A-9C6B-7D8E9F0A1B2C", "date": 0, "utilization": 12.5, "memoryFraction": 1}
            ],
            "GPU-empty": []
        },
        "old-key": {}
    }})");

    HistoryArchive expected;
    // Worked example: "date": 740000000.25 reads as Date{978307200.0 + 740000000.25} and "date": 0
    // as Date{978307200.0}, while integer utilizations come back as doubles.
    expected.servers[kServerKey][kGPU] = {{Date{978307200.0 + 740000000.25}, 97, 0.5}, {Date{978307200.0}, 12.5, 1}};
    expected.servers[kServerKey]["GPU-empty"] = {};
    expected.servers["old-key"] = {};
    EXPECT_EQ(readHistoryArchiveFile(file), expected);
}

TEST_F(LegacyFile, writtenArchiveReadsBackUnchanged) {
    HistoryArchive archive;
    // The fractional and negative dates require the writer to keep full precision and sign, since
    // the read-back archive must compare exactly equal.
    archive.servers[kServerKey][kGPU] = {{Date{1'718'000'000.123456789}, 33.3, 0.1}, {Date{1'718'000'060.5}, 0, 0}};
    archive.servers["second"]["GPU-1"] = {{Date{-5.75}, 100, 0.99}};

    EXPECT_EQ(readHistoryArchiveFile(write(dumpJson(toJson(archive)))), archive);
}

struct UnreadableCase {
    const char* name;
    std::optional<std::string> content; // none: no file at all
};

class UnreadableLegacyFile : public LegacyFile, public ::testing::WithParamInterface<UnreadableCase> {};

// Every file below also holds a well-formed server, so a reader that keeps the parts it can read fails here.
TEST_P(UnreadableLegacyFile, isAnEmptyArchiveAsAWhole) {
    // The missing-file case passes the path without writing it, so the reader sees no file at all.
    const fs::path file = GetParam().content ? write(*GetParam().content) : m_folder / "history-v1.json";
    EXPECT_EQ(readHistoryArchiveFile(file), HistoryArchive{});
}

const std::string kGoodServer = R"("GOOD": {"GPU-0": [{"id": "0B7E3C1A-2F4D-4E5A-9C6B-7D8E9F0A1B2C", "date": 1, )"
                                R"("utilization": 1, "memoryFraction": 0.1}]})";

std::string withBadServer(const std::string& bad) {
    // Example: withBadServer("7") gives {"servers": {"GOOD": {...}, "BAD": 7}}, a valid document
    // in which only one server is malformed.
    return R"({"servers": {)" + kGoodServer + R"(, "BAD": )" + bad + "}}";
}

std::string withBadPoint(const std::string& point) {
    return withBadServer(R"({"GPU-0": [)" + point + "]}");
}

// Each case breaks the file at a different level: the JSON text, the servers object, one server,
// one GPU's point list, one point's fields, or a byte that is not valid UTF-8 inside a key.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnreadableLegacyFile,
    ::testing::Values(
        UnreadableCase{"missingFile", std::nullopt}, UnreadableCase{"emptyFile", ""},
        UnreadableCase{"truncatedJSON", R"({"servers": {)" + kGoodServer},
        UnreadableCase{"serversMissing", R"({"history": {)" + kGoodServer + "}}"},
        UnreadableCase{"serversNull", R"({"servers": null, "other": {)" + kGoodServer + "}}"},
        UnreadableCase{"serversAnArray", R"({"servers": [{)" + kGoodServer + "}]}"},
        UnreadableCase{"serverNotAnObject", withBadServer("7")},
        UnreadableCase{"gpuPointsNotAnArray", withBadServer(R"({"GPU-0": {}})")},
        UnreadableCase{"pointWithoutMemoryFraction",
                       withBadPoint(R"({"id": "0B7E3C1A-2F4D-4E5A-9C6B-7D8E9F0A1B2C", "date": 1, "utilization": 1})")},
        UnreadableCase{"pointIDNotAUUID",
                       withBadPoint(R"({"id": "7", "date": 1, "utilization": 1, "memoryFraction": 0})")},
        UnreadableCase{"dateAsText", withBadPoint(R"({"id": "0B7E3C1A-2F4D-4E5A-9C6B-7D8E9F0A1B2C", )"
                                                  R"("date": "2024-06-10", "utilization": 1, "memoryFraction": 0})")},
        UnreadableCase{"invalidUTF8", withBadServer("{\"GPU-\xff\": []}")}),
    testsupport::CaseName{});

} // namespace
} // namespace halvorin
