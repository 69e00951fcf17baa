#include "CoordinatorTestSupport.h"

#include "core/Cancellation.h"
#include "monitoring/MonitoringActivityPolicy.h"
#include "support/WaitUntil.h"

#include <SQLiteCpp/Database.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace halvorin {
namespace {

using ::testing::ElementsAre;
using testsupport::CoordinatorEnd;
using testsupport::CoordinatorHarness;
using testsupport::Gate;
using testsupport::kStartTime;
using testsupport::makeServer;
using testsupport::makeSnapshot;
using testsupport::waitUntil;

constexpr const char* kRefused = "ssh: connect to host gpu-a port 22: Connection refused";

class CoordinatorPoll : public ::testing::Test {
protected:
    void enableNotifications() {
        harness.coordinator->updateNotificationsEnabled(true);
        ASSERT_TRUE(waitUntil([&] { return harness.center->authorizationRequests() >= 1; }));
    }
    bool waitForDelays(std::size_t count) {
        return waitUntil([&] { return harness.sleeps->delays().size() >= count; });
    }
    bool waitForPhase(const UUID& id, ConnectionPhase phase) {
        return harness.waitFor([&](const MonitoringState& state) {
            const auto found = state.runtimes.find(id);
            return found != state.runtimes.end() && found->second->phase == phase &&
                   !state.refreshingServerIDs.contains(id);
        });
    }
    int titled(const std::string& title) const {
        int count = 0;
        for (const NotificationRequest& request : harness.center->requests()) {
            count += request.title == title ? 1 : 0;
        }
        return count;
    }

