/*
 * Provides test doubles and a harness for driving the monitoring coordinator. Gate and
 * WorkerSleeps block worker threads until the test releases them, and ScriptedSource answers polls
 * from per-server scripts while counting calls and overlap. The other fakes record notifications,
 * sync traffic and host-event handlers, and FakeSyncTransport can be made to throw. compose()
 * wires all of these, with a FaultyDatabase in a temporary folder, into
 * MonitoringCoordinatorParts. restart() rebuilds only the database and the coordinator, so the
 * other fakes keep their counters across it.
 */
#include "CoordinatorTestSupport.h"

#include "core/Cancellation.h"
#include "support/WaitUntil.h"

#include <algorithm>
#include <utility>

namespace halvorin::testsupport {

// The flag is set under the lock, but waiters are notified after it is released, so they can take
// the mutex at once and see m_open true.
void Gate::open() {
    {
        std::lock_guard lock(m_mutex);
        m_open = true;
    }
    m_changed.notify_all();
}

bool Gate::pass(std::stop_token stop) {
    std::unique_lock lock(m_mutex);
    // Arrivals are counted before blocking, so a test can poll arrivals() to learn that a thread
    // has reached the gate while it is still held.
    ++m_arrivals;
    m_changed.notify_all();
    // Returns true once the gate is open and false if stop is requested first. The gate never
    // closes again, so later passes return at once.
    return m_changed.wait(lock, stop, [this] { return m_open; });
}

int Gate::arrivals() const {
    std::lock_guard lock(m_mutex);
    return m_arrivals;
}

HostSnapshot makeSnapshot(const UUID& serverID, Date capturedAt, double utilization, double temperature,
                          bool withProcess) {
    GPUDevice gpu;
    gpu.index = 0;
    gpu.uuid = "GPU-00000000-1111-2222-3333-444444444444";
    gpu.name = "NVIDIA A100-SXM4-80GB";
    gpu.utilization = utilization;
    gpu.memoryUsedMiB = 1024;
    gpu.memoryTotalMiB = 81920;
    gpu.temperatureCelsius = temperature;
    gpu.driverVersion = "535.104.05";
    std::vector<GPUProcessRecord> processes;
    if (withProcess) {
        GPUProcessRecord process;
        process.gpuUUID = gpu.uuid;
        process.gpuIndex = 0;
        process.pid = 4242;
        process.processName = "/usr/bin/python3";
        process.usedMemoryMiB = 512;
        processes.push_back(process);
    }
    return HostSnapshot(serverID, "gpu-box", capturedAt, 12, {gpu}, processes);
}

ServerConfiguration makeServer(const std::string& name, bool enabled) {
    ServerConfiguration server;
    // Every call draws a fresh random id, so two servers made with the same name are still
    // distinct keys. The name also serves as the SSH host.
    server.id = UUID::random();
    server.displayName = name;
    server.sshHost = name;
    server.isEnabled = enabled;
    return server;
}

// The clock is held by reference and must outlive the source. In the harness, clock is declared
// before source, so it is built first and destroyed after.
ScriptedSource::ScriptedSource(const Clock& clock)
    : m_clock(clock) {}

void ScriptedSource::script(const UUID& serverID, Collect collect) {
    std::lock_guard lock(m_mutex);
    m_collect[serverID] = std::move(collect);
}

void ScriptedSource::scriptEvents(const UUID& serverID, Fetch fetch) {
    std::lock_guard lock(m_mutex);
    m_fetch[serverID] = std::move(fetch);
}

HostSnapshot ScriptedSource::collect(const ServerConfiguration& server, std::stop_token stop) {
    Collect collect;
    {
        std::lock_guard lock(m_mutex);
        // Both counts rise under the lock before the script runs, and m_mostRunning keeps the
        // peak. For example, two overlapping collects for one server raise running to 2 and the
        // peak to 2; once both leave, running is 0 again but the peak stays 2.
        ++m_polls[server.id];
        m_mostRunning[server.id] = std::max(m_mostRunning[server.id], ++m_running[server.id]);
        // The script is copied out so it runs without the mutex. A script can then block, for
        // example on a Gate, while counters are read or other servers are polled.
        if (const auto found = m_collect.find(server.id); found != m_collect.end()) {
            collect = found->second;
        }
    }
    // The destructor lowers the running count on every exit, including when the script throws, so
    // a failed poll does not inflate later concurrency readings.
    struct Leave {
        ScriptedSource& source;
        UUID id;
        ~Leave() {
            std::lock_guard lock(source.m_mutex);
            --source.m_running[id];
        }
    } leave{*this, server.id};
    if (collect) {
        return collect(server, stop);
    }
    // Without a script, the answer is an idle snapshot at the clock's wall time: utilization 0,
    // temperature 40, no process.
    return makeSnapshot(server.id, Date{m_clock.wallSeconds()}, 0, 40);
}

ExperimentEventBatch ScriptedSource::collectExperimentEvents(const ServerConfiguration& server,
                                                             const std::optional<std::string>& since,
                                                             std::stop_token stop) {
    Fetch fetch;
    {
        std::lock_guard lock(m_mutex);
        // The fetch is counted even when stop was already requested and the call throws.
        ++m_fetches[server.id];
        if (const auto found = m_fetch.find(server.id); found != m_fetch.end()) {
            fetch = found->second;
        }
    }
    // Stop is checked only here, before the script runs. A Fetch script takes no stop token, so it
    // cannot observe cancellation.
    if (stop.stop_requested()) {
        throw CancellationError();
    }
    // A server without a script gets an empty batch.
    return fetch ? fetch(server, since) : ExperimentEventBatch{{}, std::nullopt, false};
}

int ScriptedSource::polls(const UUID& serverID) const {
    std::lock_guard lock(m_mutex);
    const auto found = m_polls.find(serverID);
    // find is used rather than operator[] so a query about an unknown server reads 0 without
    // inserting an entry.
    return found == m_polls.end() ? 0 : found->second;
}

int ScriptedSource::fetches(const UUID& serverID) const {
    std::lock_guard lock(m_mutex);
    const auto found = m_fetches.find(serverID);
    return found == m_fetches.end() ? 0 : found->second;
}

int ScriptedSource::mostConcurrentPolls(const UUID& serverID) const {
    std::lock_guard lock(m_mutex);
    const auto found = m_mostRunning.find(serverID);
    return found == m_mostRunning.end() ? 0 : found->second;
}

RecordingNotificationCenter::RecordingNotificationCenter(std::shared_ptr<NotificationCenter> downstream)
    : m_downstream(std::move(downstream)) {}

bool RecordingNotificationCenter::requestAuthorization() {
    // Downstream is called before the lock is taken, so a slow downstream does not hold m_mutex.
    // Without a downstream, authorization is granted.
    const bool granted = m_downstream ? m_downstream->requestAuthorization() : true;
    std::lock_guard lock(m_mutex);
    ++m_authorizationRequests;
    return granted;
}

bool RecordingNotificationCenter::add(const NotificationRequest& request) {
    // The request is recorded even when downstream rejects it.
    const bool accepted = m_downstream ? m_downstream->add(request) : true;
    std::lock_guard lock(m_mutex);
    m_requests.push_back(request);
    return accepted;
}

std::vector<NotificationRequest> RecordingNotificationCenter::requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

int RecordingNotificationCenter::countEndingWith(const std::string& suffix) const {
    std::lock_guard lock(m_mutex);
    // The length check keeps compare's offset valid. For example, the title "GPU hot" with suffix
    // "hot" compares from offset 4 and matches. An empty suffix matches every title.
    return static_cast<int>(std::ranges::count_if(m_requests, [&](const NotificationRequest& request) {
        return request.title.size() >= suffix.size() &&
               request.title.compare(request.title.size() - suffix.size(), suffix.size(), suffix) == 0;
    }));
}

int RecordingNotificationCenter::authorizationRequests() const {
    std::lock_guard lock(m_mutex);
    return m_authorizationRequests;
}

// A set text makes the operation throw std::runtime_error with that text, and nullopt lets it
// succeed. Callers hold m_mutex here; the lock_guard releases it as the exception unwinds.
void FakeSyncTransport::failIf(const std::optional<std::string>& text) {
    if (text) {
        throw std::runtime_error(*text);
    }
}

void FakeSyncTransport::prepare() {
    std::lock_guard lock(m_mutex);
    failIf(m_prepareFailure);
}

void FakeSyncTransport::apply(const SyncOutboxItem& item) {
    std::lock_guard lock(m_mutex);
    // Apply never fails and records items in call order.
    m_applied.push_back(item);
}

std::vector<ExperimentAlertRule> FakeSyncTransport::fetchAlertRules() {
    return {};
}

void FakeSyncTransport::deleteAllData() {
    std::lock_guard lock(m_mutex);
    failIf(m_deleteFailure);
    // Deletions are counted only when deleteAll succeeds.
    ++m_deletions;
}

SyncPairingState FakeSyncTransport::pairingState() {
    // Reports paired whatever pair or unpair have done.
    return SyncPairingState::paired;
}

void FakeSyncTransport::pair(const std::string&, const std::string&, const std::string& collectorName) {
    std::lock_guard lock(m_mutex);
    failIf(m_pairFailure);
    // The name is stored only when pairing succeeds; the code and collector id are ignored.
    m_pairedCollectorName = collectorName;
}

void FakeSyncTransport::unpair() {
    std::lock_guard lock(m_mutex);
    // Unpair does not clear the stored collector name.
    failIf(m_unpairFailure);
}

// Passing nullopt clears a configured failure.
void FakeSyncTransport::failPrepare(std::optional<std::string> text) {
    std::lock_guard lock(m_mutex);
    m_prepareFailure = std::move(text);
}

void FakeSyncTransport::failPair(std::optional<std::string> text) {
    std::lock_guard lock(m_mutex);
    m_pairFailure = std::move(text);
}

void FakeSyncTransport::failUnpair(std::optional<std::string> text) {
    std::lock_guard lock(m_mutex);
    m_unpairFailure = std::move(text);
}

void FakeSyncTransport::failDeleteAll(std::optional<std::string> text) {
    std::lock_guard lock(m_mutex);
    m_deleteFailure = std::move(text);
}

std::vector<SyncOutboxItem> FakeSyncTransport::applied() const {
    std::lock_guard lock(m_mutex);
    return m_applied;
}

std::set<std::string> FakeSyncTransport::appliedRecordTypes() const {
    std::lock_guard lock(m_mutex);
    // The set drops duplicate record types and sorts them.
    std::set<std::string> types;
    for (const SyncOutboxItem& item : m_applied) {
        types.insert(item.recordType);
    }
    return types;
}

std::optional<std::string> FakeSyncTransport::pairedCollectorName() const {
    std::lock_guard lock(m_mutex);
    return m_pairedCollectorName;
}

int FakeSyncTransport::deletions() const {
    std::lock_guard lock(m_mutex);
    return m_deletions;
}

void FakeHostEventSource::start(Handler handler) {
    std::lock_guard lock(m_mutex);
    // Only the first handler is kept; later start calls are ignored.
    if (!m_handler) {
        m_handler = std::move(handler);
    }
}

// The handler is copied out and invoked without the lock, so it may call back into this source. If
// start was never called, the event is dropped and false is returned.
bool FakeHostEventSource::emit(HostEvent event) {
    Handler handler;
    {
        std::lock_guard lock(m_mutex);
        handler = m_handler;
    }
    if (handler) {
        handler(event);
    }
    return static_cast<bool>(handler);
}

// The requested length is recorded before blocking, so delays() shows waits still in progress. A
// stopped wait returns false and consumes no permit.
bool WorkerSleeps::sleep(double seconds, std::stop_token stop) {
    std::unique_lock lock(m_mutex);
    m_delays.push_back(seconds);
    m_changed.notify_all();
    if (!m_changed.wait(lock, stop, [this] { return m_permits > 0; })) {
        return false;
    }
    --m_permits;
    return true;
}

void WorkerSleeps::release(int count) {
    {
        std::lock_guard lock(m_mutex);
        // Permits accumulate. For example, after release(2), the next two sleeps return true at
        // once and a third blocks.
        m_permits += count;
    }
    m_changed.notify_all();
}

std::vector<double> WorkerSleeps::delays() const {
    std::lock_guard lock(m_mutex);
    return m_delays;
}

namespace {

// The hold carries no state; holdsSleep is set when a hold is requested and is never reset.
class GrantedHold final : public IdleSleepHold {};

class GrantingInhibitor final : public IdleSleepInhibitor {
public:
    explicit GrantingInhibitor(std::shared_ptr<std::atomic<bool>> holds)
        : m_holds(std::move(holds)) {}
    std::unique_ptr<IdleSleepHold> holdOffIdleSleep(const std::string&, const std::string&) override {
        m_holds->store(true);
        return std::make_unique<GrantedHold>();
    }

private:
    std::shared_ptr<std::atomic<bool>> m_holds;
};

class MainsPower final : public PowerSourceInfo {
public:
    // Always reports mains power.
    std::optional<std::string> providingPowerSourceType() const override { return kACPower; }
};

} // namespace

CoordinatorHarness::CoordinatorHarness()
    : CoordinatorHarness(Setup{}) {}

// Members are built in declaration order, so folder and clock exist before source binds to the
// clock and database builds its path from the folder. The parameter setup is read for center
// before being moved into m_setup.
CoordinatorHarness::CoordinatorHarness(Setup setup)
    : source(std::make_shared<ScriptedSource>(clock))
    , database(std::make_shared<FaultyDatabase>(folder.path() / "halvorin.sqlite", clock))
    , center(std::make_shared<RecordingNotificationCenter>(setup.notificationDownstream))
    , transport(std::make_shared<FakeSyncTransport>())
    , sleeps(std::make_shared<WorkerSleeps>())
    , holdsSleep(std::make_shared<std::atomic<bool>>(false))
    , m_setup(std::move(setup)) {
    compose();
}

void CoordinatorHarness::restart() {
    // The coordinator is reset first so its workers stop before the database it uses is replaced.
    // The new FaultyDatabase starts with no failures, gates or counts.
    coordinator.reset();
    database = std::make_shared<FaultyDatabase>(folder.path() / "halvorin.sqlite", clock);
    compose();
}

void CoordinatorHarness::compose() {
    auto events = std::make_unique<FakeHostEventSource>();
    // hostEvents does not own the source; ownership moves into the environment monitor, and each
    // compose repoints hostEvents.
    hostEvents = events.get();
    MonitoringCoordinatorParts parts;
    // When makeSource is set, the harness's own source stays alive but is not polled.
    parts.source = m_setup.makeSource ? m_setup.makeSource(clock) : source;
    parts.persistence = database;
    parts.notifier = m_setup.notifier;
    parts.notificationCenter = center;
    parts.historyArchiveStore = std::make_unique<HistoryArchiveStore>(
        m_setup.legacyFile ? *m_setup.legacyFile : folder.path() / HistoryArchiveStore::kFileName);
    parts.environmentMonitor = std::make_unique<HubEnvironmentMonitor>(std::move(events));
    parts.sleepActivityController = std::make_unique<SleepActivityController>(
        std::make_unique<GrantingInhibitor>(holdsSleep), std::make_unique<MainsPower>());
    parts.syncTransport = m_setup.syncTransport ? m_setup.syncTransport : transport;
    parts.collectorID = "collector-test";
    parts.executor = std::make_shared<SerialQueue>();
    MonitoringCoordinatorOptions options;
    options.clock = m_setup.coordinatorClock != nullptr ? m_setup.coordinatorClock : &clock;
    // The 20 ms pauses keep the sync loop fast in tests.
    options.sync.pause = std::chrono::milliseconds(20);
    options.sync.unavailablePause = std::chrono::milliseconds(20);
    if (m_setup.scriptedSleeps) {
        // The lambda holds its own shared_ptr, so WorkerSleeps lives as long as the coordinator
        // keeps the lambda.
        options.workerSleep = [sleeps = sleeps](double seconds, std::stop_token stop) {
            return sleeps->sleep(seconds, std::move(stop));
        };
    }
    options.hostName = m_setup.hostName;
    coordinator = std::make_unique<MonitoringCoordinator>(std::move(parts), std::move(options));
    // The handler captures this, so the coordinator must be destroyed before the harness; the
    // destructor and restart ensure that.
    coordinator->setChangeHandler([this] { ++changes; });
}

CoordinatorHarness::~CoordinatorHarness() {
    // m_setup is declared after coordinator and would be destroyed first. The explicit reset stops
    // the coordinator while the objects m_setup shares with it are still held.
    coordinator.reset();
}

std::shared_ptr<const ServerRuntime> CoordinatorHarness::runtime(const UUID& id) const {
    // The state is read once so that find and end() refer to the same map. The result is null when
    // the server has no runtime.
    const auto current = state();
    const auto found = current->runtimes.find(id);
    return found == current->runtimes.end() ? nullptr : found->second;
}

bool CoordinatorHarness::waitFor(const std::function<bool(const MonitoringState&)>& condition) const {
    // Each check reads the currently published state.
    return waitUntil([&] { return condition(*state()); });
}

} // namespace halvorin::testsupport
