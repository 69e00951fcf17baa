/*
 * Runs cloud sync passes. A background thread started by start repeats them, and processNow runs
 * one on the caller's thread. Each pass prepares the transport, enqueues a collector heartbeat,
 * sends the outbox items that are due, fetches alert rules and publishes a status. One mutex
 * guards the status, the prepared flag, the loop threads and the timing maps, while transport and
 * persistence calls run outside it. A processing flag lets only one pass run at a time. publish
 * applies a status change under the lock and, when the status moved, calls the changed callback
 * outside the lock. Failed items are rescheduled using the server's retry delay or a backoff.
 */
#include "sync/CloudSyncCoordinator.h"

#include "core/CloudRecordFields.h"
#include "core/ScopeExit.h"
#include "sync/CloudKitError.h"
#include "sync/FirebaseSyncError.h"

#include <pthread.h>

#include <cmath>
#include <limits>
#include <utility>

namespace halvorin {

namespace {

// Shown when something that is not a std::exception stops a pass; nothing in the engine throws such a thing.
constexpr const char* kUnknownFailureText = "알 수 없는 오류가 발생했습니다.";

constexpr double kFirstRetryDelay = 5;

std::vector<std::uint8_t> bytesOf(const std::string& text) {
    return {text.begin(), text.end()};
}

} // namespace

// Alert rules are fetched only when the repository also implements AlertRulePersistence; otherwise
// this pointer stays null and fetching is skipped.
CloudSyncCoordinator::CloudSyncCoordinator(SnapshotRepository& persistence, SyncTransport& transport,
                                           const Clock& clock, CloudSyncOptions options)
    : m_persistence(persistence)
    , m_transport(transport)
    , m_alertRulePersistence(dynamic_cast<AlertRulePersistence*>(&persistence))
    , m_clock(clock)
    , m_options(std::move(options)) {}

CloudSyncCoordinator::~CloudSyncCoordinator() {
    // Threads are moved out under the lock but stopped and joined outside it, because a finishing
    // pass needs the mutex to publish.
    std::vector<std::jthread> loops;
    {
        std::lock_guard lock(m_mutex);
        loops = std::move(m_stoppedLoops);
        if (m_loop) {
            loops.push_back(std::move(*m_loop));
            m_loop.reset();
        }
    }
    for (auto& loop : loops) {
        loop.request_stop();
    }
    // The jthreads join as they go out of scope, each after its current pass.
}

template <typename Change> void CloudSyncCoordinator::publish(Change change) {
    bool moved = false;
    {
        std::lock_guard lock(m_mutex);
        const CloudSyncStatus before = m_status;
        change();
        // The callback runs only when the status differs, and only after the lock is released, so
        // it can call status() without blocking.
        moved = !(before == m_status);
    }
    if (moved && m_options.changed) {
        m_options.changed();
    }
}

void CloudSyncCoordinator::start(const std::string& collectorID) {
    std::lock_guard lock(m_mutex);
    m_collectorID = collectorID;
    // A second start only changes the collector ID that the next heartbeat uses; the running loop
    // goes on.
    if (!m_loop) {
        m_loop.emplace([this](std::stop_token stopToken) { runLoop(std::move(stopToken)); });
    }
}

void CloudSyncCoordinator::stop() {
    publish([this] {
        if (m_loop) {
            m_loop->request_stop();
            // The thread is parked rather than joined. Joining here, under the lock, would wait on
            // a pass that itself waits for this lock; the destructor joins it later.
            m_stoppedLoops.push_back(std::move(*m_loop));
            m_loop.reset();
        }
        m_status.state = CloudSyncState::stopped();
    });
}

void CloudSyncCoordinator::runLoop(std::stop_token stopToken) {
    // Named so that the loop can be told apart in a debugger, ps and tests.
    pthread_setname_np(pthread_self(), kLoopThreadName);
    while (!stopToken.stop_requested()) {
        runPass(stopToken);
        std::unique_lock lock(m_mutex);
        // The pause depends on the state the pass just published.
        const auto pause =
            m_status.state.kind() == CloudSyncState::Kind::unavailable ? m_options.unavailablePause : m_options.pause;
        // Nothing notifies but a stop request, so the wait ends by the pause or by stopping.
        m_wake.wait_for(lock, stopToken, pause, [] { return false; });
    }
}

void CloudSyncCoordinator::processNow() {
    // A default stop token can never be stopped, so a manual pass sends its whole batch. If a pass
    // is already running, this returns at once without waiting for it.
    runPass(std::stop_token{});
}

bool CloudSyncCoordinator::beginPass() {
    std::lock_guard lock(m_mutex);
    // A second caller returns at once instead of waiting, and the running pass's result stands.
    if (m_isProcessing) {
        return false;
    }
    m_isProcessing = true;
    return true;
}

void CloudSyncCoordinator::endPass() {
    std::lock_guard lock(m_mutex);
    m_isProcessing = false;
}

void CloudSyncCoordinator::runPass(const std::stop_token& stopToken) {
    if (!beginPass()) {
        return;
    }
    // The pass's last state and the end of the pass are published together, so whoever sees the final state can
    // start the next pass at once.
    bool ended = false;
    // Covers exits that skip finish, such as a stop request during the item loop, so the
    // processing flag is cleared anyway.
    const ScopeExit clearProcessing([&] {
        if (!ended) {
            endPass();
        }
    });
    const auto finish = [&](auto change) {
        ended = true;
        publish([&] {
            change();
            m_isProcessing = false;
        });
    };
    try {
        prepareIfNeeded();
        enqueueCollectorHeartbeat();
        // Only items due now are read, up to kBatchLimit, so the published count is the size of
        // that batch.
        const std::vector<SyncOutboxItem> items = m_persistence.pendingSyncItems(kBatchLimit, now());
        publish([&] { m_status.pendingItemCount = static_cast<std::int64_t>(items.size()); });
        // When nothing is due, rules are still fetched on their own interval before the pass goes
        // idle.
        if (items.empty()) {
            fetchAlertRulesIfNeeded();
            finish([this] { m_status.state = CloudSyncState::idle(); });
            return;
        }
        publish([this] { m_status.state = CloudSyncState::syncing(); });
        std::optional<std::string> recordedError;
        // After a stop request, the pass ends without publishing a final state and the status
        // stays syncing.
        if (!sendItems(items, stopToken, recordedError)) {
            return;
        }
        fetchAlertRulesIfNeeded();
        // kDistantFuture counts every waiting row, whether due or scheduled for later, still
        // capped at kBatchLimit. For example, three snapshot items held back by their interval
        // with no error recorded leave the state syncing with a count of 3.
        const auto waiting =
            static_cast<std::int64_t>(m_persistence.pendingSyncItems(kBatchLimit, kDistantFuture).size());
        finish([&] {
            m_status.pendingItemCount = waiting;
            // Any item error in the pass makes the whole pass unavailable, even when later items
            // succeeded. The message is that of the last failure.
            if (recordedError) {
                m_status.state = CloudSyncState::unavailable(*recordedError);
            } else {
                m_status.state = waiting > 0 ? CloudSyncState::syncing() : CloudSyncState::idle();
            }
        });
    } catch (const std::exception& error) {
        // A failure outside per-item handling ends the pass here: in preparation, the heartbeat,
        // the outbox read or the rule fetch.
        finish([&] { failPass(error.what()); });
    } catch (...) {
        finish([&] { failPass(kUnknownFailureText); });
    }
}

// Under the lock: a pass that failed outside its item loop prepares again next time.
void CloudSyncCoordinator::failPass(const std::string& message) {
    // With the flag cleared, the next pass calls the transport's prepare again.
    m_isPrepared = false;
    m_status.state = CloudSyncState::unavailable(message);
}

bool CloudSyncCoordinator::sendItems(const std::vector<SyncOutboxItem>& items, const std::stop_token& stopToken,
                                     std::optional<std::string>& recordedError) {
    for (const SyncOutboxItem& item : items) {
        // The check runs before each item, so a stop waits for at most the item in flight.
        if (stopToken.stop_requested()) {
            return false;
        }
        // The time is taken per item, so time spent sending earlier items counts toward a
        // snapshot's interval.
        if (!isHeldBack(item, now())) {
            sendItem(item, recordedError);
        }
    }
    return true;
}

bool CloudSyncCoordinator::isHeldBack(const SyncOutboxItem& item, Date now) {
    // Only latest-snapshot records are held back, per record ID. A held-back item stays in the
    // outbox untouched and is offered again in a later pass.
    if (item.recordType != CloudRecordType::kLatestSnapshot) {
        return false;
    }
    std::lock_guard lock(m_mutex);
    const auto found = m_lastSnapshotSyncAt.find(item.recordID);
    const Date lastSync = found == m_lastSnapshotSyncAt.end() ? kDistantPast : found->second;
    // With no earlier send, kDistantPast makes the gap far larger than the interval, so the first
    // snapshot for an ID goes out.
    return now.secondsSince(lastSync) < kLatestSnapshotInterval;
}

void CloudSyncCoordinator::sendItem(const SyncOutboxItem& item, std::optional<std::string>& recordedError) {
    try {
        m_transport.apply(item);
        m_persistence.markSyncItemCompleted(item);
    } catch (const std::exception& error) {
        recordFailure(item, &error, error.what(), recordedError);
        return;
    } catch (...) {
        recordFailure(item, nullptr, kUnknownFailureText, recordedError);
        return;
    }
    // The success time is taken after the write, and the snapshot time is set under the same lock
    // as the status.
    const Date written = now();
    publish([&] {
        m_status.lastSuccessfulSyncAt = written;
        if (item.recordType == CloudRecordType::kLatestSnapshot) {
            m_lastSnapshotSyncAt[item.recordID] = written;
        }
    });
}

// A write that failed, or succeeded without its local removal, keeps its row for a later attempt.
void CloudSyncCoordinator::recordFailure(const SyncOutboxItem& item, const std::exception* error,
                                         const std::string& message, std::optional<std::string>& recordedError) {
    recordedError = message;
    // The error is null for exceptions that are not std::exception, so the cast gives null and the
    // default backoff applies.
    const auto* cloudError = dynamic_cast<const CloudKitError*>(error);
    if (cloudError != nullptr && cloudError->isZoneLost()) {
        std::lock_guard lock(m_mutex);
        m_isPrepared = false;
    }
    const std::int64_t attempts =
        item.attemptCount < std::numeric_limits<std::int64_t>::max() ? item.attemptCount + 1 : item.attemptCount;
    try {
        m_persistence.markSyncItemFailed(item, attempts, nextAttemptDate(error, attempts, now()));
    } catch (...) {
        // The row stays due and is tried again in the next pass.
    }
}

Date CloudSyncCoordinator::nextAttemptDate(const std::exception* error, std::int64_t attemptCount, Date now) {
    // Any finite delay from the server wins over the backoff, even zero or a negative value; an
    // infinite or NaN delay falls back to the backoff.
    if (const auto* cloudError = dynamic_cast<const CloudKitError*>(error)) {
        const std::optional<double> retryAfter = cloudError->retryAfterSeconds();
        if (retryAfter && std::isfinite(*retryAfter)) {
            return now.adding(*retryAfter);
        }
    }
    // 5, 10, 20, 40, 80, 160, then 300 seconds; the doubling stops before it could overflow.
    const std::int64_t doublings = attemptCount > 1 ? attemptCount - 1 : 0;
    if (doublings >= 6) {
        return now.adding(kMaximumRetryDelay);
    }
    return now.adding(
        std::min(kFirstRetryDelay * static_cast<double>(std::int64_t{1} << doublings), kMaximumRetryDelay));
}

void CloudSyncCoordinator::prepareIfNeeded() {
    {
        std::lock_guard lock(m_mutex);
        if (m_isPrepared) {
            return;
        }
    }
    // preparing is published only when a real preparation starts.
    publish([this] { m_status.state = CloudSyncState::preparing(); });
    // If prepare throws, the flag stays false and the error goes to the caller; in a pass, that
    // ends the pass unavailable.
    m_transport.prepare();
    std::lock_guard lock(m_mutex);
    m_isPrepared = true;
}

std::string CloudSyncCoordinator::appVersion() const {
    if (m_options.bundle) {
        // A missing bundle reader or version key gives "development", the same text the schema
        // bootstrap uses.
        if (std::optional<std::string> version = m_options.bundle("CFBundleShortVersionString")) {
            return *version;
        }
    }
    return "development";
}

void CloudSyncCoordinator::enqueueCollectorHeartbeat() {
    std::string collectorID;
    Date lastEnqueued;
    {
        std::lock_guard lock(m_mutex);
        collectorID = m_collectorID;
        lastEnqueued = m_lastHeartbeatEnqueuedAt;
    }
    // No heartbeat is queued until start has given a collector ID.
    if (collectorID.empty()) {
        return;
    }
    const Date queuedAt = now();
    // The interval counts from the last enqueue, not from the last send.
    if (queuedAt.secondsSince(lastEnqueued) < kHeartbeatInterval) {
        return;
    }
    CloudRecordFields record;
    record.values.emplace("schemaVersion", CloudFieldValue::integer(1));
    record.values.emplace("collectorID", CloudFieldValue::string(collectorID));
    record.values.emplace("lastSeen", CloudFieldValue::date(queuedAt));
    record.values.emplace("leaseExpiresAt", CloudFieldValue::date(queuedAt.adding(kHeartbeatLease)));
    record.values.emplace("state", CloudFieldValue::string("collecting"));
    record.values.emplace("platform", CloudFieldValue::string("macOS"));
    record.values.emplace("appVersion", CloudFieldValue::string(appVersion()));
    const std::string recordID = CloudRecordIdentity::collector(collectorID);
    // The fields are encoded as text, and the bytes of that text become the row's payload.
    m_persistence.enqueueSync(std::string(CloudRecordType::kCollectorStatus), recordID, "save",
                              bytesOf(encodeCloudRecordFields(record)), recordID, queuedAt);
    std::lock_guard lock(m_mutex);
    // The time is set only after enqueueSync returns, so a failed enqueue is tried again in the
    // next pass.
    m_lastHeartbeatEnqueuedAt = queuedAt;
}

void CloudSyncCoordinator::fetchAlertRulesIfNeeded() {
    if (m_alertRulePersistence == nullptr) {
        return;
    }
    const Date fetchedAt = now();
    {
        std::lock_guard lock(m_mutex);
        // The time is checked before fetching but stored only after the merge succeeds, so a
        // failed fetch is tried again in the next pass.
        if (fetchedAt.secondsSince(m_lastAlertRuleFetchAt) < kRuleFetchInterval) {
            return;
        }
    }
    m_alertRulePersistence->mergeCloudAlertRules(m_transport.fetchAlertRules());
    std::lock_guard lock(m_mutex);
    m_lastAlertRuleFetchAt = fetchedAt;
}

void CloudSyncCoordinator::deleteAllSyncedData() {
    prepareIfNeeded();
    // Errors from preparation or deletion reach the caller, and no later state is published.
    publish([this] { m_status.state = CloudSyncState::syncing(); });
    m_transport.deleteAllData();
    const Date deletedAt = now();
    publish([&] {
        m_status.lastSuccessfulSyncAt = deletedAt;
        // Resetting the fetch time makes the next pass fetch alert rules at once.
        m_lastAlertRuleFetchAt = kDistantPast;
        m_status.state = CloudSyncState::idle();
    });
}

void CloudSyncCoordinator::pair(const std::string& code, const std::string& collectorID,
                                const std::string& collectorName) {
    publish([this] { m_status.state = CloudSyncState::preparing(); });
    // If pairing throws, the state stays preparing and the error goes to the caller.
    m_transport.pair(code, collectorID, collectorName);
    {
        std::lock_guard lock(m_mutex);
        // The flag is cleared and the fetch time reset before preparing again, so the new pairing
        // is prepared in full and its rules are fetched in the next pass.
        m_isPrepared = false;
        m_lastAlertRuleFetchAt = kDistantPast;
    }
    m_transport.prepare();
    {
        std::lock_guard lock(m_mutex);
        m_isPrepared = true;
    }
    // The pass runs on the calling thread; if a pass is already running, it returns without
    // waiting.
    processNow();
}

void CloudSyncCoordinator::unpair() {
    m_transport.unpair();
    publish([this] {
        m_isPrepared = false;
        m_status.lastSuccessfulSyncAt.reset();
        // The pairing-required text becomes the unavailable message, so the status shows why
        // nothing syncs.
        m_status.state = CloudSyncState::unavailable(FirebaseSyncError::pairingRequired().errorDescription());
    });
}

CloudSyncStatus CloudSyncCoordinator::status() const {
    std::lock_guard lock(m_mutex);
    return m_status;
}

CloudSyncState CloudSyncCoordinator::state() const {
    // Each accessor copies the whole status under the lock on its own, so two reads may come from
    // different passes.
    return status().state;
}

std::optional<Date> CloudSyncCoordinator::lastSuccessfulSyncAt() const {
    return status().lastSuccessfulSyncAt;
}

std::int64_t CloudSyncCoordinator::pendingItemCount() const {
    return status().pendingItemCount;
}

} // namespace halvorin
