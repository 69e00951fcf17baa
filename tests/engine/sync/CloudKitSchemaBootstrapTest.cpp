/*
 * Tests the development schema bootstrap that preparation runs. On a development-signed build
 * whose stored schema version is below 2, preparation saves one sample record of each of four
 * types, deletes them again and records version 2 in the settings. The fixture marks the build as
 * development-signed through get-task-allow, and the gate test varies both signing keys and the
 * stored version. The failure tests pin down the state left when the save or the removal fails,
 * and show that a later deleteAllData runs the bootstrap again.
 */
#include "CloudKitTestSupport.h"
#include "support/CaseName.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace halvorin {
namespace {

using testsupport::CloudKitTransportHarness;
using testsupport::zoneRecordID;
using Operation = CloudKitInMemoryDatabase::Operation;
using ::testing::ElementsAre;

// The settings key under which the last bootstrapped schema version is stored.
constexpr const char* kKey = CloudKitSyncTransport::kSchemaVersionKey;

// A development-signed build whose settings have not seen the current schema yet.
class CloudKitSchemaBootstrap : public ::testing::Test {
protected:
    // Marks the build as development-signed. No version is stored, so preparation bootstraps.
    CloudKitSchemaBootstrap() { harness.setBundleValue("get-task-allow", "true"); }

