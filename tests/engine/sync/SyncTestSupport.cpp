/*
 * Implements the scripted transport that sync tests drive from their own thread while the engine
 * calls it from another. All recorded state sits behind one mutex, and every accessor returns a
 * copy taken under that lock. The caller-supplied hooks run with the lock released. Holding a
 * write is a handshake on one condition variable: holdNextWriteOf arms it, apply parks on it,
 * waitUntilHeld sees the park, and release ends it.
 */
#include "SyncTestSupport.h"

#include <chrono>

namespace halvorin::testsupport {

void ScriptedTransport::prepare() {
    {
        std::lock_guard lock(m_mutex);
        ++m_prepareCount;
    }
    // Hooks run outside the lock because the mutex is not recursive: a hook that reads the
    // counters or attempts back would otherwise deadlock.
    if (onPrepare) {
        onPrepare();
    }
}

void ScriptedTransport::apply(const SyncOutboxItem& item) {
    {
        std::unique_lock lock(m_mutex);
        // The attempt is logged before any hook runs, so a write that beforeStore rejects still
        // shows up in attempts().
        m_attempts.push_back(item.recordID);
        // Clearing the armed id makes the hold fire once, so a retry of the same record goes
        // straight through. If release() came first, m_released is already true and the wait
        // returns at once.
        if (m_holdRecordID == item.recordID) {
            m_holdRecordID.reset();
            m_isHolding = true;
            m_changed.notify_all();
            m_changed.wait(lock, [this] { return m_released; });
            m_isHolding = false;
        }
    }
    if (beforeStore) {
        beforeStore(item);
    }
    {
        std::lock_guard lock(m_mutex);
        // A later write of the same record replaces its cloud payload, while m_stored keeps every
        // stored write in order, repeats included.
        m_cloud[item.recordID] = text(item.payload);
        m_stored.push_back(item);
    }
    // Storage has already happened here, so a throw from afterStore leaves the record in the cloud
    // even though the write fails.
    if (afterStore) {
        afterStore(item);
    }
}

std::vector<ExperimentAlertRule> ScriptedTransport::fetchAlertRules() {
    {
        std::lock_guard lock(m_mutex);
        ++m_fetchCount;
    }
    return onFetchAlertRules ? onFetchAlertRules() : std::vector<ExperimentAlertRule>{};
}

void ScriptedTransport::deleteAllData() {
    if (onDeleteAllData) {
        onDeleteAllData();
    }
}

void ScriptedTransport::pair(const std::string& code, const std::string& collectorID,
                             const std::string& collectorName) {
    {
        std::lock_guard lock(m_mutex);
        m_pairCalls.push_back(code + "|" + collectorID + "|" + collectorName);
    }
    if (onPair) {
        onPair();
    }
}

void ScriptedTransport::unpair() {
    if (onUnpair) {
        onUnpair();
    }
}

void ScriptedTransport::holdNextWriteOf(std::string recordID) {
    std::lock_guard lock(m_mutex);
    m_holdRecordID = std::move(recordID);
    m_released = false;
}

bool ScriptedTransport::waitUntilHeld() {
    std::unique_lock lock(m_mutex);
    // Gives up after 20 seconds and returns false, so a hold that is never reached does not hang
    // the test.
    return m_changed.wait_for(lock, std::chrono::seconds(20), [this] { return m_isHolding; });
}

void ScriptedTransport::release() {
    std::lock_guard lock(m_mutex);
    m_released = true;
    m_changed.notify_all();
}

std::vector<std::string> ScriptedTransport::attempts() const {
    std::lock_guard lock(m_mutex);
    return m_attempts;
}

std::optional<std::string> ScriptedTransport::cloudPayload(const std::string& recordID) const {
    std::lock_guard lock(m_mutex);
    const auto found = m_cloud.find(recordID);
    return found == m_cloud.end() ? std::nullopt : std::optional<std::string>(found->second);
}

std::vector<SyncOutboxItem> ScriptedTransport::storedItems() const {
    std::lock_guard lock(m_mutex);
    return m_stored;
}

int ScriptedTransport::prepareCount() const {
    std::lock_guard lock(m_mutex);
    return m_prepareCount;
}

int ScriptedTransport::fetchCount() const {
    std::lock_guard lock(m_mutex);
    return m_fetchCount;
}

std::vector<std::string> ScriptedTransport::pairCalls() const {
    std::lock_guard lock(m_mutex);
    return m_pairCalls;
}

std::vector<std::uint8_t> bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

std::string text(const std::vector<std::uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

} // namespace halvorin::testsupport
