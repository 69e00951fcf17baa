#pragma once

#include "platform/Clock.h"
#include "storage/TelemetryDatabase.h"
#include "sync/CloudSyncCoordinator.h"

#include "SyncTestSupport.h"
#include "support/TemporaryFolder.h"

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace halvorin::testsupport {

// The real outbox in a temporary folder, a scripted transport and a clock that moves only when told to.
class SyncFixture : public ::testing::Test {
protected:
    // A time whose fraction has no short decimal form, so any rounding on the way breaks the outbox's guards.
    static constexpr double kStart = 1'800'000'000.123456789;

    TemporaryFolder m_folder{"halvorin-sync"};
    std::filesystem::path m_file = m_folder.path() / TelemetryDatabase::kFileName;
    ManualClock m_clock{kStart};
    TelemetryDatabase m_db{m_file, m_clock};
    ScriptedTransport m_transport;
    std::atomic<int> m_changes{0};

    CloudSyncOptions options() {
        CloudSyncOptions options;
        options.changed = [this] {
            ++m_changes;
        };
        return options;
    }

    void enqueue(const std::string& recordType, const std::string& recordID, const std::string& payload,
                 double createdAt = kStart) {
        m_db.enqueueSync(recordType, recordID, "save", bytes(payload), recordID, Date{createdAt});
    }

    // Every outbox row, due or not, oldest first.
    std::vector<SyncOutboxItem> outbox() { return m_db.pendingSyncItems(100000, CloudSyncCoordinator::kDistantFuture); }

    std::vector<std::string> outboxIDs() {
        std::vector<std::string> ids;
        for (const auto& item : outbox()) {
            ids.push_back(item.recordID);
        }
        return ids;
    }

    // A second connection, for faults the program cannot make: a trigger that refuses some writes.
    void execRaw(const std::string& statements) {
        SQLite::Database raw(m_file.string(), SQLite::OPEN_READWRITE);
        raw.exec(statements);
    }
};

} // namespace halvorin::testsupport
