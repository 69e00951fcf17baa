/*
 * Tests how the CloudKit transport reads alert rules back from its record zone and how it wipes
 * that zone. The fixture prepares the transport and clears the log. Each test then stores records
 * directly in the in-memory database and calls fetchAlertRules or deleteAllData. The fetch tests
 * cover paging, which records are skipped, and how a failed page or a lost zone affects the
 * prepared state. The delete tests check that the zone comes back through a fresh preparation,
 * including when the zone is already gone or that preparation fails.
 */
#include "CloudKitTestSupport.h"
#include "support/CaseName.h"

#include "core/AlertModels.h"
#include "sync/CloudSyncError.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace halvorin {
namespace {

using testsupport::CloudKitTransportHarness;
using testsupport::zoneRecord;
using testsupport::zoneRecordID;
using Operation = CloudKitInMemoryDatabase::Operation;
using F = CloudFieldValue;

// Builds a metricAbove rule on "loss" at threshold 0.5. An id ending in "deleted" sets isDeleted,
// so rule("c-deleted", 30) is a tombstone that the fetch is still expected to return.
ExperimentAlertRule rule(const std::string& id, double updatedAt) {
    ExperimentAlertRule out;
    out.id = id;
    out.kind = ExperimentAlertRuleKind::metricAbove;
    out.metricName = "loss";
    out.threshold = 0.5;
    out.updatedAt = Date::fromSecondsSince1970(updatedAt);
    out.isDeleted = id.ends_with("deleted");
    return out;
}

class CloudKitStoredData : public ::testing::Test {
protected:
    // Prepares before every test and drops the preparation's log lines, so tests that inspect the
    // log see only what their own call writes.
    CloudKitStoredData() {
        harness.transport.prepare();
        harness.logger->clear();
    }

    // Stores the rule under the record name and fields the rule itself produces.
    void putRule(const ExperimentAlertRule& stored) {
        harness.database->putRecord(zoneRecord("AlertRule", stored.recordName(), stored.recordFields()));
    }

    // Stores a hand-built field set, for records that are not meant to decode into a rule.
    void putRuleRecord(const std::string& recordName, CloudRecordFields fields) {
        harness.database->putRecord(zoneRecord("AlertRule", recordName, std::move(fields)));
    }

