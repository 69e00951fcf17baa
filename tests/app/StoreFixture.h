/*
 * Gives each test a DashboardStore built over parts the fixture owns: a counting in-memory
 * settings domain, a gated telemetry source unless `telemetrySource` is set, a real
 * TelemetryDatabase in a temporary folder, a fake login item, and a fake coordinator made by a
 * factory that records what it builds. Tests write into `defaults` before calling makeStore. They
 * read results back through storedText and storedServers, which decode the same JSON that
 * setStoredServers writes.
 */
#pragma once

#include "AppFakes.h"
#include "DashboardStore.h"
#include "GuiExecutor.h"
#include "StoredSettings.h"
#include "platform/Clock.h"
#include "storage/TelemetryDatabase.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <memory>

namespace halvorin::testsupport {

// One store over an in-memory settings domain, a fake coordinator, a fake login item, a gated telemetry source and a
// real database in a folder of the test's own.
class StoreFixture : public ::testing::Test {
protected:
    // Builds the store over what the test has put into `defaults`.
    DashboardStore& makeStore(DashboardStore::Options options = {}) {
        store = std::make_unique<DashboardStore>(
            defaults, telemetrySource ? telemetrySource : source, database,
            [this](const MonitoringCoordinatorInputs& inputs) {
                // Keeps a raw pointer to the fake while the store owns it, so `coordinator` is
                // valid only as long as `store` is. Tests use it right after makeStore, which
                // relies on the store calling this factory while it is being constructed.
                coordinatorCollectorID = inputs.collectorID;
                auto made = std::make_unique<FakeMonitoringCoordinator>(inputs.executor);
                coordinator = made.get();
                return made;
            },
            loginItem, executor, clock, options);
        return *store;
    }

    void setStoredServers(const std::vector<ServerConfiguration>& servers) {
        const std::string text = dumpJson(toJson(servers));
        defaults->setData(SettingsKey::servers, SettingsDomain::Bytes(text.begin(), text.end()));
    }
    std::string storedText(const char* key) const {
        const auto bytes = defaults->dataValue(key);
        // An absent key reads as an empty string.
        return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
    }
    std::vector<ServerConfiguration> storedServers() const {
        return serverListFromJson(parseJson(storedText(SettingsKey::servers)));
    }

    static ServerConfiguration server(const char* name, const char* host) {
        ServerConfiguration made;
        made.id = UUID::random();
        made.displayName = name;
        made.sshHost = host;
        return made;
    }

    // Members are initialised in declaration order, so the folder and clock exist before the
    // database that uses them. `store`, declared last, is destroyed first, before everything it
    // was given.
    TemporaryFolder folder{"halvorin-app-test"};
    ManualClock clock{1'700'000'000};
    GuiExecutor executor;
    std::shared_ptr<CountingSettingsDomain> defaults = std::make_shared<CountingSettingsDomain>();
    std::shared_ptr<GatedTelemetrySource> source = std::make_shared<GatedTelemetrySource>();
    std::shared_ptr<TelemetrySource> telemetrySource; // replaces `source` when set
    std::shared_ptr<TelemetryDatabase> database =
        std::make_shared<TelemetryDatabase>(folder.path() / "halvorin.sqlite", clock);
    std::shared_ptr<FakeLoginItemManager> loginItem = std::make_shared<FakeLoginItemManager>();
    FakeMonitoringCoordinator* coordinator = nullptr;
    std::string coordinatorCollectorID;
    std::unique_ptr<DashboardStore> store;
};

} // namespace halvorin::testsupport
