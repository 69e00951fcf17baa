/*
 * Tests the preparation of the CloudKit transport: the entitlement check, the account status
 * check, zone creation and the log written along the way. It also covers the pairing calls and the
 * standard-error logger. Each test builds its own harness, so the transport starts unprepared with
 * the container entitlement granted and an available account. Failures are checked for their kind,
 * for leaving the transport unprepared and for letting a later preparation start over.
 * cloudSyncErrorOf turns a thrown CloudSyncError into a value for those checks.
 */
#include "CloudKitTestSupport.h"
#include "support/CaseName.h"

#include "sync/CloudSyncError.h"
#include "sync/FirebaseSyncError.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace halvorin {
namespace {

using testsupport::CloudKitLogEntry;
using testsupport::CloudKitTransportHarness;
using testsupport::readyPreparationMessages;
using Operation = CloudKitInMemoryDatabase::Operation;
using ::testing::ElementsAre;

// Runs the call and returns the CloudSyncError it throws. Exceptions of other types propagate and
// fail the test. If nothing is thrown, it records a failure and returns notPrepared only so that
// the caller has some value to compare.
template <typename Call> CloudSyncError cloudSyncErrorOf(Call&& call) {
    try {
        call();
    } catch (const CloudSyncError& error) {
        return error;
    }
    ADD_FAILURE() << "no CloudSyncError was thrown";
    return CloudSyncError::notPrepared();
}

TEST(CloudKitPrepare, createsTheZoneAndLogsEachStepAtInfoLevel) {
    CloudKitTransportHarness harness;
    harness.transport.prepare();

    EXPECT_TRUE(harness.transport.isPrepared());
    EXPECT_TRUE(harness.database->hasZone(CloudKitSyncTransport::kZoneName));
    // A successful first preparation writes the five ready messages.
    EXPECT_EQ(harness.logMessages(), readyPreparationMessages());
    for (const CloudKitLogEntry& entry : harness.logger->entries()) {
        EXPECT_EQ(entry.level, CloudKitLogLevel::info) << entry.message;
    }
    // The default harness is not development-signed, so no bootstrap records are written.
    EXPECT_EQ(harness.database->callCount(Operation::modifyRecords), 0);
}

TEST(CloudKitPrepare, secondPreparationLogsNothingAndMakesNoCall) {
    CloudKitTransportHarness harness;
    harness.transport.prepare();
    // Baseline taken after the first preparation. The second preparation must add no call and no
    // log line.
    const int calls = harness.database->totalCallCount();
    harness.logger->clear();

    harness.transport.prepare();

    EXPECT_EQ(harness.database->totalCallCount(), calls);
    EXPECT_TRUE(harness.logger->entries().empty());
}

// value is the raw bundle string for the entitlement key, or nullopt when the key is absent.
// granted says whether preparation is expected to succeed.
struct EntitlementCase {
    const char* name;
    std::optional<std::string> value;
    bool granted;
};

class CloudKitEntitlement : public ::testing::TestWithParam<EntitlementCase> {};

TEST_P(CloudKitEntitlement, grantsPreparationOnlyForAListNamingTheContainer) {
    CloudKitTransportHarness harness;
    // Replaces the harness's default grant for this case.
    harness.setBundleValue(CloudKitSyncTransport::kContainerEntitlement, GetParam().value);

    if (GetParam().granted) {
        harness.transport.prepare();
        EXPECT_TRUE(harness.transport.isPrepared());
        return;
    }
    const CloudSyncError error = cloudSyncErrorOf([&] { harness.transport.prepare(); });
    EXPECT_EQ(error.kind(), CloudSyncError::Kind::missingEntitlement);
    EXPECT_FALSE(harness.transport.isPrepared());
    // The entitlement is checked before any database call, so a missing entitlement costs no call
    // at all.
    EXPECT_EQ(harness.database->totalCallCount(), 0);
    EXPECT_THAT(harness.logger->entries(),
                ElementsAre(CloudKitLogEntry{CloudKitLogLevel::info, "Preparing CloudKit transport"},
                            CloudKitLogEntry{CloudKitLogLevel::error, "CloudKit entitlement is missing"}));
}

INSTANTIATE_TEST_SUITE_P(
    Values, CloudKitEntitlement,
    ::testing::Values(EntitlementCase{"absent", std::nullopt, false}, EntitlementCase{"emptyList", "[]", false},
                      EntitlementCase{"otherContainerOnly", R"(["iCloud.org.example.Other"])", false},
                      EntitlementCase{"bareIdentifierNotAList", CloudKitSyncTransport::kContainerIdentifier, false},
                      EntitlementCase{"listWithANonString",
                                      std::string(R"([1, ")") + CloudKitSyncTransport::kContainerIdentifier + "\"]",
                                      false},
                      EntitlementCase{"notJson", "[iCloud", false},
                      EntitlementCase{"amongOtherContainers",
                                      std::string(R"(["iCloud.org.example.Other", ")") +
                                          CloudKitSyncTransport::kContainerIdentifier + "\"]",
                                      true}),
    testsupport::CaseName{});

// loggedStatus is the status number as it appears in the log; text is the error's message.
struct AccountCase {
    const char* name;
    CloudKitAccountStatus status;
    const char* loggedStatus;
    const char* text;
};

class CloudKitAccount : public ::testing::TestWithParam<AccountCase> {};

TEST_P(CloudKitAccount, unavailableAccountFailsWithItsStatusAndThePreparationStartsOverLater) {
    CloudKitTransportHarness harness;
    harness.database->setAccountStatus(GetParam().status);

    const CloudSyncError error = cloudSyncErrorOf([&] { harness.transport.prepare(); });
    EXPECT_EQ(error.kind(), CloudSyncError::Kind::accountUnavailable);
    // The error carries the exact account status, not only the accountUnavailable kind.
    EXPECT_EQ(error.accountStatus(), GetParam().status);
    EXPECT_STREQ(error.what(), GetParam().text);
    // The account check comes before the zone save, so no zone is created.
    EXPECT_FALSE(harness.database->hasZone(CloudKitSyncTransport::kZoneName));
    EXPECT_THAT(harness.logMessages(), ElementsAre("Preparing CloudKit transport", "Checking iCloud account status",
                                                   std::string("iCloud account status: ") + GetParam().loggedStatus));

    // Once the account is available, a new preparation runs every step from the start, which shows
    // the failure left no partial state behind.
    harness.logger->clear();
    harness.database->setAccountStatus(CloudKitAccountStatus::available);
    harness.transport.prepare();
    EXPECT_EQ(harness.logMessages(), readyPreparationMessages());
}

// An available account logs as 1 in readyPreparationMessages, so the unavailable statuses here log
// as 0, 2, 3 and 4.
INSTANTIATE_TEST_SUITE_P(Values, CloudKitAccount,
                         ::testing::Values(AccountCase{"couldNotDetermine", CloudKitAccountStatus::couldNotDetermine,
                                                       "0", "iCloud 계정 상태를 확인하지 못했습니다."},
                                           AccountCase{"restricted", CloudKitAccountStatus::restricted, "2",
                                                       "이 Mac에서는 iCloud 사용이 제한되어 있습니다."},
                                           AccountCase{"noAccount", CloudKitAccountStatus::noAccount, "3",
                                                       "iCloud 계정에 로그인되어 있지 않습니다."},
                                           AccountCase{"temporarilyUnavailable",
                                                       CloudKitAccountStatus::temporarilyUnavailable, "4",
                                                       "iCloud가 일시적으로 사용 불가능합니다."}),
                         testsupport::CaseName{});

struct DatabaseFailureCase {
    const char* name;
    Operation operation;
};

class CloudKitPrepareDatabaseFailure : public ::testing::TestWithParam<DatabaseFailureCase> {};

TEST_P(CloudKitPrepareDatabaseFailure, passesTheErrorThroughAndStaysUnprepared) {
    CloudKitTransportHarness harness;
    // With no count given, the first call of the chosen operation fails with a 7.5-second retry
    // delay.
    harness.database->failNext(GetParam().operation, CloudKitError(CloudKitError::kServiceUnavailable, "down", 7.5));

    try {
        harness.transport.prepare();
        FAIL() << "preparation succeeded";
    } catch (const CloudKitError& error) {
        EXPECT_EQ(error.code(), CloudKitError::kServiceUnavailable);
        // The database error passes through unwrapped, keeping its code and retry delay.
        EXPECT_EQ(error.retryAfterSeconds(), 7.5);
    }
    EXPECT_FALSE(harness.transport.isPrepared());
    // The failed preparation leaves writes rejected with CloudSyncError.
    EXPECT_THROW(harness.transport.apply(testsupport::deleteItem("Run", "run-1")), CloudSyncError);

    // The injected failure was used up, so this retry succeeds and creates the zone.
    harness.transport.prepare();
    EXPECT_TRUE(harness.database->hasZone(CloudKitSyncTransport::kZoneName));
}

INSTANTIATE_TEST_SUITE_P(Values, CloudKitPrepareDatabaseFailure,
                         ::testing::Values(DatabaseFailureCase{"accountStatus", Operation::accountStatus},
                                           DatabaseFailureCase{"zoneSave", Operation::saveZone}),
                         testsupport::CaseName{});

TEST(CloudKitPrepare, withoutADatabaseFailsAsNotPrepared) {
    CloudKitTransportHarness harness;
    CloudKitTransportEnvironment environment;
    // Grants the entitlement by hand, so that the only fault left is the missing database.
    environment.bundleValue = [](const std::string&) {
        return std::optional<std::string>(std::string("[\"") + CloudKitSyncTransport::kContainerIdentifier + "\"]");
    };
    environment.logger = harness.logger;
    CloudKitSyncTransport transport(nullptr, environment);

    // A null database makes preparation fail as notPrepared rather than as a database error.
    EXPECT_EQ(cloudSyncErrorOf([&] { transport.prepare(); }).kind(), CloudSyncError::Kind::notPrepared);
    EXPECT_FALSE(transport.isPrepared());
}

// prepare is never called here, so every operation must fail before reaching the database.
TEST(CloudKitPrepare, everyOperationBeforePreparationFailsWithoutTouchingTheDatabase) {
    CloudKitTransportHarness harness;
    CloudKitSyncTransport& transport = harness.transport;

    EXPECT_EQ(cloudSyncErrorOf([&] { transport.apply(testsupport::deleteItem("Run", "run-1")); }).kind(),
              CloudSyncError::Kind::notPrepared);
    EXPECT_EQ(cloudSyncErrorOf([&] { transport.apply(testsupport::saveItem("Run", "run-1", {})); }).kind(),
              CloudSyncError::Kind::notPrepared);
    EXPECT_EQ(cloudSyncErrorOf([&] { transport.fetchAlertRules(); }).kind(), CloudSyncError::Kind::notPrepared);
    EXPECT_EQ(cloudSyncErrorOf([&] { transport.deleteAllData(); }).kind(), CloudSyncError::Kind::notPrepared);
    EXPECT_EQ(harness.database->totalCallCount(), 0);
}

// Pairing is tried only before preparation, while unpair is tried before and after. Neither call
// changes whether the transport is prepared.
TEST(CloudKitPairing, pairingAlwaysFailsAsUnconfiguredAndUnpairingAlwaysSucceeds) {
    CloudKitTransportHarness harness;
    try {
        harness.transport.pair("ABCD-EFGH-JKLM", "collector", "My Mac");
        FAIL() << "pairing succeeded";
    } catch (const FirebaseSyncError& error) {
        // The pairing error is the Firebase error type, compared by value with
        // configurationMissing.
        EXPECT_EQ(error, FirebaseSyncError::configurationMissing());
    }
    EXPECT_NO_THROW(harness.transport.unpair());
    harness.transport.prepare();
    EXPECT_NO_THROW(harness.transport.unpair());
    EXPECT_TRUE(harness.transport.isPrepared());
}

// Each log call writes one line made of the tag, the level name, a colon and the message.
TEST(CloudKitLog, standardErrorLoggerWritesOneTaggedLinePerMessage) {
    StandardErrorCloudKitLogger logger;
    ::testing::internal::CaptureStderr();
    logger.log(CloudKitLogLevel::error, "CloudKit entitlement is missing");
    logger.log(CloudKitLogLevel::info, "iCloud account status: 1");
    // Stops capturing and returns everything written to standard error since capture began.
    const std::string written = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(written, "halvorin[CloudKitSync] error: CloudKit entitlement is missing\n"
                       "halvorin[CloudKitSync] info: iCloud account status: 1\n");
}

} // namespace
} // namespace halvorin
