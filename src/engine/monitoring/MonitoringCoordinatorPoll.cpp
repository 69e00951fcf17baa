#include "monitoring/MonitoringCoordinator.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <unordered_set>
#include <utility>

namespace halvorin {

namespace {

constexpr Date kDistantPast{-62135596800.0};
constexpr const char* kSaveFailedPrefix = "로컬 이력을 저장하지 못했습니다: ";

std::int64_t nanosecondsFor(double seconds) {
    const double nanoseconds = seconds * 1e9;
    if (!(nanoseconds > 0)) {
        return 0;
    }
    if (nanoseconds >= static_cast<double>(std::numeric_limits<std::int64_t>::max() / 2)) {
        return std::numeric_limits<std::int64_t>::max() / 2;
    }
    return static_cast<std::int64_t>(nanoseconds);
}

} // namespace

void MonitoringCoordinator::WorkerAlarm::ring(bool refreshes) {
    {
        std::lock_guard lock(mutex);
        ++rings;
        refreshed = refreshed || refreshes;
    }
    wake.notify_all();
}

void MonitoringCoordinator::WorkerAlarm::begin() {
    {
        std::lock_guard lock(mutex);
        began = true;
    }
    wake.notify_all();
}

bool MonitoringCoordinator::WorkerAlarm::awaitBeginning(const std::stop_token& stop) {
    std::unique_lock lock(mutex);
    return wake.wait(lock, stop, [&] { return began; });
}

// A worker whose server a refresh of all servers took over while the worker was due leaves the poll to the refresh.
// It waits its next delay from when it finds that poll ended, which may be a while after the poll did.
void MonitoringCoordinator::runWorker(const UUID& id, WorkerAlarm& alarm, std::stop_token stop) {
    while (!stop.stop_requested()) {
        const PollStart start = refresh(id, stop, &alarm);
        if (stop.stop_requested()) {
            return;
        }
        if (start == PollStart::behindStoppedPoll || start == PollStart::leftToRefresh) {
            std::unique_lock lock(m_mutex);
            m_pollEnded.wait(lock, stop, [&] { return !m_inFlight.contains(id); });
        }
        if (start == PollStart::behindStoppedPoll) {
            // The server's previous worker has ended its stopped poll; poll now.
            continue;
        }
        if (!sleepBetweenPolls(nextDelay(id), alarm, stop)) {
            return;
        }
    }
}

// The worker sleeps in one timed wait until its deadline and looks at the clock only when it wakes: at the deadline,
// at a stop, or when its alarm rings. The deadline is on the clock's monotonic time, which counts time spent in
// suspend while the wait's own timer does not; a refresh of all servers, which also follows every wake from suspend,
// rings every alarm, so a deadline that passed in suspend is seen then. A refresh that finds the worker not yet due
// leaves its deadline as it was.
bool MonitoringCoordinator::sleepBetweenPolls(double seconds, WorkerAlarm& alarm, const std::stop_token& stop) const {
    if (m_workerSleep) {
        const bool slept = m_workerSleep(seconds, stop);
        std::lock_guard lock(alarm.mutex);
        alarm.refreshed = false;
        return slept;
    }
    // The clock is read under the alarm's lock, so a ring after a reading cannot pass before the wait begins.
    std::unique_lock lock(alarm.mutex);
    std::int64_t now = m_clock.monotonicNanoseconds();
    const std::int64_t deadline = now + nanosecondsFor(seconds);
    alarm.refreshed = false;
    while (!stop.stop_requested() && now < deadline) {
        const std::uint64_t rings = alarm.rings;
        alarm.wake.wait_for(lock, stop, std::chrono::nanoseconds(deadline - now), [&] { return alarm.rings != rings; });
        now = m_clock.monotonicNanoseconds();
        if (now < deadline) {
            alarm.refreshed = false;
        }
    }
    return !stop.stop_requested();
}

MonitoringCoordinator::PollStart MonitoringCoordinator::refresh(const UUID& id, std::stop_token callerStop,
                                                                WorkerAlarm* alarm) {
    PollTicket ticket;
    {
        std::unique_lock lock(m_mutex);
        const PollStart start = claimPollLocked(id, alarm, ticket);
        finish(lock);
        if (start != PollStart::polled) {
            return start;
        }
    }
    runPoll(ticket, callerStop);
    return PollStart::polled;
}

// Marks the server in flight for a new poll described by `ticket`, unless the server is not to be polled now.
MonitoringCoordinator::PollStart MonitoringCoordinator::claimPollLocked(const UUID& id, WorkerAlarm* alarm,
                                                                        PollTicket& ticket) {
    const auto found = m_servers.find(id);
    if (m_isClosing || found == m_servers.end() || !found->second.isEnabled) {
        return PollStart::skipped;
    }
    if (const auto running = m_inFlight.find(id); running != m_inFlight.end()) {
        return running->second.stop.stop_requested() ? PollStart::behindStoppedPoll : PollStart::skipped;
    }
    if (alarm != nullptr) {
        std::lock_guard alarmLock(alarm->mutex);
        if (std::exchange(alarm->refreshed, false)) {
            return PollStart::leftToRefresh;
        }
    }
    std::stop_source stop;
    ticket = PollTicket{found->second, ++m_nextPollID, m_dataEpoch, stop};
    m_inFlight.insert_or_assign(id, InFlight{ticket.pollID, stop});
    draft().refreshingServerIDs.insert(id);
    const auto runtime = runtimeLocked(id);
    if (!runtime || !runtime->snapshot) {
        auto connecting = runtime ? std::make_shared<ServerRuntime>(*runtime) : std::make_shared<ServerRuntime>();
        connecting->phase = ConnectionPhase::connecting;
        putRuntimeLocked(id, std::move(connecting));
    }
    return PollStart::polled;
}

void MonitoringCoordinator::runPoll(const PollTicket& ticket, const std::stop_token& callerStop) {
    const std::stop_callback forwardStop(callerStop, [stop = ticket.stop]() mutable { stop.request_stop(); });

    std::optional<HostSnapshot> snapshot;
    std::string errorText;
    try {
        snapshot = m_source->collect(ticket.server, ticket.stop.get_token());
    } catch (const std::exception& error) {
        errorText = error.what();
    } catch (...) {
        // An error without a text is shown as the unknown connection error.
    }
    if (snapshot) {
        completeSuccess(ticket, std::move(*snapshot));
    } else {
        completeFailure(ticket, errorText);
    }
    endPoll(ticket);
}

// A result is used only when its poll was not stopped, no deletion of all data came in between, and the server is
// still configured exactly as when the poll began.
bool MonitoringCoordinator::isCurrentLocked(const PollTicket& ticket) const {
    if (m_isClosing || ticket.stop.stop_requested() || m_dataEpoch != ticket.epoch) {
        return false;
    }
    const auto found = m_servers.find(ticket.server.id);
    return found != m_servers.end() && found->second == ticket.server;
}

template <typename Work> bool MonitoringCoordinator::underStorageGate(std::uint64_t epoch, Work work) {
    std::shared_lock gate(m_storageGate);
    {
        std::lock_guard lock(m_mutex);
        if (m_dataEpoch != epoch || m_isClosing) {
            return false;
        }
    }
    work();
    return true;
}

void MonitoringCoordinator::completeSuccess(const PollTicket& ticket, HostSnapshot snapshot) {
    const UUID& id = ticket.server.id;
    {
        std::lock_guard lock(m_mutex);
        if (!isCurrentLocked(ticket)) {
            return;
        }
        m_consecutiveFailures.insert_or_assign(id, 0);
    }
    if (!saveSnapshot(ticket, snapshot)) {
        return;
    }
    {
        std::unique_lock lock(m_mutex);
        // A server removed while the save ran, or data deleted meanwhile, gets nothing applied and no alert check.
        if (m_isClosing || m_dataEpoch != ticket.epoch || !m_servers.contains(id)) {
            return;
        }
        // The snapshot moves into the new runtime, which the alert check then shares: a poll copies no snapshot.
        const auto previous = runtimeLocked(id);
        const ServerRuntime none;
        const ServerRuntime& base = previous ? *previous : none;
        const bool wasOffline = base.phase == ConnectionPhase::offline;
        std::shared_ptr<const ServerRuntime> next =
            std::make_shared<const ServerRuntime>(base.recorded(std::move(snapshot)));
        putRuntimeLocked(id, next);
        const std::uint64_t epoch = ticket.epoch;
        queueEvaluationLocked(ticket.server, std::move(next), epoch);
        finish(lock);
        if (wasOffline) {
            m_alertQueue.post([this, epoch, server = ticket.server] {
                underStorageGate(epoch, [&] { m_notifier->notifyConnectionRestored(server); });
            });
        }
    }
    updateSleep();
    collectExperimentEvents(ticket);
    evaluateExperimentAlerts(ticket);
}

// A server has at most one evaluation waiting: a newer snapshot replaces the waiting one, so the alert queue holds
// no more than one item per server however far it falls behind the polls.
void MonitoringCoordinator::queueEvaluationLocked(const ServerConfiguration& server,
                                                  std::shared_ptr<const ServerRuntime> runtime, std::uint64_t epoch) {
    const auto [pending, isNew] =
        m_pendingEvaluations.insert_or_assign(server.id, PendingEvaluation{server, std::move(runtime), epoch});
    if (!isNew) {
        return;
    }
    m_alertQueue.post([this, id = server.id] {
        std::optional<PendingEvaluation> evaluation;
        {
            std::lock_guard lock(m_mutex);
            const auto found = m_pendingEvaluations.find(id);
            if (found == m_pendingEvaluations.end()) {
                return;
            }
            evaluation = std::move(found->second);
            m_pendingEvaluations.erase(found);
        }
        underStorageGate(evaluation->epoch,
                         [&] { m_notifier->evaluate(evaluation->server, *evaluation->runtime->snapshot); });
    });
}

bool MonitoringCoordinator::saveSnapshot(const PollTicket& ticket, const HostSnapshot& snapshot) {
    std::optional<std::string> failure;
    const bool saved = underStorageGate(ticket.epoch, [&] {
        try {
            m_persistence->saveSnapshot(snapshot, ticket.server);
        } catch (const std::exception& error) {
            failure = std::string(kSaveFailedPrefix) + error.what();
        }
    });
    if (saved) {
        setStorageError(failure);
    }
    return saved;
}

void MonitoringCoordinator::completeFailure(const PollTicket& ticket, const std::string& errorText) {
    const UUID& id = ticket.server.id;
    {
        std::unique_lock lock(m_mutex);
        if (!isCurrentLocked(ticket)) {
            return;
        }
        std::int64_t& failures = m_consecutiveFailures[id];
        if (failures < std::numeric_limits<std::int64_t>::max()) {
            ++failures;
        }
        const auto previous = runtimeLocked(id);
        auto next = previous ? std::make_shared<ServerRuntime>(*previous) : std::make_shared<ServerRuntime>();
        const bool reportsLoss = next->snapshot.has_value() && next->phase != ConnectionPhase::offline;
        next->phase = ConnectionPhase::offline;
        next->errorMessage = MonitoringActivityPolicy::friendlyError(errorText);
        putRuntimeLocked(id, std::move(next));
        finish(lock);
        if (reportsLoss) {
            m_alertQueue.post([this, epoch = ticket.epoch, server = ticket.server] {
                underStorageGate(epoch, [&] { m_notifier->notifyConnectionLost(server); });
            });
        }
    }
    updateSleep();
}

// Only the poll that set the mark clears it.
void MonitoringCoordinator::endPoll(const PollTicket& ticket) {
    const UUID& id = ticket.server.id;
    {
        std::unique_lock lock(m_mutex);
        const auto found = m_inFlight.find(id);
        if (found == m_inFlight.end() || found->second.pollID != ticket.pollID) {
            lock.unlock();
            return;
        }
        m_inFlight.erase(found);
        draft().refreshingServerIDs.erase(id);
        finish(lock);
    }
    m_pollEnded.notify_all();
}

void MonitoringCoordinator::refreshAll() {
    m_refreshQueue.post([this] { refreshAllNow(); });
}

// Every server is marked in flight before any worker is rung, so a worker that is due finds its server taken by the
// refresh however late it gets to run, and does not poll it a second time.
void MonitoringCoordinator::refreshAllNow() {
    std::vector<PollTicket> tickets;
    {
        std::unique_lock lock(m_mutex);
        std::unordered_set<UUID> taken;
        for (const auto& [id, server] : m_servers) {
            PollTicket ticket;
            if (claimPollLocked(id, nullptr, ticket) == PollStart::polled) {
                taken.insert(id);
                tickets.push_back(std::move(ticket));
            }
        }
        for (auto& [id, worker] : m_workers) {
            worker.alarm->ring(taken.contains(id));
        }
        finish(lock);
    }
    std::vector<std::jthread> polls;
    polls.reserve(tickets.size());
    for (const PollTicket& ticket : tickets) {
        polls.emplace_back([this, &ticket] { runPoll(ticket, {}); });
    }
    // The threads join here, when every poll has ended.
}

void MonitoringCoordinator::handleEnvironmentResume() {
    updateSleep();
    refreshAllNow();
}

void MonitoringCoordinator::setStorageError(std::optional<std::string> message) {
    std::unique_lock lock(m_mutex);
    if (m_state->storageErrorMessage != message) {
        draft().storageErrorMessage = std::move(message);
    }
    finish(lock);
}

void MonitoringCoordinator::collectExperimentEvents(const PollTicket& ticket) {
    if (m_experimentSource == nullptr || m_experimentPersistence == nullptr) {
        return;
    }
    const UUID& id = ticket.server.id;
    std::optional<KnownCursor> known;
    {
        const Date started = now();
        std::lock_guard lock(m_mutex);
        const auto last = m_lastExperimentCollectionAt.find(id);
        const Date previous = last == m_lastExperimentCollectionAt.end() ? kDistantPast : last->second;
        if (started.secondsSince(previous) < kExperimentCollectionInterval) {
            return;
        }
        // Taken before the fetch: a failing or agent-less server is asked at most once per interval.
        m_lastExperimentCollectionAt.insert_or_assign(id, started);
        if (const auto found = m_knownCursors.find(id);
            found != m_knownCursors.end() && found->second.epoch == ticket.epoch) {
            known = found->second;
        }
    }
    std::vector<ExperimentRunSummary> changed;
    try {
        if (!known) {
            known = KnownCursor{ticket.epoch, m_persistence->loadCursor(id, kExperimentStream)};
            std::lock_guard lock(m_mutex);
            rememberCursorLocked(id, ticket.epoch, known->cursor);
        }
        const ExperimentEventBatch batch =
            m_experimentSource->collectExperimentEvents(ticket.server, known->cursor, ticket.stop.get_token());
        if (!batch.isAgentAvailable) {
            return;
        }
        // An agent with nothing new answers with the cursor it was given: there is nothing to store.
        if (batch.events.empty() && (!batch.cursor || batch.cursor == known->cursor)) {
            return;
        }
        const bool ingested = underStorageGate(
            ticket.epoch, [&] { changed = m_experimentPersistence->ingestExperimentBatch(batch, ticket.server); });
        if (ingested && batch.cursor) {
            std::lock_guard lock(m_mutex);
            rememberCursorLocked(id, ticket.epoch, batch.cursor);
        }
    } catch (...) {
        return;
    }
    if (changed.empty()) {
        return;
    }
    {
        std::unique_lock lock(m_mutex);
        if (m_dataEpoch != ticket.epoch) {
            return;
        }
        std::vector<ExperimentRunSummary> runs = m_state->experimentRuns;
        for (ExperimentRunSummary& summary : changed) {
            const auto held = std::ranges::find(runs, summary.runID, &ExperimentRunSummary::runID);
            if (held != runs.end()) {
                *held = std::move(summary);
            } else {
                runs.push_back(std::move(summary));
            }
        }
        std::ranges::stable_sort(runs, std::greater<>{},
                                 [](const ExperimentRunSummary& run) { return run.updatedAt.secondsSince1970; });
        draft().experimentRuns = std::move(runs);
        finish(lock);
    }
    updateSleep();
}

// A cursor read or stored before all data was deleted is not the one stored now.
void MonitoringCoordinator::rememberCursorLocked(const UUID& id, std::uint64_t epoch,
                                                 std::optional<std::string> cursor) {
    if (m_dataEpoch == epoch && m_servers.contains(id)) {
        m_knownCursors.insert_or_assign(id, KnownCursor{epoch, std::move(cursor)});
    }
}

void MonitoringCoordinator::evaluateExperimentAlerts(const PollTicket& ticket) {
    if (!m_experimentAlertEngine) {
        return;
    }
    const std::shared_ptr<const AlertRuleSet> rules = reloadExperimentAlertRules();
    SharedList<ExperimentRunSummary> runs;
    {
        std::lock_guard lock(m_mutex);
        runs = m_state->experimentRuns;
    }
    if (rules) {
        underStorageGate(ticket.epoch,
                         [&] { m_experimentAlertEngine->evaluate(runs, rules->experimentRules(), now()); });
    }
    if (m_experimentPersistence == nullptr) {
        return;
    }
    std::uint64_t reload = 0;
    {
        std::lock_guard lock(m_mutex);
        reload = ++m_runsReloads;
    }
    std::vector<ExperimentRunSummary> loaded;
    try {
        loaded = m_experimentPersistence->loadExperimentRuns(kExperimentRunLimit);
    } catch (...) {
        return;
    }
    {
        std::unique_lock lock(m_mutex);
        if (m_dataEpoch != ticket.epoch || reload < m_runsPublished) {
            return;
        }
        m_runsPublished = reload;
        // Most polls load the runs as they were: the state is published again only when they changed.
        if (m_state->experimentRuns.items() != loaded) {
            draft().experimentRuns = std::move(loaded);
        }
        finish(lock);
    }
    updateSleep();
}

// The store keeps the rules decoded until one changes, so this costs no database read; the published list is
// replaced only when the store holds a newer set than the one it came from.
std::shared_ptr<const AlertRuleSet> MonitoringCoordinator::reloadExperimentAlertRules() {
    if (m_alertRulePersistence == nullptr) {
        return nullptr;
    }
    std::uint64_t reload = 0;
    std::uint64_t epoch = 0;
    {
        std::lock_guard lock(m_mutex);
        reload = ++m_rulesReloads;
        epoch = m_dataEpoch;
    }
    std::shared_ptr<const AlertRuleSet> rules;
    try {
        rules = m_alertRulePersistence->alertRuleSet();
    } catch (...) {
        // The published rules stay; the evaluation runs with them.
        std::lock_guard lock(m_mutex);
        return m_publishedRules;
    }
    std::unique_lock lock(m_mutex);
    if (m_dataEpoch != epoch || reload < m_rulesPublished) {
        return rules;
    }
    m_rulesPublished = reload;
    if (rules != m_publishedRules) {
        m_publishedRules = rules;
        draft().experimentAlertRules = SharedList<ExperimentAlertRule>(rules->live());
    }
    finish(lock);
    return rules;
}

} // namespace halvorin
