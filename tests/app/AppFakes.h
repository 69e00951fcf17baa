/*
 * Test doubles for the app's coordinator, login item, telemetry and settings interfaces.
 * FakeMonitoringCoordinator records calls in public members for tests to inspect and lets a test
 * push state through publish, whose change notice reaches the handler only when the executor runs
 * it. FakeLoginItemManager and GatedTelemetrySource guard their state with a mutex because the
 * store calls them from worker threads. The telemetry source blocks each collection until the test
 * answers that collection's host. CountingSettingsDomain only counts persist calls.
 */
#pragma once

#include "DashboardStore.h"
#include "SettingsDomain.h"
#include "monitoring/LoginItemManaging.h"
#include "monitoring/MonitoringCoordinating.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

namespace halvorin::testsupport {

// The coordinator's interface, remembering every call; tests publish state through publish().
class FakeMonitoringCoordinator final : public MonitoringCoordinating {
public:
    explicit FakeMonitoringCoordinator(Executor& executor)
        : m_executor(executor) {}

    // Each publish swaps in a new snapshot; anyone holding an earlier pointer keeps the old state.
    std::shared_ptr<const MonitoringState> state() const override { return m_state; }
    void setChangeHandler(std::function<void()> handler) override { m_handler = std::move(handler); }
    void publish(MonitoringState state) {
        m_state = std::make_shared<const MonitoringState>(std::move(state));
        if (m_handler) {
            // The handler is posted, not called, so it runs on the executor's turn; with no
            // handler set only the state changes.
            m_executor.post(m_handler);
        }
    }

    void start(const std::vector<ServerConfiguration>& servers, double pollInterval, bool notificationsOn) override {
        // Only the arguments are recorded; the poll interval that pollInterval reports is left as
        // it was.
        startCalls.push_back({servers, pollInterval, notificationsOn});
    }
    void updateServers(const std::vector<ServerConfiguration>& servers) override { serverUpdates.push_back(servers); }
    double pollInterval() const override { return m_pollInterval; }
    void setPollInterval(double seconds) override {
        // Calls named in calls keep their order there, so tests can check sequence; start,
        // updateServers and setDashboardVisible are recorded elsewhere or not at all.
        m_pollInterval = seconds;
        calls.push_back("setPollInterval");
    }
    void updateNotificationsEnabled(bool enabled) override {
        notificationsEnabled = enabled;
        calls.push_back("updateNotificationsEnabled");
    }
    void setPreventSleepWhileActive(bool enabled) override {
        m_preventSleep = enabled;
        calls.push_back("setPreventSleepWhileActive");
    }
    bool preventSleepWhileActive() const override { return m_preventSleep; }
    bool dashboardVisible() const override { return m_dashboardVisible; }
    void setDashboardVisible(bool visible) override { m_dashboardVisible = visible; }
    void refreshAll() override { calls.push_back("refreshAll"); }
    void pairMobile(const std::string& code, std::function<void(bool)> completion) override {
        calls.push_back("pairMobile");
        // The completion is kept unanswered until the test calls it.
        pairRequests.push_back({code, std::move(completion)});
    }
    void unpairMobile() override { calls.push_back("unpairMobile"); }
    void sendTestCloudAlert() override { calls.push_back("sendTestCloudAlert"); }
    void syncCloudNow() override { calls.push_back("syncCloudNow"); }
    void saveExperimentAlertRule(const ExperimentAlertRule& rule) override {
        // The rule id is appended so tests can tell saves of different rules apart in calls.
        calls.push_back("saveExperimentAlertRule:" + rule.id);
        savedRules.push_back(rule);
    }
    void deleteExperimentAlertRule(const std::string& id) override {
        calls.push_back("deleteExperimentAlertRule:" + id);
    }
    void deleteAllStoredData() override { calls.push_back("deleteAllStoredData"); }

    struct StartCall {
        std::vector<ServerConfiguration> servers;
        double pollInterval;
        bool notificationsEnabled;
    };
    std::vector<StartCall> startCalls;
    std::vector<std::vector<ServerConfiguration>> serverUpdates;
    std::vector<std::string> calls;
    // Stays empty until updateNotificationsEnabled is called; start does not set it.
    std::optional<bool> notificationsEnabled;
    struct PairRequest {
        std::string code;
        std::function<void(bool)> completion; // the test answers through it
    };
    std::vector<PairRequest> pairRequests;
    std::vector<ExperimentAlertRule> savedRules;

private:
    Executor& m_executor;
    std::shared_ptr<const MonitoringState> m_state = std::make_shared<const MonitoringState>();
    std::function<void()> m_handler;
    // Reported until setPollInterval changes it.
    double m_pollInterval = 3.0;
    bool m_preventSleep = false;
    bool m_dashboardVisible = false;
};

// The login item as a test sets it up: the status it reports, what setEnabled does to it, and whether setEnabled
// throws. Called from the store's worker threads.
class FakeLoginItemManager final : public LoginItemManaging {
public:
    enum class OnSet { register_, registerNeedingApproval, throwSystemError, nothing };

