#pragma once

#include "core/AlertModels.h"
#include "core/Date.h"
#include "core/ExperimentRunSummary.h"
#include "core/ServerRuntime.h"
#include "core/UUID.h"
#include "monitoring/MonitoringActivityPolicy.h"
#include "monitoring/SharedList.h"
#include "monitoring/SharedSet.h"
#include "sync/CloudSyncState.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvorin {

// Everything the monitoring coordinator publishes, as one immutable value. A new value is made for every change;
// runtimes and lists that did not change are shared between successive values, not copied.
struct MonitoringState {
    // A server without an entry is drawn as an idle runtime. Copying the state copies the map's shard pointers;
    // a poll replaces its own server's entry and copies one shard.
    RuntimeMap runtimes;
    // Servers whose poll is in flight, scheduled polls included. Shared between successive states like the runtimes:
    // a poll that starts or ends copies one shard.
    SharedSet<UUID> refreshingServerIDs;
    // Whether the sleep-activity controller now keeps the computer from idle sleep.
    bool isPreventingSleep = false;
    // The last storage failure, in Korean; none while storage works.
    std::optional<std::string> storageErrorMessage;

    // Copies of the sync engine's state, last successful sync and outbox items still to send.
    CloudSyncState cloudSyncState = CloudSyncState::stopped();
    std::optional<Date> lastCloudSyncAt;
    std::int64_t cloudPendingItemCount = 0;
    // The outcome of the last pairing, unpairing or test alert.
    std::optional<std::string> cloudDiagnosticMessage;

    // Up to 100 runs across all servers, most recently updated first.
    SharedList<ExperimentRunSummary> experimentRuns;
    // The rules that are not deleted, newest first.
    SharedList<ExperimentAlertRule> experimentAlertRules;
};

} // namespace halvorin
