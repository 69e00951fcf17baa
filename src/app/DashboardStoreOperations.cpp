/*
 * Implements the store's read-only summaries of coordinator state, its blocking operations and its
 * server list edits. Login item calls and device preference writes go through m_serialWork, and
 * connection tests through m_workers. Both go via runInBackground, so their results are applied
 * and announced on the store's thread. Server edits change m_servers and then call
 * serversDidChange. Edits that may invalidate the selection then move it to the first remaining
 * server. Forwarders only call the coordinator and announce nothing themselves.
 */
#include "DashboardStore.h"

#include "DashboardStoreBackground.h"
#include "StoredSettings.h"
#include "core/CloudRecordFields.h"

#include <algorithm>
#include <exception>

namespace halvorin {
namespace {

constexpr const char* kApprovalNeeded = "시스템 설정의 로그인 항목에서 Halvorin를 승인하세요.";

// A status awaiting approval still counts as registered, so the switch shows on.
bool isRegistered(LoginItemStatus status) {
    return status == LoginItemStatus::enabled || status == LoginItemStatus::requiresApproval;
}

// Busy means any listed process, or any GPU at 5.0 utilization or more; e.g. no processes and GPUs
// at 3 and 7 gives true.
bool hasBusyGPU(const HostSnapshot& snapshot) {
    return !snapshot.processes().empty() || std::any_of(snapshot.gpus().begin(), snapshot.gpus().end(),
                                                        [](const GPUDevice& gpu) { return gpu.utilization >= 5.0; });
}

} // namespace

// Checks in fixed priority: a storage error wins over refreshing servers, which wins over any
// online runtime; null runtimes count as not online.
std::string DashboardStore::hubStatusLabel() const {
    const auto state = m_monitoring->state();
    if (state->storageErrorMessage) {
        return "저장소 확인 필요";
    }
    if (!state->refreshingServerIDs.empty()) {
        return "GPU 서버 수집 중";
    }
    const bool anyOnline = std::any_of(state->runtimes.begin(), state->runtimes.end(), [](const auto& entry) {
        return entry.second && entry.second->phase == ConnectionPhase::online;
    });
    return anyOnline ? "Mac 허브 동작 중" : "연결 대기 중";
}

// With no ID the first server is taken; with an ID that is no longer listed the result is empty
// rather than falling back to the first.
std::optional<ServerConfiguration> DashboardStore::selectedServer() const {
    if (!m_selectedServerID) {
        if (m_servers.empty()) {
            return std::nullopt;
        }
        return m_servers.front();
    }
    const auto found = std::find_if(m_servers.begin(), m_servers.end(), [&](const ServerConfiguration& server) {
        return server.id == *m_selectedServerID;
    });
    if (found == m_servers.end()) {
        return std::nullopt;
    }
    return *found;
}

bool DashboardStore::hasActiveWork() const {
    const auto state = m_monitoring->state();
    const bool activeRun = std::any_of(state->experimentRuns.begin(), state->experimentRuns.end(), [](const auto& run) {
        return run.status == ExperimentRunStatus::running || run.status == ExperimentRunStatus::stalled;
    });
    return activeRun || std::any_of(state->runtimes.begin(), state->runtimes.end(), [](const auto& entry) {
               return entry.second && entry.second->snapshot && hasBusyGPU(*entry.second->snapshot);
           });
}

std::optional<Date> DashboardStore::latestSnapshotDate() const {
    std::optional<Date> latest;
    // Keeps the largest capturedAt over runtimes that have a snapshot; empty when none do.
    for (const auto& [id, runtime] : m_monitoring->state()->runtimes) {
        if (runtime && runtime->snapshot && (!latest || runtime->snapshot->capturedAt() > *latest)) {
            latest = runtime->snapshot->capturedAt();
        }
    }
    return latest;
}

void DashboardStore::readLoginItemStatus() {
    // An exception becomes an empty status, which the delivery ignores, so the stored value and
    // the error message stay as they were.
    runInBackground(
        m_serialWork,
        [manager = m_loginItemManager]() -> std::optional<LoginItemStatus> {
            try {
                return manager->status();
            } catch (const std::exception&) {
                return std::nullopt;
            }
        },
        [](DashboardStore& store, std::optional<LoginItemStatus> status) {
            if (!status) {
                return;
            }
            store.m_launchAtLogin = isRegistered(*status);
            store.m_defaults->setBool(SettingsKey::launchAtLogin, store.m_launchAtLogin);
            store.announce();
        });
}

void DashboardStore::setLaunchAtLogin(bool enabled) {
    struct Outcome {
        std::optional<LoginItemStatus> status;
        std::optional<std::string> error;
    };
    // The status is read even when setEnabled threw, so the switch reflects the system's state.
    // Both calls share m_serialWork with readLoginItemStatus, so two quick toggles land in order.
    runInBackground(
        m_serialWork,
        [manager = m_loginItemManager, enabled] {
            Outcome outcome;
            try {
                manager->setEnabled(enabled);
            } catch (const std::exception& error) {
                outcome.error = error.what();
            }
            try {
                outcome.status = manager->status();
            } catch (const std::exception&) {
                // The status stays as last known; the message below still tells what happened.
            }
            return outcome;
        },
        [enabled](DashboardStore& store, Outcome outcome) {
            if (outcome.status) {
                store.m_launchAtLogin = isRegistered(*outcome.status);
                store.m_defaults->setBool(SettingsKey::launchAtLogin, store.m_launchAtLogin);
            }
            // A thrown message wins; otherwise a registration that matches the request clears the
            // message. E.g. enabling with status requiresApproval counts as registered and clears
            // it, while a status outside enabled and requiresApproval shows kApprovalNeeded.
            if (outcome.error) {
                store.m_loginItemErrorMessage = outcome.error;
            } else if (store.m_launchAtLogin == enabled) {
                store.m_loginItemErrorMessage.reset();
            } else {
                store.m_loginItemErrorMessage = kApprovalNeeded;
            }
            store.announce();
        });
}

void DashboardStore::syncCloudNow() {
    m_monitoring->syncCloudNow();
}

void DashboardStore::unpairMobile() {
    m_monitoring->unpairMobile();
}

void DashboardStore::sendTestIPhoneAlert() {
    m_monitoring->sendTestCloudAlert();
}

void DashboardStore::saveExperimentAlertRule(const ExperimentAlertRule& rule) {
    m_monitoring->saveExperimentAlertRule(rule);
}

void DashboardStore::deleteExperimentAlertRule(const std::string& id) {
    m_monitoring->deleteExperimentAlertRule(id);
}

void DashboardStore::deleteAllStoredData() {
    m_monitoring->deleteAllStoredData();
}

void DashboardStore::addServer() {
    // A new server starts disabled with a placeholder host and port 22; it is published, persisted
    // and forwarded before it is selected, so changed() fires twice.
    ServerConfiguration server;
    server.id = UUID::random();
    server.displayName = "새 GPU 서버";
    server.sshHost = "user@hostname";
    server.port = 22;
    server.accentHex = "A78BFA";
    server.isEnabled = false;
    server.alerts = ServerAlertConfiguration{true, 82.0, false, 95.0, false, 30};
    m_servers.push_back(server);
    serversDidChange();
    setSelectedServerID(server.id);
}

void DashboardStore::removeServers(const std::set<std::size_t>& positions) {
    std::vector<UUID> removed;
    std::vector<ServerConfiguration> kept;
    // One pass splits the list; positions at or past the end match nothing. E.g. [A,B,C] with
    // {1,5} and B selected keeps [A,C] and selects A.
    for (std::size_t position = 0; position < m_servers.size(); ++position) {
        if (positions.count(position) > 0) {
            removed.push_back(m_servers[position].id);
        } else {
            kept.push_back(m_servers[position]);
        }
    }
    // No match means no write, no forward and no announce.
    if (removed.empty()) {
        return;
    }
    m_servers = std::move(kept);
    serversDidChange();
    if (m_selectedServerID && std::find(removed.begin(), removed.end(), *m_selectedServerID) != removed.end()) {
        setSelectedServerID(m_servers.empty() ? std::nullopt : std::optional<UUID>(m_servers.front().id));
    }
}

void DashboardStore::removeServer(const UUID& id) {
    const auto found = std::find_if(m_servers.begin(), m_servers.end(),
                                    [&](const ServerConfiguration& server) { return server.id == id; });
    if (found != m_servers.end()) {
        removeServers({std::size_t(found - m_servers.begin())});
    }
}

void DashboardStore::moveServer(const UUID& dragged, const UUID& target) {
    if (dragged == target) {
        return;
    }
    const auto position = [&](const UUID& id) {
        return std::find_if(m_servers.begin(), m_servers.end(),
                            [&](const ServerConfiguration& server) { return server.id == id; });
    };
    const auto from = position(dragged);
    const auto to = position(target);
    // An unknown ID on either side leaves the list and its persisted copy untouched.
    if (from == m_servers.end() || to == m_servers.end()) {
        return;
    }
    // Either way the moved server ends at the target's old position.
    if (from < to) {
        std::rotate(from, from + 1, to + 1);
    } else {
        std::rotate(to, from, from + 1);
    }
    serversDidChange();
}

void DashboardStore::resetServers() {
    m_servers = ServerConfiguration::initialServers();
    serversDidChange();
    // The selection is reset to the first initial server, since the old ID may not be listed
    // anymore.
    setSelectedServerID(m_servers.empty() ? std::nullopt : std::optional<UUID>(m_servers.front().id));
}

std::optional<StoredWindowFrame> DashboardStore::windowFrame(DashboardLayoutMode mode) const {
    // Frames are keyed by the mode's raw string, the same key the stored JSON uses.
    const auto found = m_windowFrames.find(rawValue(mode));
    if (found == m_windowFrames.end()) {
        return std::nullopt;
    }
    return found->second;
}

void DashboardStore::makeLayoutSmaller() {
    // Steps one size per call; at micro here, or at detailed when growing, nothing is set and
    // nothing is announced.
    if (m_layoutMode == DashboardLayoutMode::detailed) {
        setLayoutMode(DashboardLayoutMode::mini);
    } else if (m_layoutMode == DashboardLayoutMode::mini) {
        setLayoutMode(DashboardLayoutMode::micro);
    }
}

void DashboardStore::makeLayoutLarger() {
    if (m_layoutMode == DashboardLayoutMode::micro) {
        setLayoutMode(DashboardLayoutMode::mini);
    } else if (m_layoutMode == DashboardLayoutMode::mini) {
        setLayoutMode(DashboardLayoutMode::detailed);
    }
}

void DashboardStore::syncDevicePreference() {
    // The preference carries only the appearance and the notification switch, stamped with the
    // clock's wall time at the moment of the change.
    CloudDevicePreference preference;
    preference.schemaVersion = 1;
    preference.deviceID = m_devicePreferenceID;
    preference.platform = "macOS";
    preference.appearance = rawValue(m_appearance);
    preference.notificationsEnabled = m_notificationsEnabled;
    preference.updatedAt = Date::fromSecondsSince1970(m_clock.wallSeconds());
    // A newer preference replaces one still waiting, so a burst of changes queues only the last.
    m_pendingDevicePreference = preference;
    // Calling start on a running QTimer restarts it, so the delay counts from the latest change.
    m_devicePreferenceTimer.start(m_options.devicePreferenceDelay);
}

void DashboardStore::queuePendingDevicePreference() {
    if (!m_pendingDevicePreference) {
        return;
    }
    m_serialWork.start(
        [preference = *std::exchange(m_pendingDevicePreference, std::nullopt), persistence = m_preferencePersistence] {
            try {
                const std::string recordID = CloudRecordIdentity::devicePreference(preference.deviceID);
                const std::string payload = encodeCloudRecordFields(preference.recordFields());
                persistence->enqueueSync(std::string(CloudRecordType::kDevicePreference), recordID, "save",
                                         std::vector<std::uint8_t>(payload.begin(), payload.end()), recordID,
                                         preference.updatedAt);
            } catch (const std::exception&) {
                // The preference is queued again with the next change; a database that cannot be opened says so
                // through the coordinator.
            }
        });
}

void DashboardStore::testConnection(const UUID& serverID) {
    const auto found = std::find_if(m_servers.begin(), m_servers.end(),
                                    [&](const ServerConfiguration& server) { return server.id == serverID; });
    if (found == m_servers.end()) {
        return;
    }
    // The entry shows testing and is announced before the job starts, so the view reacts at once;
    // a repeated test overwrites it.
    m_connectionTests.insert_or_assign(serverID, ConnectionTestState::testing());
    announce();
    runInBackground(
        m_workers,
        [source = m_collector, server = *found, stop = m_stopWork.get_token()] {
            try {
                // A std::exception becomes a failure diagnostic, so the entry leaves the testing
                // state whether collect returns or throws one.
                return successDiagnostic(source->collect(server, stop));
            } catch (const std::exception& error) {
                return failureDiagnostic(error.what(), server);
            }
        },
        [serverID](DashboardStore& store, ConnectionDiagnostic diagnostic) {
            // Written under the ID whether or not the server is still listed; with two tests of
            // one server, the later delivery wins.
            store.m_connectionTests.insert_or_assign(serverID, ConnectionTestState::result(std::move(diagnostic)));
            store.announce();
        });
}

} // namespace halvorin