    explicit FakeLoginItemManager(LoginItemStatus status = LoginItemStatus::notRegistered,
                                  OnSet onSet = OnSet::register_)
        : m_status(status)
        , m_onSet(onSet) {}

    LoginItemStatus status() override {
        std::lock_guard lock(m_mutex);
        ++m_statusReads;
        return m_status;
    }
    void setEnabled(bool enabled) override {
        std::lock_guard lock(m_mutex);
        switch (m_onSet) {
        case OnSet::register_:
            m_status = enabled ? LoginItemStatus::enabled : LoginItemStatus::notRegistered;
            return;
        case OnSet::registerNeedingApproval:
            // The status becomes requiresApproval before the throw, so a later status() read
            // reports it.
            m_status = enabled ? LoginItemStatus::requiresApproval : LoginItemStatus::notRegistered;
            if (enabled) {
                throw LoginItemManagerError::requiresApproval();
            }
            return;
        case OnSet::throwSystemError:
            // Throws without changing the status.
            throw std::runtime_error("The operation couldn’t be completed.");
        case OnSet::nothing:
            return;
        }
    }
    // Counts status() calls, read under the same mutex as status() itself.
    int statusReads() const {
        std::lock_guard lock(m_mutex);
        return m_statusReads;
    }

private:
    mutable std::mutex m_mutex;
    LoginItemStatus m_status;
    OnSet m_onSet;
    int m_statusReads = 0;
};

// A telemetry source whose collections wait until the test answers them, by host: with a snapshot or with an error
// text. Called from the store's worker threads.
class GatedTelemetrySource final : public TelemetrySource {
public:
    HostSnapshot collect(const ServerConfiguration& server, std::stop_token stop = {}) override {
        std::unique_lock lock(m_mutex);
        // The waiter count for the host is raised before the wait and lowered after it, so a test
        // polling waiting() sees collections in progress.
        ++m_waiting[server.sshHost];
        m_changed.notify_all();
        // The wait ends with false only when the stop token is requested before the host has an
        // answer; that collection then throws "stopped".
        const bool answered = m_changed.wait(lock, stop, [&] { return m_answers.count(server.sshHost) > 0; });
        --m_waiting[server.sshHost];
        if (!answered) {
            throw std::runtime_error("stopped");
        }
        // Answers are kept, not consumed, so every later collection for the same host gets the
        // same answer until it is replaced.
        const Answer answer = m_answers.at(server.sshHost);
        if (answer.error) {
            throw std::runtime_error(*answer.error);
        }
        // The snapshot carries the server's id, a fixed date and gpuCount default-constructed
        // devices.
        return HostSnapshot(server.id, answer.hostname, Date{1'700'000'000}, answer.latency,
                            std::vector<GPUDevice>(std::size_t(answer.gpuCount)), {});
    }

    // An unknown host gets a zero entry through operator[].
    int waiting(const std::string& host) {
        std::lock_guard lock(m_mutex);
        return m_waiting[host];
    }
    void succeed(const std::string& host, std::string hostname, int gpuCount, std::int64_t latency) {
        answer(host, Answer{std::move(hostname), gpuCount, latency, std::nullopt});
    }
    void fail(const std::string& host, std::string error) { answer(host, Answer{{}, 0, 0, std::move(error)}); }

private:
    struct Answer {
        std::string hostname;
        int gpuCount = 0;
        std::int64_t latency = 0;
        std::optional<std::string> error;
    };
    void answer(const std::string& host, Answer answer) {
        std::lock_guard lock(m_mutex);
        // A newer answer replaces the earlier one, and all waiters are woken to check their host.
        m_answers.insert_or_assign(host, std::move(answer));
        m_changed.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable_any m_changed;
    std::map<std::string, int> m_waiting;
    std::map<std::string, Answer> m_answers;
};

// A settings domain in memory that counts its writes.
class CountingSettingsDomain final : public SettingsDomain {
public:
    int writes = 0;

protected:
    // Nothing is stored; each persist only increments writes.
    void persist(const Json&) override { ++writes; }
};

} // namespace halvorin::testsupport