    CoordinatorHarness harness;
};

TEST_F(CoordinatorPoll, successIsStoredRecordedCheckedAndSchedulesTheNextPoll) {
    enableNotifications();
    const ServerConfiguration server = makeServer("gpu-a");
    harness.source->script(server.id, [&](const ServerConfiguration&, std::stop_token) {
        return makeSnapshot(server.id, Date{harness.clock.wallSeconds()}, 50, 90);
    });

    const CoordinatorEnd end(harness);
    harness.coordinator->start({server}, 3, true);

    ASSERT_TRUE(waitForPhase(server.id, ConnectionPhase::online));
    const auto runtime = harness.runtime(server.id);
    EXPECT_EQ(runtime->snapshot->capturedAt(), Date{kStartTime});
    EXPECT_EQ(runtime->history.begin()->second.size(), 1u);
    ASSERT_TRUE(waitUntil([&] { return titled("gpu-a 온도 경고") == 1; }));
    ASSERT_TRUE(waitForDelays(1));
    EXPECT_EQ(harness.sleeps->delays()[0], 10) << "a busy GPU with the dashboard hidden waits ten seconds";
    const auto stored = harness.database->real().loadRuntimes({server}, Date{kStartTime});
    ASSERT_TRUE(stored.at(server.id).snapshot.has_value());
    EXPECT_EQ(stored.at(server.id).snapshot->capturedAt(), Date{kStartTime});
    EXPECT_EQ(harness.state()->storageErrorMessage, std::nullopt);
}

TEST_F(CoordinatorPoll, failedSaveIsShownAndThePollStillApplies) {
    const ServerConfiguration server = makeServer("gpu-a");
    harness.database->fail(testsupport::FaultyDatabase::Operation::saveSnapshot);
    harness.coordinator->start({server}, 3, false);

    ASSERT_TRUE(waitForPhase(server.id, ConnectionPhase::online));
    EXPECT_EQ(harness.state()->storageErrorMessage, "로컬 이력을 저장하지 못했습니다: disk I/O error");

    harness.database->fail(testsupport::FaultyDatabase::Operation::saveSnapshot, false);
    ASSERT_TRUE(waitForDelays(1));
    harness.sleeps->release();
    EXPECT_TRUE(harness.waitFor([](const MonitoringState& state) { return !state.storageErrorMessage; }));
}

// Polls 10 s apart over a retention pass that keeps failing: the pass is tried once a minute of capture time, and
// the saves in between must not take its failure for mended.
TEST_F(CoordinatorPoll, aFailingRetentionPassStaysShownUntilAPassSucceeds) {
    const ServerConfiguration server = makeServer("gpu-a");
    std::atomic<int> polled = 0;
    harness.source->script(server.id, [&](const ServerConfiguration&, std::stop_token) {
        return makeSnapshot(server.id, Date{kStartTime + 10.0 * polled++}, 0, 40);
    });
    harness.database->real().recordAlertEvent(
        {"expired", "cloud-diagnostic", "t", "b", Date{kStartTime - 8 * 86400}, std::nullopt, std::nullopt});
    SQLite::Database raw((harness.folder.path() / "halvorin.sqlite").string(), SQLite::OPEN_READWRITE, 10000);
    raw.exec("CREATE TRIGGER refuse BEFORE DELETE ON alert_events BEGIN SELECT RAISE(ABORT, 'refused'); END");
    const CoordinatorEnd end(harness);
    harness.coordinator->start({server}, 3, false);

    // The pass runs at 0 and 60 s and fails; the trigger goes after the poll at 80 s; the pass at 120 s succeeds.
    constexpr int kMended = 8;
    constexpr int kSucceeds = 12;
    for (int poll = 0; poll <= kSucceeds + 2; ++poll) {
        ASSERT_TRUE(harness.waitFor([&](const MonitoringState& state) {
            const auto found = state.runtimes.find(server.id);
            return found != state.runtimes.end() && found->second->snapshot &&
                   found->second->snapshot->capturedAt() == Date{kStartTime + 10.0 * poll};
        })) << poll;
        const std::optional<std::string> expected =
            poll < kSucceeds ? std::optional<std::string>("로컬 이력을 저장하지 못했습니다: refused") : std::nullopt;
        EXPECT_EQ(harness.state()->storageErrorMessage, expected) << "after the poll at " << 10 * poll << " s";
        if (poll == kMended) {
            raw.exec("DROP TRIGGER refuse");
        }
        ASSERT_TRUE(waitForDelays(static_cast<std::size_t>(poll) + 1));
        harness.sleeps->release();
    }
}

// The server answers, fails three times, then answers again: one loss, one recovery, back-off in between.
TEST_F(CoordinatorPoll, backsOffWhileFailingAndReportsLossAndRecoveryOnce) {
    enableNotifications();
    const ServerConfiguration server = makeServer("gpu-a");
    std::atomic<bool> failing = false;
    harness.source->script(server.id, [&](const ServerConfiguration&, std::stop_token) {
        if (failing) {
            throw std::runtime_error(kRefused);
        }
        return makeSnapshot(server.id, Date{harness.clock.wallSeconds()}, 0, 40);
    });
    const CoordinatorEnd end(harness);
    harness.coordinator->start({server}, 3, true);
    ASSERT_TRUE(waitForDelays(1));

    failing = true;
    for (std::size_t poll = 2; poll <= 4; ++poll) {
        harness.sleeps->release();
        ASSERT_TRUE(waitForDelays(poll));
    }
    const auto offline = harness.runtime(server.id);
    EXPECT_EQ(offline->phase, ConnectionPhase::offline);
    EXPECT_EQ(offline->errorMessage, "SSH 연결이 거부되었습니다.");
    EXPECT_TRUE(offline->snapshot.has_value()) << "the last snapshot stays on screen";

    failing = false;
    harness.sleeps->release();
    ASSERT_TRUE(waitForDelays(5));
    EXPECT_THAT(harness.sleeps->delays(), ElementsAre(30, 10, 20, 40, 30));
    EXPECT_EQ(harness.runtime(server.id)->phase, ConnectionPhase::online);
    ASSERT_TRUE(waitUntil([&] { return titled("gpu-a 연결 복구") == 1; }));
    EXPECT_EQ(titled("gpu-a 연결 끊김"), 1);
}

// Checks run in order on one queue, and notifications leave in order: once the closing loss has arrived, a
// restored alert of the earlier success would have arrived before it.
TEST_F(CoordinatorPoll, serverThatNeverAnsweredRecoversWithoutARestoredAlert) {
    enableNotifications();
    const ServerConfiguration server = makeServer("gpu-a");
    std::atomic<int> poll = 0;
    harness.source->script(server.id, [&](const ServerConfiguration&, std::stop_token) {
        const int number = ++poll;
        if (number != 3) {
            throw std::runtime_error(kRefused);
        }
        return makeSnapshot(server.id, Date{harness.clock.wallSeconds()}, 0, 40);
    });
    const CoordinatorEnd end(harness);
    harness.coordinator->start({server}, 3, true);
    ASSERT_TRUE(waitForDelays(1));
    EXPECT_EQ(harness.runtime(server.id)->phase, ConnectionPhase::offline);
    for (std::size_t next = 2; next <= 4; ++next) {
        harness.sleeps->release();
        ASSERT_TRUE(waitForDelays(next));
    }

    ASSERT_TRUE(waitUntil([&] { return titled("gpu-a 연결 끊김") == 1; }));
    EXPECT_EQ(titled("gpu-a 연결 복구"), 0);
}

TEST_F(CoordinatorPoll, restoredRuntimeWhoseFirstPollSucceedsStartsNoRestoredAlert) {
    enableNotifications();
    const ServerConfiguration server = makeServer("gpu-a");
    harness.database->real().saveServers({server});
    harness.database->real().saveSnapshot(makeSnapshot(server.id, Date{kStartTime - 60}, 0, 40), server);
    std::atomic<int> poll = 0;
    harness.source->script(server.id, [&](const ServerConfiguration&, std::stop_token) {
        if (++poll == 2) {
            throw std::runtime_error(kRefused);
        }
        return makeSnapshot(server.id, Date{harness.clock.wallSeconds()}, 0, 40);
    });
    const CoordinatorEnd end(harness);
    harness.coordinator->start({server}, 3, true);
    ASSERT_TRUE(waitForDelays(1));
    harness.sleeps->release();
    ASSERT_TRUE(waitForDelays(2));

    ASSERT_TRUE(waitUntil([&] { return titled("gpu-a 연결 끊김") == 1; }));
    EXPECT_EQ(titled("gpu-a 연결 복구"), 0);
}

// The gate takes its time before the fetch: a fetch that takes 7 s does not push the next one back.
TEST_F(CoordinatorPoll, experimentEventsAreFetchedAtMostEveryTenSecondsFromTheStartOfTheLast) {
    const ServerConfiguration server = makeServer("gpu-a");
    harness.source->scriptEvents(server.id, [&](const ServerConfiguration&, const std::optional<std::string>&) {
        harness.clock.advance(7);
        return ExperimentEventBatch{{}, std::nullopt, false};
    });
    harness.coordinator->setDashboardVisible(true);
    harness.coordinator->start({server}, 1, false);
    ASSERT_TRUE(waitForDelays(1));
    EXPECT_EQ(harness.source->fetches(server.id), 1);

    harness.sleeps->release(); // at +7 s: gated
    ASSERT_TRUE(waitForDelays(2));
    EXPECT_EQ(harness.source->fetches(server.id), 1);

    harness.clock.advance(3); // at +10 s: due again
    harness.sleeps->release();
    ASSERT_TRUE(waitForDelays(3));
    EXPECT_EQ(harness.source->fetches(server.id), 2);
    EXPECT_EQ(harness.source->polls(server.id), 3);
}

// Each fetch asks from the cursor that the last stored batch brought. The cursors stored before the start are read
// together by the start-up load, so no first poll reads its own; a poll reads it only when the coordinator does not
// know it, as after the deletion of all data, which takes the stored cursor along.
TEST_F(CoordinatorPoll, fetchesAskFromTheLastStoredCursorAndReadItOnlyWhenUnknown) {
    const ServerConfiguration server = makeServer("gpu-a");
    harness.database->real().saveCursor("journal:0", server.id, MonitoringCoordinator::kExperimentStream);
    std::mutex mutex;
    std::vector<std::optional<std::string>> asked;
    harness.source->scriptEvents(server.id, [&](const ServerConfiguration&, const std::optional<std::string>& since) {
        const std::lock_guard lock(mutex);
        asked.push_back(since);
        return ExperimentEventBatch{{}, "journal:" + std::to_string(asked.size()), true};
    });
    const auto fetched = [&] {
        const std::lock_guard lock(mutex);
        return asked;
    };
    const CoordinatorEnd end(harness);
    harness.coordinator->setDashboardVisible(true);
    harness.coordinator->start({server}, 1, false);
    ASSERT_TRUE(waitForDelays(1));
    for (std::size_t poll = 2; poll <= 3; ++poll) {
        harness.clock.advance(10);
        harness.sleeps->release();
        ASSERT_TRUE(waitForDelays(poll));
    }
    EXPECT_EQ(fetched(), (std::vector<std::optional<std::string>>{"journal:0", "journal:1", "journal:2"}));
    EXPECT_EQ(harness.database->cursorReads(), 0);

    harness.clock.advance(10);
    harness.coordinator->deleteAllStoredData(); // the new worker polls at once
    ASSERT_TRUE(waitUntil([&] { return fetched().size() == 4; }));
    EXPECT_EQ(fetched().back(), std::nullopt);
    EXPECT_EQ(harness.database->cursorReads(), 1);
}

TEST_F(CoordinatorPoll, workersFollowTheServerList) {
    ServerConfiguration kept = makeServer("gpu-a");
    ServerConfiguration disabled = makeServer("gpu-b", false);
    const ServerConfiguration removed = makeServer("gpu-c");
    auto removedGate = std::make_shared<Gate>();
    std::atomic<bool> stoppedByToken = false;
    harness.source->script(removed.id, [&](const ServerConfiguration&, std::stop_token stop) -> HostSnapshot {
        if (!removedGate->pass(stop)) {
            stoppedByToken = true;
            throw CancellationError();
        }
        return makeSnapshot(removed.id, Date{harness.clock.wallSeconds()}, 0, 40);
    });
    const CoordinatorEnd end(harness);
    harness.coordinator->start({kept, disabled, removed}, 3, false);
    ASSERT_TRUE(waitUntil([&] { return removedGate->arrivals() == 1 && harness.source->polls(kept.id) == 1; }));
    EXPECT_EQ(harness.source->polls(disabled.id), 0);
    EXPECT_EQ(harness.runtime(disabled.id)->phase, ConnectionPhase::idle);

    kept.displayName = "gpu-a renamed";
    disabled.isEnabled = true;
    harness.coordinator->updateServers({kept, disabled});

    ASSERT_TRUE(waitUntil([&] { return stoppedByToken.load(); })) << "the removed server's collection was stopped";
    ASSERT_TRUE(waitForPhase(disabled.id, ConnectionPhase::online)) << "an enabled server polls at once";
    EXPECT_TRUE(harness.waitFor([&](const MonitoringState& state) {
        return !state.runtimes.contains(removed.id) && !state.refreshingServerIDs.contains(removed.id);
    }));
    EXPECT_EQ(harness.source->polls(kept.id), 1) << "an edited server keeps its sleeping worker";
    EXPECT_EQ(harness.source->polls(removed.id), 1);
}

// A server that leaves while its poll runs stops showing it at once, even when the collection is slow to honour
// its stop.
TEST_F(CoordinatorPoll, serverThatLeavesDuringAPollStopsShowingItAtOnce) {
    struct Case {
        const char* name;
        std::function<void(CoordinatorHarness&, ServerConfiguration)> leave;
    };
    const std::vector<Case> cases{
        {"removed",
         [](CoordinatorHarness& h, const ServerConfiguration&) {
             h.coordinator->updateServers({});
         }},
        {"disabled",
         [](CoordinatorHarness& h, ServerConfiguration server) {
             server.isEnabled = false;
             h.coordinator->updateServers({server});
         }},
        {"all data deleted",
         [](CoordinatorHarness& h, const ServerConfiguration&) {
             h.coordinator->deleteAllStoredData();
         }},
    };
    for (const Case& leaving : cases) {
        SCOPED_TRACE(leaving.name);
        const ServerConfiguration server = makeServer("gpu-a");
        auto gate = std::make_shared<Gate>();
        CoordinatorHarness local; // ends before the gate and server its source uses
        local.source->script(server.id, [&](const ServerConfiguration&, std::stop_token) {
            gate->pass(); // ignores the stop until the test opens the gate
            return makeSnapshot(server.id, Date{local.clock.wallSeconds()}, 0, 40);
        });
        local.coordinator->start({server}, 3, false);
        ASSERT_TRUE(waitUntil([&] { return gate->arrivals() == 1; }));
        ASSERT_TRUE(local.state()->refreshingServerIDs.contains(server.id));

        leaving.leave(local, server);

        EXPECT_TRUE(local.waitFor(
            [&](const MonitoringState& state) { return !state.refreshingServerIDs.contains(server.id); }));
        EXPECT_EQ(gate->arrivals(), 1);
        gate->open();
    }
}

// A disabled server's poll that ignores its stop no longer shows; the re-enabled worker waits for it to end, so two
// polls of one server never overlap, the late result is dropped, and its clean-up leaves the new poll's mark alone.
TEST_F(CoordinatorPoll, onePollPerServerAndOnlyTheOwnerClearsItsMark) {
    ServerConfiguration server = makeServer("gpu-a");
    auto gate = std::make_shared<Gate>();
    auto secondGate = std::make_shared<Gate>();
    std::atomic<int> poll = 0;
    harness.source->script(server.id, [&](const ServerConfiguration&, std::stop_token) {
        const int number = ++poll;
        (number == 1 ? gate : secondGate)->pass();
        return makeSnapshot(server.id, Date{harness.clock.wallSeconds() + number}, number == 1 ? 77 : 0, 40);
    });
    const CoordinatorEnd end(harness);
    harness.coordinator->start({server}, 3, false);
    ASSERT_TRUE(waitUntil([&] { return gate->arrivals() == 1; }));

    server.isEnabled = false;
    harness.coordinator->updateServers({server});
    server.isEnabled = true;
    harness.coordinator->updateServers({server});
    harness.coordinator->refreshAll();
    EXPECT_EQ(harness.source->polls(server.id), 1);

    gate->open();
    ASSERT_TRUE(waitUntil([&] { return secondGate->arrivals() == 1; }));
    EXPECT_TRUE(harness.state()->refreshingServerIDs.contains(server.id)) << "the new poll keeps its mark";
    secondGate->open();
    ASSERT_TRUE(waitForPhase(server.id, ConnectionPhase::online));
    EXPECT_EQ(harness.source->mostConcurrentPolls(server.id), 1);
    EXPECT_EQ(harness.runtime(server.id)->snapshot->maximumUtilization(), 0) << "the stopped poll was dropped";
}

// A state that changes something else holds the very set of servers in flight that the state before it held.
TEST_F(CoordinatorPoll, statesShareTheServersInFlightWhileTheyStay) {
    const ServerConfiguration server = makeServer("gpu-a");
    const ServerConfiguration added = makeServer("gpu-b", false);
    auto gate = std::make_shared<Gate>();
    harness.source->script(server.id, [gate, &server](const ServerConfiguration&, std::stop_token stop) {
        gate->pass(stop);
        return makeSnapshot(server.id, Date{kStartTime}, 0, 40);
    });
    const CoordinatorEnd end(harness);
    harness.coordinator->start({server}, 3, false);
    ASSERT_TRUE(waitUntil([&] { return gate->arrivals() == 1; }));
    const auto polling = harness.state();
    ASSERT_TRUE(polling->refreshingServerIDs.contains(server.id));

    harness.coordinator->updateServers({server, added});

    ASSERT_TRUE(harness.waitFor([&](const MonitoringState& state) { return state.runtimes.contains(added.id); }));
    const auto next = harness.state();
    ASSERT_TRUE(next->refreshingServerIDs.contains(server.id));
    EXPECT_EQ(&*next->refreshingServerIDs.find(server.id), &*polling->refreshingServerIDs.find(server.id))
        << "the entry was copied, not shared";
    gate->open();
}

TEST_F(CoordinatorPoll, wakePollsEveryEnabledServerAtOnce) {
    const ServerConfiguration first = makeServer("gpu-a");
    const ServerConfiguration second = makeServer("gpu-b");
    const ServerConfiguration disabled = makeServer("gpu-c", false);
    harness.coordinator->start({first, second, disabled}, 3, false);
    ASSERT_TRUE(waitForDelays(2));

    ASSERT_TRUE(harness.hostEvents->emit(HostEvent::systemWake));

    EXPECT_TRUE(
        waitUntil([&] { return harness.source->polls(first.id) == 2 && harness.source->polls(second.id) == 2; }));
    EXPECT_EQ(harness.source->polls(disabled.id), 0);
    EXPECT_EQ(harness.sleeps->delays().size(), 2u) << "the sleeping workers were not woken";
}

TEST_F(CoordinatorPoll, resultOfAServerRemovedWhileItsSaveRanIsNotApplied) {
    enableNotifications();
    const ServerConfiguration removed = makeServer("gpu-a");
    const ServerConfiguration added = makeServer("gpu-b");
    for (const ServerConfiguration& server : {removed, added}) {
        harness.source->script(server.id, [&, id = server.id](const ServerConfiguration&, std::stop_token) {
            return makeSnapshot(id, Date{harness.clock.wallSeconds()}, 0, 90);
        });
    }
    auto saving = std::make_shared<Gate>();
    harness.database->hold(testsupport::FaultyDatabase::Operation::saveSnapshot, saving);
    harness.coordinator->start({removed}, 3, true);
    ASSERT_TRUE(waitUntil([&] { return saving->arrivals() == 1; }));

    harness.coordinator->updateServers({});
    saving->open();
    ASSERT_TRUE(harness.waitFor([&](const MonitoringState& state) { return state.refreshingServerIDs.empty(); }));
    harness.coordinator->updateServers({added});

    ASSERT_TRUE(waitUntil([&] { return titled("gpu-b 온도 경고") == 1; }));
    EXPECT_EQ(titled("gpu-a 온도 경고"), 0);
    EXPECT_FALSE(harness.state()->runtimes.contains(removed.id));
}

// The workers' own waits, on a clock whose monotonic time is the system's and whose readings are counted: only a
// worker's wait reads it, once when the wait begins and once each time the worker wakes.
class CountingClock final : public Clock {
public:
    double wallSeconds() const override { return kStartTime; }
    std::int64_t monotonicNanoseconds() const override {
        ++m_readings;
        return SystemClock::shared().monotonicNanoseconds();
    }
    int readings() const { return m_readings.load(); }

private:
    mutable std::atomic<int> m_readings = 0;
};

class WorkerWait : public ::testing::Test {
protected:
    struct Poll {
        int readings = 0; // of the clock, when the poll began
        std::chrono::steady_clock::time_point at;
    };

