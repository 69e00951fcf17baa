/*
 * Support for storage tests. ScratchFolder makes a unique temporary directory and deletes it with
 * everything inside. Free functions read and write a file's raw bytes, read a path's permission
 * bits, and run a program and wait for it to finish. RawDatabase opens an existing SQLite file
 * directly, runs scalar and single-column queries, and inserts fixture rows. insertHost returns
 * the row id that insertGPU and insertProcess take as their host snapshot link.
 */
#include "StorageTestSupport.h"

#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include <cerrno>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

// Declared so that posix_spawn can hand the test process's own environment to the child.
extern char** environ;

namespace halvorin::testsupport {

namespace fs = std::filesystem;

ScratchFolder::ScratchFolder() {
    // mkdtemp replaces the trailing XXXXXX in this buffer in place, so after success pattern holds
    // the created directory's path.
    std::string pattern = (fs::temp_directory_path() / "halvorin-storage-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    m_path = pattern;
}

ScratchFolder::~ScratchFolder() {
    // Every filesystem error lands here, so the destructor never throws and a failed step is
    // simply skipped.
    std::error_code ignored;
    // Tests may have taken permissions away; give them back so that everything can go.
    for (auto it = fs::recursive_directory_iterator(m_path, ignored); it != fs::recursive_directory_iterator();
         it.increment(ignored)) {
        // Adding owner read, write and execute lets a directory that a test locked be entered and
        // emptied before removal.
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::remove_all(m_path, ignored);
}

std::string fileBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    // With the stream opened at its end, tellg gives the file size. A file that cannot be opened
    // reports -1, which is clamped to 0, so the result is an empty string.
    std::string bytes(static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
    in.seekg(0);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

void writeBytes(const fs::path& file, std::string_view bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

unsigned permissionBits(const fs::path& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) {
        throw std::runtime_error("stat failed: " + path.string());
    }
    // The mask keeps permission, setuid, setgid and sticky bits and drops the file-type bits; for
    // example 0100644 becomes 0644.
    return status.st_mode & 07777U;
}

std::vector<std::uint8_t> bytes(std::string_view text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

int runProgram(const fs::path& program, const std::vector<std::string>& arguments) {
    // argv holds pointers into texts, so texts must stay alive and unresized until the spawn call
    // has returned.
    std::vector<std::string> texts{program.string()};
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& text : texts) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so program must be a path to the file itself.
    if (posix_spawn(&pid, texts.front().c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        throw std::runtime_error("cannot start " + program.string());
    }
    int status = 0;
    // The wait is retried if a signal interrupts it. The raw wait status is returned, not the exit
    // code.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            throw std::runtime_error("waitpid failed");
        }
    }
    return status;
}

// Opened without the create flag, so the database file must already exist.
RawDatabase::RawDatabase(const fs::path& file)
    : m_db(file.string(), SQLite::OPEN_READWRITE) {}

std::int64_t RawDatabase::count(const std::string& table) {
    // The table name is pasted into the SQL text as is.
    return integer("SELECT COUNT(*) FROM " + table);
}

std::int64_t RawDatabase::integer(const std::string& query) {
    // execAndGet yields the first column of the first result row.
    return m_db.execAndGet(query).getInt64();
}

double RawDatabase::real(const std::string& query) {
    return m_db.execAndGet(query).getDouble();
}

std::string RawDatabase::text(const std::string& query) {
    return m_db.execAndGet(query).getString();
}

std::vector<std::string> RawDatabase::column(const std::string& query) {
    SQLite::Statement statement(m_db, query);
    std::vector<std::string> values;
    while (statement.executeStep()) {
        values.push_back(statement.getColumn(0).getString());
    }
    return values;
}

std::int64_t RawDatabase::insertHost(const std::string& serverID, double capturedAt) {
    SQLite::Statement insert(m_db, "INSERT INTO host_snapshots (server_id, captured_at, hostname, latency_ms) "
                                   "VALUES (?, ?, 'gpu-node', 42)");
    insert.bind(1, serverID);
    insert.bind(2, capturedAt);
    insert.exec();
    // This row id is the hostID that insertGPU and insertProcess expect.
    return m_db.getLastInsertRowid();
}

void RawDatabase::insertGPU(std::int64_t hostID, const std::string& serverID, double capturedAt,
                            const std::string& gpuUUID) {
    // Only the host link, server, time and GPU UUID vary; the other columns are fixed sample
    // values.
    SQLite::Statement insert(m_db, "INSERT INTO gpu_snapshots (host_snapshot_id, server_id, captured_at, gpu_uuid, "
                                   "gpu_index, name, utilization, memory_used_mib, memory_total_mib, "
                                   "driver_version) VALUES (?, ?, ?, ?, 0, 'NVIDIA H100', 50, 1000, 80000, '550')");
    insert.bind(1, hostID);
    insert.bind(2, serverID);
    insert.bind(3, capturedAt);
    insert.bind(4, gpuUUID);
    insert.exec();
}

void RawDatabase::insertProcess(std::int64_t hostID, const std::string& serverID, double capturedAt,
                                const std::string& gpuUUID, std::int64_t pid) {
    SQLite::Statement insert(m_db, "INSERT INTO process_snapshots (host_snapshot_id, server_id, captured_at, "
                                   "gpu_uuid, gpu_index, pid, process_name, used_memory_mib) "
                                   "VALUES (?, ?, ?, ?, 0, ?, 'python', 900)");
    insert.bind(1, hostID);
    insert.bind(2, serverID);
    insert.bind(3, capturedAt);
    insert.bind(4, gpuUUID);
    insert.bind(5, pid);
    insert.exec();
}

void RawDatabase::insertBucket(const std::string& serverID, const std::string& gpuUUID, double bucketAt,
                               double sampleAt) {
    SQLite::Statement insert(m_db, "INSERT INTO gpu_metric_buckets (server_id, gpu_uuid, bucket_at, sample_at, "
                                   "utilization, memory_fraction) VALUES (?, ?, ?, ?, 30, 0.25)");
    insert.bind(1, serverID);
    insert.bind(2, gpuUUID);
    insert.bind(3, bucketAt);
    insert.bind(4, sampleAt);
    insert.exec();
}

void RawDatabase::insertAlertEvent(const std::string& eventID, double createdAt) {
    SQLite::Statement insert(m_db, "INSERT INTO alert_events (event_id, kind, title, body, created_at) "
                                   "VALUES (?, 'gpu-temperature', 'GPU 온도', '85°C', ?)");
    insert.bind(1, eventID);
    insert.bind(2, createdAt);
    insert.exec();
}

} // namespace halvorin::testsupport
