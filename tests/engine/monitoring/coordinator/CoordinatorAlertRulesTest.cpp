#include "CoordinatorTestSupport.h"

#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>

namespace halvorin {
namespace {

using testsupport::CoordinatorHarness;
using testsupport::Gate;
using testsupport::kStartTime;
using testsupport::makeServer;
using testsupport::makeSnapshot;
using testsupport::waitUntil;

constexpr double kTemperature = 60; // below the settings' 82 °C, above the test rule's 50 °C

ExperimentAlertRule hotRule(const UUID& serverID, Date updatedAt) {
    ExperimentAlertRule rule;
    rule.id = "hot";
    rule.kind = ExperimentAlertRuleKind::temperatureAbove;
    rule.serverID = serverID;
    rule.threshold = 50;
    rule.updatedAt = updatedAt;
    return rule;
}

// One server, polled whenever the test lets its worker go on, with notifications on.
struct PolledServer {
    void startPolling() {
        harness.source->script(server.id, [this](const ServerConfiguration&, std::stop_token) {
            return makeSnapshot(server.id, Date{harness.clock.wallSeconds()}, 0, kTemperature);
        });
        harness.coordinator->start({server}, 3, true);
        ASSERT_TRUE(waitUntil([&] { return harness.center->authorizationRequests() >= 1; }));
        ASSERT_TRUE(waitForPolls(1));
    }
    bool waitForPolls(int count) {
        return waitUntil([&] { return harness.source->polls(server.id) >= count && !refreshing(); });
    }
    bool refreshing() const { return harness.state()->refreshingServerIDs.contains(server.id); }
    // Lets the worker poll once more and waits for that poll to end.
    bool pollOnce() {
        const int polls = harness.source->polls(server.id);
        harness.sleeps->release();
        return waitForPolls(polls + 1);
    }
    bool publishesRule(const std::string& id, bool present) {
        return harness.waitFor([&](const MonitoringState& state) {
            return std::ranges::any_of(state.experimentAlertRules,
                                       [&](const ExperimentAlertRule& rule) { return rule.id == id; }) == present;
        });
    }
    int hotAlerts() const { return harness.center->countEndingWith(" 온도 경고"); }
    std::optional<PersistedRuleEvaluationState> ruleState(const std::string& key) {
        return harness.database->real().loadRuleEvaluationState(key);
    }

    const ServerConfiguration server = makeServer("gpu-a");
    CoordinatorHarness harness;
};

// However a rule is written, the evaluation of the next poll uses it.
TEST(CoordinatorAlertRules, ruleWrittenThroughAnyPathIsSeenByTheNextEvaluation) {
    struct Case {
        const char* name;
        // Before the write, with the first poll done; may poll.
        std::function<void(PolledServer&)> arrange;
        std::function<void(PolledServer&)> write;
        // What the evaluation after the write shows.
        std::function<bool(PolledServer&)> seen;
    };
    const std::vector<Case> cases{
        {"settings save", [](PolledServer&) {},
         [](PolledServer& t) {
             t.harness.coordinator->saveExperimentAlertRule(hotRule(t.server.id, Date{0}));
             ASSERT_TRUE(t.publishesRule("hot", true));
         },
         [](PolledServer& t) {
             return t.hotAlerts() == 1;
         }},
        {"cloud merge", [](PolledServer&) {},
         [](PolledServer& t) {
             t.harness.database->real().mergeCloudAlertRules({hotRule(t.server.id, Date{kStartTime})});
         },
         [](PolledServer& t) {
             return t.hotAlerts() == 1;
         }},
        {"deletion",
         [](PolledServer& t) {
             t.harness.database->real().saveAlertRule(hotRule(t.server.id, Date{kStartTime}));
             ASSERT_TRUE(t.pollOnce());
             ASSERT_TRUE(waitUntil([&] { return t.hotAlerts() == 1; }));
         },
         [](PolledServer& t) {
             t.harness.coordinator->deleteExperimentAlertRule("hot");
             ASSERT_TRUE(t.publishesRule("hot", false));
         },
         // The deleted rule no longer holds, so its fired state is armed again.
         [](PolledServer& t) {
             const auto state = t.ruleState("infrastructure-rule:hot:" + t.server.id.lowercaseString());
             return state && state->isArmed;
         }},
        {"deletion of all data",
         // Start seeds the server's rules twice, once loading the database and once saving the server list, each
         // only where none are stored: a seeding after the deletion would bring rules back.
         [](PolledServer& t) { ASSERT_TRUE(waitUntil([&] { return t.harness.database->seedings() >= 2; })); },
         // The worker polls again at once after the deletion.
         [](PolledServer& t) { t.harness.coordinator->deleteAllStoredData(); },
         // Without any rule the server's own settings decide, under their fixed key (whose state, armed and
         // below the threshold, is read and not written).
         [](PolledServer& t) {
             return t.harness.database->ruleStateCalls("server-temperature:" + t.server.id.uuidString()) > 0;
         }},
    };
    for (const Case& path : cases) {
        SCOPED_TRACE(path.name);
        PolledServer t;
        t.startPolling();
        path.arrange(t);
        ASSERT_FALSE(path.seen(t));

        path.write(t);
        t.harness.sleeps->release();

        EXPECT_TRUE(waitUntil([&] { return path.seen(t); }));
    }
}

// The deletion of all data takes the fired rule states with it: a rule saved again fires again, although the
// notifier had kept its state fired.
TEST(CoordinatorAlertRules, aRuleSavedAgainAfterTheDeletionOfAllDataFiresAgain) {
    PolledServer t;
    t.startPolling();
    t.harness.coordinator->saveExperimentAlertRule(hotRule(t.server.id, Date{0}));
    ASSERT_TRUE(t.publishesRule("hot", true));
    ASSERT_TRUE(t.pollOnce());
    ASSERT_TRUE(waitUntil([&] { return t.hotAlerts() == 1; }));

    t.harness.coordinator->deleteAllStoredData();
    ASSERT_TRUE(t.publishesRule("hot", false));
    t.harness.coordinator->saveExperimentAlertRule(hotRule(t.server.id, Date{0}));
    ASSERT_TRUE(t.publishesRule("hot", true));
    ASSERT_TRUE(t.pollOnce());

    EXPECT_TRUE(waitUntil([&] { return t.hotAlerts() == 2; }));
}

// Polls evaluate the decoded rules the store keeps: after the first poll no poll decodes a rule row, and a saved rule
// is decoded by its save alone and still reaches the next poll's evaluation.
TEST(CoordinatorAlertRules, pollsReadNoRuleRows) {
    PolledServer t;
    t.startPolling();
    // Seeding that adds rules decodes them once, and so does a cloud merge; start seeds twice, and the sync loop's
    // first pass merges the cloud's rules (the test's clock stands still, so no later pass does).
    ASSERT_TRUE(
        waitUntil([&] { return t.harness.database->seedings() >= 2 && t.harness.database->cloudMerges() >= 1; }));
    const std::uint64_t decodedBefore = t.harness.database->ruleRowsDecoded();

    for (int poll = 0; poll < 3; ++poll) {
        ASSERT_TRUE(t.pollOnce());
    }
    EXPECT_EQ(t.harness.database->ruleRowsDecoded(), decodedBefore);
    t.harness.database->real().saveAlertRule(hotRule(t.server.id, Date{kStartTime}));
    const std::uint64_t decodedBySave = t.harness.database->ruleRowsDecoded();
    ASSERT_TRUE(t.pollOnce());

    ASSERT_TRUE(waitUntil([&] { return t.hotAlerts() == 1; })) << "the rules were evaluated";
    EXPECT_EQ(t.harness.database->ruleRowsDecoded(), decodedBySave);
}

// An evaluator that holds the first evaluation until the test lets it go and records every evaluation.
class HeldNotifier final : public AlertNotifying {
public:
    void requestAuthorization() override {}
    void evaluate(const ServerConfiguration& server, const HostSnapshot& snapshot) override {
        m_first.pass();
        const std::lock_guard lock(m_mutex);
        m_evaluated[server.id].push_back(snapshot.capturedAt());
    }
    void notifyConnectionLost(const ServerConfiguration&) override {}
    void notifyConnectionRestored(const ServerConfiguration&) override {}

