#pragma once

#include "core/Date.h"
#include "platform/Clock.h"
#include "storage/StorageInterfaces.h"
#include "storage/StorageRecords.h"
#include "sync/CloudSyncState.h"
#include "sync/FirebaseHubConfiguration.h"
#include "sync/SyncTransport.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace halvorin {

// What the sync engine publishes, read as one value.
struct CloudSyncStatus {
    CloudSyncState state = CloudSyncState::stopped();
    // When an outbox item was last written to the cloud and removed here, or a remote deletion finished.
    std::optional<Date> lastSuccessfulSyncAt;
    // Outbox rows waiting, at most one pass's worth (50).
    std::int64_t pendingItemCount = 0;

    friend bool operator==(const CloudSyncStatus&, const CloudSyncStatus&) = default;
};

struct CloudSyncOptions {
    // The loop's pause after a pass, and after a pass that left the engine unavailable.
    std::chrono::milliseconds pause = std::chrono::seconds(5);
    std::chrono::milliseconds unavailablePause = std::chrono::seconds(30);
    // Called, with no lock held, after every change of the published status.
    std::function<void()> changed;
    // The bundle's information dictionary; its "CFBundleShortVersionString" goes into the heartbeat.
    SettingLookup bundle;
};

// The sync engine: drains the outbox into one transport in passes, queues this hub's heartbeat, pulls the alert
// rules stored in the cloud, and carries pairing, unpairing and remote deletion to the transport. Thread-safe; its
// loop runs on a thread of its own between start() and stop(). No lock is held across a call into the transport,
// the database or the change callback, so those may interleave: whichever sets the state last wins.
class CloudSyncCoordinator {
public:
    static constexpr const char* kLoopThreadName = "halvorin-sync";
    static constexpr std::int64_t kBatchLimit = 50;
    static constexpr double kHeartbeatInterval = 30;
    static constexpr double kHeartbeatLease = 90;
    static constexpr double kRuleFetchInterval = 30;
    static constexpr double kLatestSnapshotInterval = 30;
    static constexpr double kMaximumRetryDelay = 300;
    static constexpr Date kDistantPast{-62135596800.0};
    static constexpr Date kDistantFuture{64092211200.0};

    // `persistence`, `transport` and `clock` must outlive the coordinator. Fetched rules are merged into
    // `persistence` when it is also an AlertRulePersistence. Starts nothing.
    CloudSyncCoordinator(SnapshotRepository& persistence, SyncTransport& transport,
                         const Clock& clock = SystemClock::shared(), CloudSyncOptions options = {});
    // Stops the loop and waits for a pass in progress to end.
    ~CloudSyncCoordinator();
    CloudSyncCoordinator(const CloudSyncCoordinator&) = delete;
    CloudSyncCoordinator& operator=(const CloudSyncCoordinator&) = delete;

    // Keeps the collector identifier (also when the loop runs already) and starts the loop unless it runs.
    void start(const std::string& collectorID);
    // Asks the loop to end and sets the state to stopped; does not wait for a pass in progress.
    void stop();
    // One pass. Never throws: failures end in the state. Returns at once when a pass is running already.
    void processNow();
    // Removes this user's synced data from the cloud; the local outbox stays. Errors are rethrown.
    void deleteAllSyncedData();
    // Pairs through the transport, prepares again and runs a pass. Errors are rethrown.
    void pair(const std::string& code, const std::string& collectorID, const std::string& collectorName);
    // Forgets the pairing through the transport; the state then asks for a pairing code. Errors are rethrown.
    void unpair();

    // When a failed item is due again: the cloud's own retry-after wait when the error carries one, else
    // min(5 × 2^(n−1), 300) seconds after `now`, n being the item's failed attempts including this one.
    static Date nextAttemptDate(const std::exception* error, std::int64_t attemptCount, Date now);

    CloudSyncStatus status() const;
    CloudSyncState state() const;
    std::optional<Date> lastSuccessfulSyncAt() const;
    std::int64_t pendingItemCount() const;

private:
    void runLoop(std::stop_token stopToken);
    void runPass(const std::stop_token& stopToken);
    bool beginPass();
    void endPass();
    // Returns false when the pass was stopped between items.
    bool sendItems(const std::vector<SyncOutboxItem>& items, const std::stop_token& stopToken,
                   std::optional<std::string>& recordedError);
    void sendItem(const SyncOutboxItem& item, std::optional<std::string>& recordedError);
    void recordFailure(const SyncOutboxItem& item, const std::exception* error, const std::string& message,
                       std::optional<std::string>& recordedError);
    bool isHeldBack(const SyncOutboxItem& item, Date now);
    void prepareIfNeeded();
    void enqueueCollectorHeartbeat();
    void fetchAlertRulesIfNeeded();
    void failPass(const std::string& message);
    std::string appVersion() const;
    Date now() const { return Date{m_clock.wallSeconds()}; }

    // Applies `change` under the lock and, when the published status moved, calls the change callback after.
    template <typename Change> void publish(Change change);

    SnapshotRepository& m_persistence;
    SyncTransport& m_transport;
    AlertRulePersistence* m_alertRulePersistence;
    const Clock& m_clock;
    const CloudSyncOptions m_options;

    mutable std::mutex m_mutex;
    CloudSyncStatus m_status;
    bool m_isPrepared = false;
    bool m_isProcessing = false;
    std::string m_collectorID;
    Date m_lastHeartbeatEnqueuedAt = kDistantPast;
    Date m_lastAlertRuleFetchAt = kDistantPast;
    std::unordered_map<std::string, Date> m_lastSnapshotSyncAt;
    std::optional<std::jthread> m_loop;
    // Loops asked to stop whose pass may still run; joined when the coordinator ends.
    std::vector<std::jthread> m_stoppedLoops;
    std::condition_variable_any m_wake;
};

} // namespace halvorin
