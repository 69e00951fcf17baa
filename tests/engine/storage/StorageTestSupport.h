#pragma once

#include "core/Date.h"

#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace halvorin::testsupport {

// A fresh folder under the system's temporary folder, removed with everything in it.
class ScratchFolder {
public:
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

std::string fileBytes(const std::filesystem::path& file);
void writeBytes(const std::filesystem::path& file, std::string_view bytes);
// The permission bits (for example 0700).
unsigned permissionBits(const std::filesystem::path& path);
std::vector<std::uint8_t> bytes(std::string_view text);
// Runs `program` with `arguments` (after its own name) and waits for it to end; its wait status.
int runProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments);

// A second connection to a database file, for arranging rows and looking at them the way the program cannot.
class RawDatabase {
public:
    explicit RawDatabase(const std::filesystem::path& file);

    SQLite::Database& db() { return m_db; }
    void exec(const std::string& statements) { m_db.exec(statements); }
    std::int64_t count(const std::string& table);
    std::int64_t integer(const std::string& query);
    double real(const std::string& query);
    std::string text(const std::string& query);
    // Every row of a one-column query.
    std::vector<std::string> column(const std::string& query);

    // Rows of the monitoring tables; host rows return their id.
    std::int64_t insertHost(const std::string& serverID, double capturedAt);
    void insertGPU(std::int64_t hostID, const std::string& serverID, double capturedAt, const std::string& gpuUUID);
    void insertProcess(std::int64_t hostID, const std::string& serverID, double capturedAt, const std::string& gpuUUID,
                       std::int64_t pid);
    void insertBucket(const std::string& serverID, const std::string& gpuUUID, double bucketAt, double sampleAt);
    void insertAlertEvent(const std::string& eventID, double createdAt);

private:
    SQLite::Database m_db;
};

} // namespace halvorin::testsupport
