/*
 * Loads the stored history once at start-up and runs the settings screens' commands: pairing,
 * unpairing, test alerts, syncing now, saving and deleting rules, and deleting all data. Most
 * commands are posted to the command queue and run there one at a time. Each step holds the
 * coordinator mutex only while it reads or drafts state, and makes database and sync calls without
 * it. Because the lock is dropped in between, a step records the data epoch first and publishes
 * its result only if no deletion of all data has raised the epoch since.
 */
#include "monitoring/MonitoringCoordinator.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

namespace halvorin {

namespace {

// The constants ending in Prefix are joined to an exception's what() text to build the published
// storage or cloud message. The other constants are published as they stand.
constexpr const char* kLoadFailedPrefix = "로컬 이력을 불러오지 못했습니다: ";
constexpr const char* kPairedText = "iPhone·Android 계정과 연결되었습니다.";
constexpr const char* kPairFailedPrefix = "모바일 연결에 실패했습니다: ";
constexpr const char* kUnpairedText = "이 Mac의 모바일 연결을 해제했습니다.";
constexpr const char* kUnpairFailedPrefix = "연결 해제에 실패했습니다: ";
constexpr const char* kTestQueuedPrefix = "테스트 알림을 전송 대기열에 저장했습니다. ";
constexpr const char* kTestSentText = "테스트 알림을 모바일로 보냈습니다. 푸시가 늦어도 앱을 열면 다시 가져옵니다.";
constexpr const char* kTestFailedPrefix = "테스트 알림을 저장하지 못했습니다: ";
constexpr const char* kRuleSaveFailedPrefix = "알림 규칙을 저장하지 못했습니다: ";
constexpr const char* kRuleDeleteFailedPrefix = "알림 규칙을 삭제하지 못했습니다: ";
constexpr const char* kLocalDeletionFailedPrefix = "모니터링 데이터를 삭제하지 못했습니다: ";
constexpr const char* kCloudDeletionFailedPrefix = "로컬 데이터는 삭제했지만 공유 요약은 삭제하지 못했습니다: ";

// The buffer starts zero-filled and gethostname is given one byte less than its size, so the last
// byte stays zero and the string ends even when a long name is cut short.
std::optional<std::string> systemHostName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) {
        return std::nullopt;
    }
    return std::string(name);
}

} // namespace

// The flag is set under the lock before any read, so a second call returns at once even when the
// first call failed. Any throw in the try block skips the rest of the load, including cursors,
// rule states and the clearing of the storage error, and the throw is reported through failLoad.
void MonitoringCoordinator::loadPersistenceIfNeeded() {
    std::uint64_t epoch = 0;
    {
        std::lock_guard lock(m_mutex);
        if (m_didLoadPersistence) {
            return;
        }
        m_didLoadPersistence = true;
        epoch = m_dataEpoch;
    }
    try {
        const HistoryArchive archive = m_historyArchiveStore->load();
        m_persistence->importLegacyHistoryIfNeeded(archive);
        // The archive is marked migrated only after the import has returned.
        m_historyArchiveStore->markMigrated();
        restoreRuntimes(epoch);
        if (m_experimentPersistence != nullptr) {
            std::vector<ExperimentRunSummary> runs = m_experimentPersistence->loadExperimentRuns(kExperimentRunLimit);
            std::unique_lock lock(m_mutex);
            if (m_dataEpoch == epoch) {
                draft().experimentRuns = std::move(runs);
            }
            // finish runs whether or not the epoch matched, because it is what releases the lock.
            finish(lock);
        }
        if (m_ruleMigrationPersistence != nullptr) {
            std::vector<ServerConfiguration> servers;
            {
                std::lock_guard lock(m_mutex);
                for (const auto& [id, server] : m_servers) {
                    servers.push_back(server);
                }
            }
            // Seeding works on a copy of the server list taken under the lock, so the database
            // call runs without the lock.
            m_ruleMigrationPersistence->seedInfrastructureAlertRules(servers);
        }
    } catch (const std::exception& error) {
        failLoad(error);
        return;
    }
    loadKnownCursors(epoch);
    const std::shared_ptr<const AlertRuleSet> rules = reloadExperimentAlertRules();
    loadExperimentRuleStates(rules);
    updateSleep();
    setStorageError(std::nullopt);
}