    CloudKitTransportHarness harness;
    // The harness clock's time, which the sample records' dates are set from.
    const Date now = Date::fromSecondsSince1970(CloudKitTransportHarness::kNow);
};

TEST_F(CloudKitSchemaBootstrap, savesOneRecordOfEachTypeThenDeletesThemAndRemembersTheVersion) {
    harness.transport.prepare();

    const auto calls = harness.database->modifyCalls();
    // Exactly two modify calls. The first only saves, and the second only deletes the same IDs in
    // the same order.
    ASSERT_EQ(calls.size(), 2U);
    // Names of the four sample records, in the order they are saved.
    const std::vector<CloudKitRecordID> ids = {
        zoneRecordID("schema-bootstrap-collector-status-v2"), zoneRecordID("schema-bootstrap-alert-event-v1"),
        zoneRecordID("schema-bootstrap-alert-rule-v1"), zoneRecordID("schema-bootstrap-run-v1")};
    std::vector<std::string> types;
    std::vector<CloudKitRecordID> savedIDs;
    for (const CloudKitRecord& record : calls[0].recordsToSave) {
        types.push_back(record.recordType);
        savedIDs.push_back(record.recordID);
    }
    EXPECT_THAT(types, ElementsAre("CollectorStatus", "AlertEvent", "AlertRule", "Run"));
    EXPECT_EQ(savedIDs, ids);
    EXPECT_TRUE(calls[0].recordIDsToDelete.empty());
    EXPECT_TRUE(calls[1].recordsToSave.empty());
    EXPECT_EQ(calls[1].recordIDsToDelete, ids);

    // The removal leaves the zone empty again.
    EXPECT_TRUE(harness.database->records().empty());
    // The version is recorded only after both the save and the removal succeed.
    EXPECT_EQ(harness.setting(kKey), 2);
    // The bootstrap's two messages sit between zone creation and the ready message.
    EXPECT_THAT(harness.logMessages(),
                ElementsAre("Preparing CloudKit transport", "Checking iCloud account status",
                            "iCloud account status: 1", "Creating or updating the Halvorin record zone",
                            "Bootstrapping development CloudKit schema version 2",
                            "Development CloudKit schema bootstrap completed", "CloudKit transport is ready"));
}

TEST_F(CloudKitSchemaBootstrap, recordsCarryEveryFieldWithItsValueType) {
    harness.transport.prepare();
    const auto saved = harness.database->modifyCalls().at(0).recordsToSave;
    ASSERT_EQ(saved.size(), 4U);
    const CloudKitRecord& collector = saved[0];
    const CloudKitRecord& event = saved[1];
    const CloudKitRecord& rule = saved[2];
    const CloudKitRecord& run = saved[3];

    // Each sample record sets every field of its type, so these counts are the number of fields
    // per type.
    EXPECT_EQ(collector.fields.size(), 7U);
    EXPECT_EQ(collector.dateValue("lastSeen"), now);
    // The lease is 90 seconds past the harness clock's time.
    EXPECT_EQ(collector.dateValue("leaseExpiresAt"), now.adding(90));
    EXPECT_EQ(*collector.value("schemaVersion"), CloudKitValue(std::int64_t{1}));
    EXPECT_EQ(*collector.value("platform"), CloudKitValue(std::string("macOS")));

    EXPECT_EQ(event.fields.size(), 6U);
    EXPECT_EQ(event.dateValue("createdAt"), now);

    EXPECT_EQ(rule.fields.size(), 13U);
    EXPECT_EQ(*rule.value("isEnabled"), CloudKitValue(false));
    EXPECT_EQ(*rule.value("isDeleted"), CloudKitValue(true));
    EXPECT_EQ(*rule.value("threshold"), CloudKitValue(1.0));
    // The JSON fields hold the two bytes of an empty object.
    EXPECT_EQ(*rule.value("ruleJSON"), CloudKitValue(std::vector<std::uint8_t>{'{', '}'}));

    EXPECT_EQ(run.fields.size(), 13U);
    EXPECT_EQ(*run.value("lastStep"), CloudKitValue(std::int64_t{0}));
    EXPECT_EQ(*run.value("etaSeconds"), CloudKitValue(0.0));
    EXPECT_EQ(run.dateValue("endedAt"), now);
    EXPECT_EQ(*run.value("summaryJSON"), CloudKitValue(std::vector<std::uint8_t>{'{', '}'}));
}

// nullopt means the bundle key is absent or no version is stored. bootstraps says whether the two
// modify calls are expected.
struct GateCase {
    const char* name;
    std::optional<std::string> getTaskAllow;
    std::optional<std::string> securityGetTaskAllow;
    std::optional<std::int64_t> storedVersion;
    bool bootstraps;
};

class CloudKitSchemaBootstrapGate : public ::testing::TestWithParam<GateCase> {};

TEST_P(CloudKitSchemaBootstrapGate, runsOnlyOnDevelopmentBuildsBelowTheCurrentVersion) {
    CloudKitTransportHarness harness;
    harness.setBundleValue("get-task-allow", GetParam().getTaskAllow);
    harness.setBundleValue("com.apple.security.get-task-allow", GetParam().securityGetTaskAllow);
    harness.setSetting(kKey, GetParam().storedVersion);

    harness.transport.prepare();

    EXPECT_EQ(harness.database->callCount(Operation::modifyRecords), GetParam().bootstraps ? 2 : 0);
    // A bootstrap stores version 2. Otherwise the stored value stays as it was, including when it
    // is absent.
    EXPECT_EQ(harness.setting(kKey), GetParam().bootstraps ? std::optional<std::int64_t>(2) : GetParam().storedVersion);
}

// get-task-allow set to true wins over the security key set to false, and the security key alone
// also counts. A stored version of 2 or higher skips the bootstrap.
INSTANTIATE_TEST_SUITE_P(Values, CloudKitSchemaBootstrapGate,
                         ::testing::Values(GateCase{"releaseBuild", std::nullopt, std::nullopt, std::nullopt, false},
                                           GateCase{"getTaskAllowFalse", "false", "false", std::nullopt, false},
                                           GateCase{"getTaskAllowWins", "true", "false", std::nullopt, true},
                                           GateCase{"securityKeyAlone", std::nullopt, "true", std::nullopt, true},
                                           GateCase{"olderVersionStored", "true", std::nullopt, 1, true},
                                           GateCase{"currentVersionStored", "true", std::nullopt, 2, false},
                                           GateCase{"newerVersionStored", "true", std::nullopt, 3, false}),
                         testsupport::CaseName{});

TEST_F(CloudKitSchemaBootstrap, failedSaveFailsThePreparationButLeavesTheTransportPrepared) {
    // Makes the first modify call, the save, fail.
    harness.database->failNext(Operation::modifyRecords, CloudKitError(CloudKitError::kRequestRateLimited, "busy", 3));

    EXPECT_THROW(harness.transport.prepare(), CloudKitError);
    // The zone was ready before the bootstrap began, so the transport stays prepared even though
    // preparation throws.
    EXPECT_TRUE(harness.transport.isPrepared());
    EXPECT_EQ(harness.setting(kKey), std::nullopt);
    // The log stops right after the bootstrap starts, with no completion or ready message.
    EXPECT_EQ(harness.logMessages().back(), "Bootstrapping development CloudKit schema version 2");

    // Not tried again by the same transport.
    harness.transport.prepare();
    // The transport is already prepared, so the second preparation makes no modify call and only
    // the failed save is counted.
    EXPECT_EQ(harness.database->callCount(Operation::modifyRecords), 1);
}

TEST_F(CloudKitSchemaBootstrap, failedRemovalFailsThePreparationAndLeavesTheVersionUnrecorded) {
    // The count of 1 lets the save through and fails the removal.
    harness.database->failNext(Operation::modifyRecords, CloudKitError(CloudKitError::kServiceUnavailable, "down"), 1);

    EXPECT_THROW(harness.transport.prepare(), CloudKitError);
    EXPECT_EQ(harness.setting(kKey), std::nullopt);
    // The four sample records remain in the zone.
    EXPECT_EQ(harness.database->records().size(), 4U);
    EXPECT_NE(harness.logMessages().back(), "CloudKit transport is ready");
}

TEST_F(CloudKitSchemaBootstrap, runsAgainAfterDeletingAllDataWhileTheVersionIsUnrecorded) {
    // The first save fails, leaving the version unrecorded.
    harness.database->failNext(Operation::modifyRecords, CloudKitError(CloudKitError::kServiceUnavailable, "down"));
    EXPECT_THROW(harness.transport.prepare(), CloudKitError);

    // Deleting prepares again, and because the version is still unrecorded, this preparation
    // bootstraps.
    harness.transport.deleteAllData();

    EXPECT_EQ(harness.setting(kKey), 2);
    // The failed save plus the new save and removal make three modify calls.
    EXPECT_EQ(harness.database->callCount(Operation::modifyRecords), 3);
    EXPECT_TRUE(harness.database->records().empty());
}

} // namespace
} // namespace halvorin