    void release() { m_first.open(); }
    int waiting() const { return m_first.arrivals(); }
    std::map<UUID, std::vector<Date>> evaluated() const {
        const std::lock_guard lock(m_mutex);
        return m_evaluated;
    }

private:
    Gate m_first;
    mutable std::mutex m_mutex;
    std::map<UUID, std::vector<Date>> m_evaluated;
};

// While the alert checks lag behind the polls, each server keeps one check waiting, for its newest snapshot.
TEST(CoordinatorAlertQueue, keepsOnePendingEvaluationPerServer) {
    constexpr int kPolls = 6;
    auto notifier = std::make_shared<HeldNotifier>();
    const ServerConfiguration first = makeServer("gpu-a");
    const ServerConfiguration second = makeServer("gpu-b");
    std::map<UUID, std::atomic<int>> polls;
    polls[first.id];
    polls[second.id];
    CoordinatorHarness::Setup setup;
    setup.notifier = notifier;
    CoordinatorHarness harness(std::move(setup));
    for (const ServerConfiguration& server : {first, second}) {
        harness.source->script(server.id, [&, id = server.id](const ServerConfiguration&, std::stop_token) {
            return makeSnapshot(id, Date{kStartTime + ++polls.at(id)}, 0, 40);
        });
    }
    harness.coordinator->start({first, second}, 3, false);
    ASSERT_TRUE(waitUntil([&] { return notifier->waiting() == 1; }));

    for (int poll = 1; poll < kPolls; ++poll) {
        harness.sleeps->release(2);
        ASSERT_TRUE(waitUntil([&] { return harness.sleeps->delays().size() == 2U * (poll + 1); }));
    }
    notifier->release();

    // A release may let either worker poll, so each server's own count names its newest snapshot.
    const auto newestChecked = [&] {
        const auto evaluated = notifier->evaluated();
        return std::ranges::all_of(std::vector<UUID>{first.id, second.id}, [&](const UUID& id) {
            return evaluated.contains(id) && evaluated.at(id).back() == Date{kStartTime + polls.at(id).load()};
        });
    };
    ASSERT_TRUE(waitUntil(newestChecked)) << "each server's newest snapshot is checked";
    std::size_t checks = 0;
    for (const auto& [id, dates] : notifier->evaluated()) {
        checks += dates.size();
    }
    EXPECT_LE(checks, 3U) << "the held check, then one waiting check per server";
}

} // namespace
} // namespace halvorin