// The stored states of the rules and runs just loaded, in one read before the workers start: otherwise the first
// polls' rule evaluations would read them one by one, each in a turn of the database behind the saves of all the
// first polls.
void MonitoringCoordinator::loadExperimentRuleStates(const std::shared_ptr<const AlertRuleSet>& rules) {
    // reloadExperimentAlertRules returns null when there is no rule store, so a load without one
    // stops here.
    if (!m_experimentAlertEngine || !rules) {
        return;
    }
    SharedList<ExperimentRunSummary> runs;
    {
        std::lock_guard lock(m_mutex);
        runs = m_state->experimentRuns;
    }
    m_experimentAlertEngine->loadStates(runs, rules->experimentRules());
}

// Every server's collection cursor in one read before the workers start: otherwise each first fetch would read its
// own, in a turn of the database behind the saves of all the first polls, which start together. A cursor that a
// poll has already read or stored is newer and stays. A failed read leaves each poll to read its own.
void MonitoringCoordinator::loadKnownCursors(std::uint64_t epoch) {
    if (m_experimentSource == nullptr || m_experimentPersistence == nullptr) {
        return;
    }
    std::vector<UUID> ids;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& [id, server] : m_servers) {
            ids.push_back(id);
        }
    }
    std::unordered_map<UUID, std::string> stored;
    try {
        // The read runs without the lock. A server that has no stored cursor gets an entry holding
        // none, so its first fetch uses that entry and does not read the database again.
        stored = m_persistence->loadCursors(ids, kExperimentStream);
    } catch (...) {
        return;
    }
    std::lock_guard lock(m_mutex);
    if (m_dataEpoch != epoch) {
        return;
    }
    for (const UUID& id : ids) {
        if (!m_servers.contains(id)) {
            continue;
        }
        const auto found = stored.find(id);
        // try_emplace keeps any entry a poll has already stored, because that one is newer.
        m_knownCursors.try_emplace(
            id, KnownCursor{epoch, found == stored.end() ? std::nullopt : std::optional<std::string>(found->second)});
    }
}

// Stores each restored runtime unless its server left the list, the server's runtime already holds a snapshot at
// least as new (a poll finished first), or all data was deleted meanwhile. Throws what the database threw.
void MonitoringCoordinator::restoreRuntimes(std::uint64_t epoch) {
    std::vector<ServerConfiguration> servers;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& [id, server] : m_servers) {
            servers.push_back(server);
        }
    }
    // The database read runs without the lock. Servers removed during the read are skipped below.
    std::unordered_map<UUID, ServerRuntime> restored = m_persistence->loadRuntimes(servers, now());
    std::unique_lock lock(m_mutex);
    if (m_dataEpoch != epoch) {
        return;
    }
    for (auto& [id, runtime] : restored) {
        if (!m_servers.contains(id)) {
            continue;
        }
        const auto current = runtimeLocked(id);
        // Suppose the current snapshot was captured at 100 and the restored one at 90: the current
        // runtime is kept. If the current runtime has only a connecting phase and no snapshot, the
        // restored runtime replaces it, phase included. A restored runtime without a snapshot
        // never replaces one that has a snapshot.
        const bool currentIsNewer =
            current && current->snapshot &&
            (!runtime.snapshot || current->snapshot->capturedAt() >= runtime.snapshot->capturedAt());
        if (!currentIsNewer) {
            putRuntimeLocked(id, std::make_shared<const ServerRuntime>(std::move(runtime)));
        }
    }
    finish(lock);
}

void MonitoringCoordinator::failLoad(const std::exception& error) {
    setStorageError(std::string(kLoadFailedPrefix) + error.what());
}

void MonitoringCoordinator::setCloudDiagnostic(std::optional<std::string> message) {
    std::unique_lock lock(m_mutex);
    // A draft is made only when the message differs, so setting the same message again copies no
    // state.
    if (m_state->cloudDiagnosticMessage != message) {
        draft().cloudDiagnosticMessage = std::move(message);
    }
    finish(lock);
}