    CloudKitTransportHarness harness;
};

TEST_F(CloudKitStoredData, fetchReturnsTheRulesOfEveryPageInOrderAndSkipsUnreadableRecords) {
    // With two records per page, the eight AlertRule records span four pages, matching the four
    // queries asserted below.
    harness.database->setMaximumPageSize(2);
    putRule(rule("a", 10));
    // This record has no ruleJSON field, so there is nothing to decode and it is skipped.
    putRuleRecord("alert-rule-b-missing", {{{"ruleID", F::string("b")}}});
    putRule(rule("c-deleted", 30));
    // Here ruleJSON holds a string rather than data, and d is absent from the expected result, so
    // only a data value is read.
    putRuleRecord("alert-rule-d-string", {{{"ruleJSON", F::string(dumpJson(toJson(rule("d", 40))))}}});
    // This data parses as JSON but carries only an id, so it is skipped.
    putRuleRecord("alert-rule-e-junk", {{{"ruleJSON", F::utf8Data(R"({"id":"e"})")}}});
    putRule(rule("f", 60));
    putRule(rule("g-unreadable", 70));
    // The query reports this record as a per-record failure. The fetch skips it instead of failing
    // as a whole.
    harness.database->failRecordInQueries(zoneRecordID("alert-rule-g-unreadable"), CloudKitError::unknownItem());
    putRule(rule("h", 80));
    // The record name and fields look like a rule, but the type is Run, so the AlertRule query
    // never returns it.
    harness.database->putRecord(zoneRecord("Run", "alert-rule-i", rule("i", 90).recordFields()));

    const auto rules = harness.transport.fetchAlertRules();

    // Rules come back in storage order across all pages, and tombstones are kept.
    EXPECT_EQ(rules,
              (std::vector<ExperimentAlertRule>{rule("a", 10), rule("c-deleted", 30), rule("f", 60), rule("h", 80)}));
    const auto queries = harness.database->queryCalls();
    ASSERT_EQ(queries.size(), 4U);
    EXPECT_EQ(queries[0].recordType, "AlertRule");
    EXPECT_EQ(queries[0].zoneName, CloudKitSyncTransport::kZoneName);
    for (const auto& query : queries) {
        // Every page, including the ones continued from a cursor, asks only for ruleJSON and for
        // the maximum result count, not the page size set above.
        EXPECT_EQ(query.desiredKeys, std::vector<std::string>{"ruleJSON"});
        EXPECT_EQ(query.resultsLimit, kCloudKitMaximumResults);
    }
    // The last page continues from the cursor of the page before it.
    EXPECT_TRUE(queries[3].fromCursor);
}

TEST_F(CloudKitStoredData, fetchOfAnEmptyZoneReturnsNoRules) {
    // The fixture prepared the transport, so the zone exists but holds no records.
    EXPECT_TRUE(harness.transport.fetchAlertRules().empty());
}

TEST_F(CloudKitStoredData, failureOfALaterPageIsThrown) {
    harness.database->setMaximumPageSize(1);
    putRule(rule("a", 10));
    putRule(rule("b", 20));
    // The final argument lets one query through first, so page one succeeds and page two fails as
    // rate-limited with a 4-second retry delay.
    harness.database->failNext(Operation::queryRecords, CloudKitError(CloudKitError::kRequestRateLimited, "x", 4), 1);

    try {
        harness.transport.fetchAlertRules();
        FAIL() << "the fetch succeeded";
    } catch (const CloudKitError& error) {
        // The error reaches the caller with its retry delay intact, and no partial list is
        // returned.
        EXPECT_EQ(error.retryAfterSeconds(), 4);
    }
    // A rate limit does not mean the zone is lost, so the transport stays prepared.
    EXPECT_TRUE(harness.transport.isPrepared());
}

TEST_F(CloudKitStoredData, fetchFromALostZoneUnpreparesTheTransport) {
    // Removes the zone behind the prepared transport's back.
    harness.database->deleteZoneAsUser(CloudKitSyncTransport::kZoneName);

    EXPECT_THROW(harness.transport.fetchAlertRules(), CloudKitError);
    // After a lost zone the transport counts as unprepared, so it must be prepared again before
    // further use.
    EXPECT_FALSE(harness.transport.isPrepared());
}

TEST_F(CloudKitStoredData, deleteAllDataEmptiesTheZoneAndPreparesAgain) {
    putRule(rule("a", 10));
    harness.database->putRecord(zoneRecord("Run", "run-1", {}));

    // Removes the zone together with records of every type, then prepares again.
    harness.transport.deleteAllData();

    EXPECT_TRUE(harness.database->records().empty());
    EXPECT_TRUE(harness.database->hasZone(CloudKitSyncTransport::kZoneName));
    EXPECT_TRUE(harness.transport.isPrepared());
    // The fixture cleared the log, so these are the messages of the preparation that deleteAllData
    // runs after deleting; the default harness does no bootstrap.
    EXPECT_EQ(harness.logMessages(), testsupport::readyPreparationMessages());
}

// Ways the zone can already be missing when deletion runs. The user may have removed it, or the
// deletion call may fail with a not-found code.
struct GoneZoneCase {
    const char* name;
    std::optional<int> injectedCode; // none: the user deleted the zone
};

class CloudKitDeleteGoneZone : public CloudKitStoredData, public ::testing::WithParamInterface<GoneZoneCase> {};

TEST_P(CloudKitDeleteGoneZone, zoneAlreadyGoneStillPreparesAgain) {
    // An injected code makes the zone deletion fail with that code. Otherwise the zone is removed
    // first, so the deletion finds nothing.
    if (GetParam().injectedCode) {
        harness.database->failNext(Operation::deleteZone, CloudKitError(*GetParam().injectedCode, "gone"));
    } else {
        harness.database->deleteZoneAsUser(CloudKitSyncTransport::kZoneName);
    }

    // Both codes are treated as the zone being already gone, so no error is thrown and a new zone
    // is made.
    harness.transport.deleteAllData();

    EXPECT_TRUE(harness.transport.isPrepared());
    EXPECT_TRUE(harness.database->hasZone(CloudKitSyncTransport::kZoneName));
}

INSTANTIATE_TEST_SUITE_P(Values, CloudKitDeleteGoneZone,
                         ::testing::Values(GoneZoneCase{"deletedByUser", std::nullopt},
                                           GoneZoneCase{"zoneNotFound", CloudKitError::kZoneNotFound},
                                           GoneZoneCase{"unknownItem", CloudKitError::kUnknownItem}),
                         testsupport::CaseName{});

TEST_F(CloudKitStoredData, failedZoneDeletionIsThrownAndChangesNothing) {
    putRule(rule("a", 10));
    // Service unavailable is not one of the gone-zone codes, so this failure must surface with its
    // 9-second delay.
    harness.database->failNext(Operation::deleteZone, CloudKitError(CloudKitError::kServiceUnavailable, "down", 9));

    try {
        harness.transport.deleteAllData();
        FAIL() << "the deletion succeeded";
    } catch (const CloudKitError& error) {
        EXPECT_EQ(error.retryAfterSeconds(), 9);
    }
    // The stored record survives and the transport stays prepared. The log stays empty because no
    // preparation ran.
    EXPECT_EQ(harness.database->records().size(), 1U);
    EXPECT_TRUE(harness.transport.isPrepared());
    EXPECT_TRUE(harness.logger->entries().empty());
}

TEST_F(CloudKitStoredData, failedPreparationAfterTheDeletionIsTheDeletionsFailure) {
    // The account becomes unavailable after the fixture's preparation, so the deletion succeeds
    // but the preparation that follows fails.
    harness.database->setAccountStatus(CloudKitAccountStatus::noAccount);

    // The preparation's CloudSyncError becomes the result of deleteAllData.
    EXPECT_THROW(harness.transport.deleteAllData(), CloudSyncError);
    EXPECT_FALSE(harness.transport.isPrepared());
    // The zone stays deleted because the preparation stopped at the account check before saving a
    // zone.
    EXPECT_FALSE(harness.database->hasZone(CloudKitSyncTransport::kZoneName));
}

// The factory's transport owns its own harness. Saving through apply and fetching back must return
// the same rule.
TEST(CloudKitTransportFactory, givesAPreparedTransportThatWritesAndReadsBack) {
    const std::shared_ptr<SyncTransport> transport = testsupport::makePreparedCloudKitTransport();
    const ExperimentAlertRule stored = rule("a", 10);

    transport->apply(testsupport::saveItem("AlertRule", stored.recordName(), stored.recordFields()));

    EXPECT_EQ(transport->fetchAlertRules(), std::vector<ExperimentAlertRule>{stored});
    EXPECT_EQ(transport->pairingState(), SyncPairingState::notConfigured);
}

} // namespace
} // namespace halvorin