    void startPolling(double interval) {
        harness.source->script(server.id, [this](const ServerConfiguration&, std::stop_token) {
            {
                std::lock_guard lock(mutex);
                polls.push_back({clock.readings(), std::chrono::steady_clock::now()});
            }
            return makeSnapshot(server.id, Date{kStartTime}, 0, 40);
        });
        harness.coordinator->setDashboardVisible(true);
        harness.coordinator->start({server}, interval, false);
    }
    std::vector<Poll> pollsSoFar() {
        std::lock_guard lock(mutex);
        return polls;
    }

    CountingClock clock;
    ServerConfiguration server = makeServer("gpu-a");
    std::mutex mutex;
    std::vector<Poll> polls;
    CoordinatorHarness harness{ownWaits(clock)};

private:
    static CoordinatorHarness::Setup ownWaits(const Clock& clock) {
        CoordinatorHarness::Setup setup;
        setup.coordinatorClock = &clock;
        setup.scriptedSleeps = false;
        return setup;
    }
};

TEST_F(WorkerWait, wakesOnceAtItsDeadline) {
    startPolling(3);
    ASSERT_TRUE(waitUntil([&] { return pollsSoFar().size() >= 2; }))
        << pollsSoFar().size() << " polls, " << clock.readings() << " readings";
    const std::vector<Poll> seen = pollsSoFar();
    EXPECT_LE(seen[1].readings - seen[0].readings, 2) << "one reading sets the deadline, one finds it passed";
    EXPECT_GE(seen[1].at - seen[0].at, std::chrono::seconds(3));
}

// The refresh wakes the worker to look at the clock again, which counts suspend; its deadline stays where it was.
TEST_F(WorkerWait, aRefreshAndAStopWakeAWaitingWorkerAtOnce) {
    startPolling(60);
    ASSERT_TRUE(waitUntil([&] { return pollsSoFar().size() == 1 && clock.readings() >= 1; })) << "the worker waits";
    const int waiting = clock.readings();

    harness.coordinator->refreshAll();
    ASSERT_TRUE(waitUntil([&] { return pollsSoFar().size() == 2 && clock.readings() > waiting; }));
    EXPECT_EQ(harness.source->polls(server.id), 2) << "the woken worker did not poll before its deadline";

    auto ended = std::async(std::launch::async, [&] { harness.coordinator.reset(); });
    EXPECT_EQ(ended.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

// After a suspend every worker's deadline lies in the past when the refresh after the wake rings it. The refresh polls
// each server once; a worker that was due leaves its poll to the refresh and counts its next delay from it.
TEST(WakeRefresh, pollsEachServerOnceAfterAJumpPastEveryDeadline) {
    constexpr int kServers = 200;
    // The workers wait on the harness's clock, which moves only when told, but each wait also ends after its length in
    // real time. Until the jump they wait the longest interval, so none ends by itself between the jump and the
    // refresh and every worker sees the jump only when the refresh rings it; after it they wait the shortest.
    constexpr double kLongInterval = MonitoringActivityPolicy::kMaximumPollInterval;
    constexpr double kShortInterval = MonitoringActivityPolicy::kMinimumPollInterval;
    CoordinatorHarness harness{[] {
        CoordinatorHarness::Setup setup;
        setup.scriptedSleeps = false;
        return setup;
    }()};
    std::vector<ServerConfiguration> servers;
    for (int index = 0; index < kServers; ++index) {
        servers.push_back(makeServer("gpu-" + std::to_string(index)));
    }
    const auto pollsOf = [&] {
        std::vector<int> polls;
        for (const ServerConfiguration& server : servers) {
            polls.push_back(harness.source->polls(server.id));
        }
        return polls;
    };
    const auto allPolledAtLeast = [&](int count) {
        return waitUntil([&] {
            return std::ranges::all_of(pollsOf(), [&](int polls) { return polls >= count; }) &&
                   harness.state()->refreshingServerIDs.empty();
        });
    };
    const CoordinatorEnd end(harness);
    harness.coordinator->setDashboardVisible(true);
    harness.coordinator->start(servers, kLongInterval, false);
    ASSERT_TRUE(allPolledAtLeast(1));

    // A worker's poll must be able to end before the refresh reaches its server: the polls stay short, their
    // snapshots not stored.
    harness.database->fail(testsupport::FaultyDatabase::Operation::saveSnapshot);
    harness.coordinator->setPollInterval(kShortInterval);
    harness.clock.advance(2 * kLongInterval);
    harness.coordinator->refreshAll();
    // The second refresh starts when the first has ended; nothing is due for it.
    harness.coordinator->refreshAll();
    ASSERT_TRUE(allPolledAtLeast(3));
    const std::vector<int> afterRefreshes = pollsOf();
    EXPECT_EQ(std::ranges::count(afterRefreshes, 3), kServers)
        << "servers polled more than once by a refresh: "
        << std::ranges::count_if(afterRefreshes, [](int polls) { return polls > 3; });

    // The workers' deadlines now follow the refreshes' polls: one interval later each polls once.
    harness.clock.advance(kShortInterval);
    ASSERT_TRUE(allPolledAtLeast(4));
    EXPECT_EQ(std::ranges::count(pollsOf(), 4), kServers);
}

} // namespace
} // namespace halvorin