std::string MonitoringCoordinator::collectorName() const {
    // A hostName option, when given, takes the place of the system lookup. An empty name counts as
    // no name.
    const std::optional<std::string> name = m_hostName ? m_hostName() : systemHostName();
    return name && !name->empty() ? *name : kDefaultCollectorName;
}

void MonitoringCoordinator::pairMobile(const std::string& code, std::function<void(bool paired)> completion) {
    m_commandQueue.post([this, code, completion = std::move(completion)] {
        const bool paired = pair(code);
        if (completion) {
            // The completion runs on the executor, not on the command queue where the pairing
            // itself ran.
            m_executor->post([completion, paired] { completion(paired); });
        }
    });
}

bool MonitoringCoordinator::pair(const std::string& code) {
    // The earlier message is cleared first, so the screen shows no stale result while pairing is
    // under way.
    setCloudDiagnostic(std::nullopt);
    try {
        m_cloudSyncCoordinator->pair(code, m_collectorID, collectorName());
    } catch (const std::exception& error) {
        setCloudDiagnostic(std::string(kPairFailedPrefix) + error.what());
        return false;
    }
    setCloudDiagnostic(kPairedText);
    return true;
}

void MonitoringCoordinator::unpairMobile() {
    m_commandQueue.post([this] {
        try {
            m_cloudSyncCoordinator->unpair();
        } catch (const std::exception& error) {
            setCloudDiagnostic(std::string(kUnpairFailedPrefix) + error.what());
            return;
        }
        setCloudDiagnostic(kUnpairedText);
    });
}

void MonitoringCoordinator::sendTestCloudAlert() {
    m_commandQueue.post([this] { sendTestAlert(); });
}

void MonitoringCoordinator::sendTestAlert() {
    CloudAlertEvent event;
    // A random event ID makes each test a separate event in the outbox.
    event.eventID = "diagnostic-" + UUID::random().uuidString();
    event.key = "cloud-diagnostic";
    event.title = "Halvorin 연결 테스트";
    event.body = "Mac에서 보낸 테스트 알림이에요.";
    event.createdAt = now();
    try {
        m_persistence->recordAlertEvent(event);
    } catch (const std::exception& error) {
        setCloudDiagnostic(std::string(kTestFailedPrefix) + error.what());
        return;
    }
    // processNow runs only after the event has been recorded. The sync state read right after it
    // decides which message is shown.
    m_cloudSyncCoordinator->processNow();
    const CloudSyncState state = m_cloudSyncCoordinator->state();
    if (state.kind() == CloudSyncState::Kind::unavailable) {
        setCloudDiagnostic(kTestQueuedPrefix + state.message());
    } else {
        setCloudDiagnostic(kTestSentText);
    }
}

void MonitoringCoordinator::syncCloudNow() {
    m_commandQueue.post([this] {
        setCloudDiagnostic(std::nullopt);
        m_cloudSyncCoordinator->processNow();
    });
}

void MonitoringCoordinator::saveExperimentAlertRule(const ExperimentAlertRule& rule) {
    m_commandQueue.post([this, rule] {
        if (m_alertRulePersistence == nullptr) {
            return;
        }
        ExperimentAlertRule stamped = rule;
        // The timestamp is taken when the queued command runs, not when the screen asked for it.
        stamped.updatedAt = now();
        try {
            m_alertRulePersistence->saveAlertRule(stamped);
        } catch (const std::exception& error) {
            setStorageError(std::string(kRuleSaveFailedPrefix) + error.what());
            return;
        }
        reloadExperimentAlertRules();
    });
}

void MonitoringCoordinator::deleteExperimentAlertRule(const std::string& id) {
    m_commandQueue.post([this, id] {
        if (m_alertRulePersistence == nullptr) {
            return;
        }
        try {
            m_alertRulePersistence->deleteAlertRule(id, now());
        } catch (const std::exception& error) {
            setStorageError(std::string(kRuleDeleteFailedPrefix) + error.what());
            return;
        }
        reloadExperimentAlertRules();
    });
}

