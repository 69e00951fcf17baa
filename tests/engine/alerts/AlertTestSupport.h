#pragma once

#include "alerts/NotificationEventSink.h"
#include "core/AlertModels.h"
#include "core/Model.h"
#include "platform/Clock.h"
#include "storage/TelemetryDatabase.h"

#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace halvorin {
// Readable failure messages.
void PrintTo(const PersistedRuleEvaluationState& state, std::ostream* out);
void PrintTo(const CloudAlertEvent& event, std::ostream* out);
} // namespace halvorin

namespace halvorin::testsupport {

// Keeps every event it is sent, and runs `onSend` (when set) first, on the sending thread.
class RecordingSink final : public NotificationEventSink {
public:
    void send(const CloudAlertEvent& event) override;
    std::vector<CloudAlertEvent> events() const;
    std::vector<std::string> eventIDs() const;
    std::function<void(const CloudAlertEvent&)> onSend;

private:
    mutable std::mutex m_mutex;
    std::vector<CloudAlertEvent> m_events;
};

// The database as a plain SnapshotRepository that stores no rules: the evaluator's variant without a rule store.
class RepositoryWithoutRules : public SnapshotRepository {
public:
    explicit RepositoryWithoutRules(std::shared_ptr<TelemetryDatabase> db)
        : m_db(std::move(db)) {}
    void saveServers(const std::vector<ServerConfiguration>& servers) override { m_db->saveServers(servers); }
    void saveSnapshot(const HostSnapshot& snapshot, const ServerConfiguration& server) override {
        m_db->saveSnapshot(snapshot, server);
    }
    std::unordered_map<UUID, ServerRuntime> loadRuntimes(const std::vector<ServerConfiguration>& servers,
                                                         Date now) override {
        return m_db->loadRuntimes(servers, now);
    }
    bool importLegacyHistoryIfNeeded(const HistoryArchive& archive) override {
        return m_db->importLegacyHistoryIfNeeded(archive);
    }
    std::optional<PersistedAlertState> loadAlertState(const std::string& key) override {
        return m_db->loadAlertState(key);
    }
    void saveAlertState(const PersistedAlertState& state) override { m_db->saveAlertState(state); }
    void removeAlertState(const std::string& key) override { m_db->removeAlertState(key); }
    std::optional<std::string> loadCursor(const UUID& serverID, const std::string& stream) override {
        return m_db->loadCursor(serverID, stream);
    }
    void saveCursor(const std::string& cursor, const UUID& serverID, const std::string& stream) override {
        m_db->saveCursor(cursor, serverID, stream);
    }
    void enqueueSync(const std::string& recordType, const std::string& recordID, const std::string& operation,
                     const std::vector<std::uint8_t>& payload, const std::string& deduplicationKey,
                     Date createdAt) override {
        m_db->enqueueSync(recordType, recordID, operation, payload, deduplicationKey, createdAt);
    }
    std::vector<SyncOutboxItem> pendingSyncItems(std::int64_t limit, Date now) override {
        return m_db->pendingSyncItems(limit, now);
    }
    void markSyncItemCompleted(const SyncOutboxItem& item) override { m_db->markSyncItemCompleted(item); }
    void markSyncItemFailed(const SyncOutboxItem& item, std::int64_t attemptCount, Date nextAttemptAt) override {
        m_db->markSyncItemFailed(item, attemptCount, nextAttemptAt);
    }
    void recordAlertEvent(const CloudAlertEvent& event) override { m_db->recordAlertEvent(event); }

protected:
    std::shared_ptr<TelemetryDatabase> m_db;
};

// The database as a rule store into which a test injects rules the database could not hold (numbers that are not
// finite) and failing commits and writes, and which counts the reads and writes of alert states (rule states and
// idle starts) that reach it.
class InjectingRuleStore final : public RepositoryWithoutRules, public AlertRulePersistence {
public:
    using RepositoryWithoutRules::RepositoryWithoutRules;

    std::vector<ExperimentAlertRule> rules; // returned as the stored rules
    std::atomic<bool> failCommits = false;
    // Rule-state saves and idle-start saves and removals throw.
    std::atomic<bool> failStateWrites = false;
    std::atomic<int> stateReads = 0;
    std::atomic<int> stateWrites = 0; // commits included

    std::optional<PersistedAlertState> loadAlertState(const std::string& key) override {
        ++stateReads;
        return m_db->loadAlertState(key);
    }
    void saveAlertState(const PersistedAlertState& state) override {
        enterStateWrite();
        m_db->saveAlertState(state);
    }
    void removeAlertState(const std::string& key) override {
        enterStateWrite();
        m_db->removeAlertState(key);
    }

    std::vector<ExperimentAlertRule> loadAlertRules() override { return rules; }
    std::vector<ExperimentAlertRule> loadAlertRulesIncludingDeleted() override { return rules; }
    void saveAlertRule(const ExperimentAlertRule& rule) override { m_db->saveAlertRule(rule); }
    void deleteAlertRule(const std::string& id, Date at) override { m_db->deleteAlertRule(id, at); }
    void mergeCloudAlertRules(const std::vector<ExperimentAlertRule>& cloud) override {
        m_db->mergeCloudAlertRules(cloud);
    }
    std::optional<PersistedRuleEvaluationState> loadRuleEvaluationState(const std::string& key) override {
        ++stateReads;
        return m_db->loadRuleEvaluationState(key);
    }
    void saveRuleEvaluationState(const PersistedRuleEvaluationState& state) override {
        enterStateWrite();
        m_db->saveRuleEvaluationState(state);
    }
    bool commitRuleAlert(const CloudAlertEvent& event, const PersistedRuleEvaluationState& state) override {
        ++stateWrites;
        if (failCommits) {
            throw std::runtime_error("disk I/O error");
        }
        return m_db->commitRuleAlert(event, state);
    }

private:
    void enterStateWrite() {
        ++stateWrites;
        if (failStateWrites) {
            throw std::runtime_error("disk I/O error");
        }
    }
};

// A real database in a temporary folder, a manual clock and a recording sink.
class AlertDatabaseTest : public ::testing::Test {
public:
    static constexpr double kStart = 1'750'000'000.0;

protected:
    TemporaryFolder m_folder{"halvorin-alerts"};
    std::filesystem::path m_file = m_folder.path() / "halvorin.sqlite";
    ManualClock m_clock{kStart};
    std::shared_ptr<TelemetryDatabase> m_db = std::make_shared<TelemetryDatabase>(m_file, m_clock);
    std::shared_ptr<RecordingSink> m_sink = std::make_shared<RecordingSink>();

    void SetUp() override;

    // Event ids in the alert log, and those whose "AlertEvent" record waits in the outbox, in id order.
    std::vector<std::string> storedEventIDs() const;
    std::vector<std::string> queuedEventIDs();
    bool isStored(const std::string& eventID) const;
    std::optional<PersistedRuleEvaluationState> ruleState(const std::string& key) {
        return m_db->loadRuleEvaluationState(key);
    }
    std::vector<std::string> postedIDs() const { return m_sink->eventIDs(); }
    // Stores `rules` and returns the repository for a notifier: the database, or the database without its rule store.
    std::shared_ptr<SnapshotRepository> repositoryWith(const std::vector<ExperimentAlertRule>& rules,
                                                       bool withoutRuleStore);
};

} // namespace halvorin::testsupport
