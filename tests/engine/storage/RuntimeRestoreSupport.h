#pragma once

#include "core/Model.h"
#include "core/ServerRuntime.h"

#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace halvorin::testsupport {

// A history point as plain numbers, printed in full when two histories disagree.
struct Sample {
    double date = 0;
    double utilization = 0;
    double memoryFraction = 0;

    friend bool operator==(const Sample&, const Sample&) = default;
    friend std::ostream& operator<<(std::ostream& out, const Sample& sample);
};

using Samples = std::map<std::string, std::vector<Sample>>;

Samples samples(const GPUHistory& history);

// Writes snapshot rows column by column as the schema declares them, for arranging what a restore reads.
class SnapshotRowWriter {
public:
    explicit SnapshotRowWriter(SQLite::Database& db)
        : m_db(db) {}

    // Returns the host row's id.
    std::int64_t addHost(const std::string& serverID, double capturedAt, const std::string& hostname,
                         std::int64_t latencyMilliseconds);
    void addGPU(std::int64_t hostID, const std::string& serverID, double capturedAt, const GPUDevice& gpu);
    void addProcess(std::int64_t hostID, const std::string& serverID, double capturedAt,
                    const GPUProcessRecord& process);

private:
    SQLite::Database& m_db;
};

} // namespace halvorin::testsupport
