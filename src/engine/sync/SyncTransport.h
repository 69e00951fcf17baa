#pragma once

#include "core/AlertModels.h"
#include "storage/StorageRecords.h"

#include <string>
#include <vector>

namespace halvorin {

// How far a back end is paired with the user's phone. Only reported, never acted upon.
enum class SyncPairingState { notConfigured, unpaired, paired };

// One cloud back end that the sync engine drains the outbox into. Implementations are thread-safe; every call may
// block on the network. Errors are the back end's own (FirebaseSyncError, CloudSyncError) or the platform's
// (HTTP, JSON, CloudKitError), passed through unchanged; their what() may be shown to the user.
class SyncTransport {
public:
    virtual ~SyncTransport() = default;

    // Makes the back end ready for writes: credentials, tokens, record zone.
    virtual void prepare() = 0;
    // Writes one outbox item ("save" or "delete"). Returning normally means the cloud holds it.
    virtual void apply(const SyncOutboxItem& item) = 0;
    // The alert rules stored in the cloud, deleted ones included, as stored.
    virtual std::vector<ExperimentAlertRule> fetchAlertRules() = 0;
    // Removes this user's synced monitoring data from the cloud.
    virtual void deleteAllData() = 0;
    virtual SyncPairingState pairingState() = 0;
    // Pairs this hub with the user's phone by the code as entered; on success the back end holds new credentials.
    virtual void pair(const std::string& code, const std::string& collectorID, const std::string& collectorName) = 0;
    // Forgets the pairing on this hub.
    virtual void unpair() = 0;
};

} // namespace halvorin
