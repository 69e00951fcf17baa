#pragma once

#include "storage/StorageRecords.h"
#include "sync/SyncTransport.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvorin::testsupport {

// A transport that does what the test scripts: it keeps what it was sent as "the cloud", fails where told to, and
// can hold a write open until the test lets it go.
class ScriptedTransport final : public SyncTransport {
public:
    // Runs inside apply() before the item counts as stored; throwing fails the write.
    std::function<void(const SyncOutboxItem&)> beforeStore;
    // Runs inside apply() after the item is stored in the cloud; throwing fails the write all the same.
    std::function<void(const SyncOutboxItem&)> afterStore;
    std::function<void()> onPrepare;
    std::function<std::vector<ExperimentAlertRule>()> onFetchAlertRules;
    std::function<void()> onDeleteAllData;
    std::function<void()> onPair;
    std::function<void()> onUnpair;

    void prepare() override;
    void apply(const SyncOutboxItem& item) override;
    std::vector<ExperimentAlertRule> fetchAlertRules() override;
    void deleteAllData() override;
    SyncPairingState pairingState() override { return SyncPairingState::paired; }
    void pair(const std::string& code, const std::string& collectorID, const std::string& collectorName) override;
    void unpair() override;

    // The next apply() of this record waits inside the transport until release().
    void holdNextWriteOf(std::string recordID);
    bool waitUntilHeld();
    void release();

    // Record ids in the order their writes were attempted.
    std::vector<std::string> attempts() const;
    // The payload stored in the cloud under a record id, as text.
    std::optional<std::string> cloudPayload(const std::string& recordID) const;
    std::vector<SyncOutboxItem> storedItems() const;
    int prepareCount() const;
    int fetchCount() const;
    std::vector<std::string> pairCalls() const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_attempts;
    std::map<std::string, std::string> m_cloud;
    std::vector<SyncOutboxItem> m_stored;
    std::optional<std::string> m_holdRecordID;
    bool m_isHolding = false;
    bool m_released = false;
    int m_prepareCount = 0;
    int m_fetchCount = 0;
    std::vector<std::string> m_pairCalls;
};

std::vector<std::uint8_t> bytes(std::string_view text);
std::string text(const std::vector<std::uint8_t>& bytes);

} // namespace halvorin::testsupport