void MonitoringCoordinator::deleteAllStoredData() {
    m_commandQueue.post([this] { deleteAllData(); });
}

// First, under the lock, every worker is retired and every poll is stopped. Then the sync loop is
// stopped and the cloud copy is deleted. Then the local data is deleted. Finally the workers and
// the sync loop are restarted, but only if start had run. The epoch is raised twice, here and in
// deleteLocalData. For example, it goes from 4 to 5 and then 6, so a poll whose ticket says 4
// fails both isCurrentLocked and underStorageGate.
void MonitoringCoordinator::deleteAllData() {
    bool started = false;
    std::vector<UUID> starting;
    {
        // Polls under way belong to the data being deleted: they are stopped and their results dropped.
        std::unique_lock lock(m_mutex);
        std::vector<UUID> ids;
        for (const auto& [id, worker] : m_workers) {
            ids.push_back(id);
        }
        for (const UUID& id : ids) {
            retireWorkerLocked(id);
        }
        std::vector<UUID> polling;
        for (const auto& [id, poll] : m_inFlight) {
            polling.push_back(id);
        }
        for (const UUID& id : polling) {
            stopPollLocked(id);
        }
        ++m_dataEpoch;
        started = m_isStarted;
        finish(lock);
    }
    m_cloudSyncCoordinator->stop();
    std::optional<std::string> cloudError;
    try {
        m_cloudSyncCoordinator->deleteAllSyncedData();
    } catch (const std::exception& error) {
        cloudError = error.what();
    }
    // The local deletion runs even when the cloud deletion failed. In that case the error is shown
    // with its own prefix.
    const std::optional<std::string> localError = deleteLocalData();
    {
        std::unique_lock lock(m_mutex);
        // If the local deletion fails, the published runs, rules and runtimes stay as they were,
        // and only the error is shown.
        if (localError) {
            draft().storageErrorMessage = kLocalDeletionFailedPrefix + *localError;
        } else {
            MonitoringState& next = draft();
            next.experimentRuns = {};
            next.experimentAlertRules = {};
            m_publishedRules = nullptr;
            RuntimeMap cleared;
            for (const auto& [id, runtime] : next.runtimes) {
                // Each server keeps its entry but gets a default runtime. These writes bypass
                // putRuntimeLocked, so the set of servers with work is cleared by hand.
                cleared.insert_or_assign(id, std::make_shared<const ServerRuntime>());
            }
            next.runtimes = std::move(cleared);
            m_serversWithWork.clear();
            next.storageErrorMessage =
                cloudError ? std::optional<std::string>(kCloudDeletionFailedPrefix + *cloudError) : std::nullopt;
        }
        if (started) {
            // The workers retired above are replaced here, and the new ones are started outside
            // the lock.
            starting = reconcileWorkersLocked();
        }
        finish(lock);
    }
    startWorkers(starting);
    if (started) {
        m_cloudSyncCoordinator->start(m_collectorID);
    }
    updateSleep();
}

// Empties the database while no poll writes; polls begun before see the new generation and store nothing.
std::optional<std::string> MonitoringCoordinator::deleteLocalData() {
    // The exclusive gate waits until every poll write holding it shared has finished. Because the
    // epoch is raised while the gate is held, any write that takes the gate afterwards sees the
    // new epoch and skips. Without a deletion store nothing is deleted, and the call counts as a
    // success.
    std::unique_lock gate(m_storageGate);
    {
        std::lock_guard lock(m_mutex);
        ++m_dataEpoch;
    }
    if (m_dataDeletionPersistence == nullptr) {
        return std::nullopt;
    }
    try {
        m_dataDeletionPersistence->deleteAllMonitoringData();
    } catch (const std::exception& error) {
        return std::string(error.what());
    }
    // The rule states the engine and the notifier kept are gone from the store with everything else.
    if (m_experimentAlertEngine) {
        m_experimentAlertEngine->forgetStates();
    }
    m_notifier->forgetStates();
    return std::nullopt;
}

} // namespace halvorin
