/*
 * Drives CloudKitSyncTransport::apply against the in-memory CloudKit database in
 * CloudKitTransportHarness and checks what lands there, how many modify calls were made and what
 * was logged. The cases cover typed field saves and payloads that fail to decode before any write.
 * They cover deletes of records that are already gone and conflict resolution by each record
 * type's revision date, with at most three saves. They also check errors passed through with their
 * code and retry-after, zone loss that unprepares the transport, and concurrent applies. Each case
 * starts with a prepared transport and an empty log.
 */
#include "CloudKitTestSupport.h"
#include "support/CaseName.h"

#include "sync/CloudSyncError.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace halvorin {
namespace {

using testsupport::CloudKitTransportHarness;
using testsupport::deleteItem;
using testsupport::saveItem;
using testsupport::zoneRecord;
using testsupport::zoneRecordID;
using Operation = CloudKitInMemoryDatabase::Operation;
using F = CloudFieldValue;

// Used both to build field values and to build expected values, so the two sides compare identical
// Date objects.
Date at(double seconds) {
    return Date::fromSecondsSince1970(seconds);
}

class CloudKitApply : public ::testing::Test {
protected:
    // Clearing the logger after prepare means the log checks further down see only what the test
    // itself causes, not the preparation messages.
    CloudKitApply() {
        harness.transport.prepare();
        harness.logger->clear();
    }

    // Looks the record up by name inside the transport's zone; an empty optional means nothing is
    // stored under that name.
    std::optional<CloudKitRecord> stored(const std::string& recordName) const {
        return harness.database->record(zoneRecordID(recordName));
    }

    CloudKitTransportHarness harness;
};

TEST_F(CloudKitApply, saveWritesEachFieldAsItsOwnValueTypeUnderTheItemsTypeAndName) {
    const std::vector<std::uint8_t> bytes = {0, 255, '{'};
    // The count is -(2^53 + 1), which a double cannot hold exactly, so it only survives as a
    // 64-bit integer. The Korean text checks non-ASCII strings, the bytes 0 and 255 check raw
    // data, and the .125 seconds check a fractional Date.
    const CloudRecordFields fields{{
        {"name", F::string("서버 1")},
        {"count", F::integer(-9'007'199'254'740'993)},
        {"ratio", F::floatingPoint(0.25)},
        {"isOn", F::boolean(true)},
        {"updatedAt", F::date(at(1'700'000'000.125))},
        {"blob", F::data(bytes)},
    }};

    // There is no table of allowed record types.
    harness.transport.apply(saveItem("SomethingNew", "something-1", fields));

    const auto record = stored("something-1");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->recordType, "SomethingNew");
    // Each field type must come back as its native CloudKitValue: a string, an int64, a double, a
    // bool, a Date or a byte vector.
    EXPECT_EQ(record->fields, (std::map<std::string, CloudKitValue>{{"name", std::string("서버 1")},
                                                                    {"count", std::int64_t{-9'007'199'254'740'993}},
                                                                    {"ratio", 0.25},
                                                                    {"isOn", true},
                                                                    {"updatedAt", at(1'700'000'000.125)},
                                                                    {"blob", bytes}}));
    // One record per modify call, and a clean save must log nothing.
    const auto calls = harness.database->modifyCalls();
    EXPECT_EQ(calls.back().recordsToSave.size(), 1U);
    EXPECT_TRUE(harness.logger->entries().empty());
}

TEST_F(CloudKitApply, payloadThatIsNoFieldMapIsThrownAsTheDecodingErrorWithoutAWrite) {
    SyncOutboxItem item = saveItem("Run", "run-1", {});
    // The JSON is well formed, but an integer field holds a string, so decoding throws. The
    // unchanged call count shows that decoding happens before any database call.
    const std::string junk = R"({"values":{"x":{"int":{"_0":"seven"}}}})";
    item.payload.assign(junk.begin(), junk.end());
    const int before = harness.database->callCount(Operation::modifyRecords);

    EXPECT_THROW(harness.transport.apply(item), CloudFieldCodingError);
    EXPECT_EQ(harness.database->callCount(Operation::modifyRecords), before);
}

TEST_F(CloudKitApply, deleteRemovesTheRecord) {
    harness.database->putRecord(zoneRecord("Run", "run-1", {}));

    harness.transport.apply(deleteItem("Run", "run-1"));

    EXPECT_FALSE(stored("run-1"));
}

// A missing record must count as success both when it is reported per item inside a partial
// failure and when it is reported as the whole error.
TEST_F(CloudKitApply, deletingARecordThatIsGoneSucceedsInEitherErrorForm) {
    // Inside a partial failure, as the database reports a missing record.
    EXPECT_NO_THROW(harness.transport.apply(deleteItem("Run", "never-saved")));
    // As the error itself.
    harness.database->failNext(Operation::modifyRecords, CloudKitError::unknownItem());
    EXPECT_NO_THROW(harness.transport.apply(deleteItem("Run", "never-saved")));
}

TEST_F(CloudKitApply, deleteFailingForAnotherRecordOrReasonIsThrown) {
    // A partial failure that names a different record is not taken as this delete's "already
    // gone", so it is thrown like any other failure.
    harness.database->failNext(Operation::modifyRecords,
                               CloudKitError::partialFailure({{zoneRecordID("other"), CloudKitError::unknownItem()}}));
    EXPECT_THROW(harness.transport.apply(deleteItem("Run", "run-1")), CloudKitError);

    harness.database->failNext(Operation::modifyRecords, CloudKitError(CloudKitError::kServiceUnavailable, "down"));
    EXPECT_THROW(harness.transport.apply(deleteItem("Run", "run-1")), CloudKitError);
}

// A nullopt date means the record has no revision field at all. overwrites is whether the incoming
// item should replace the server copy.
struct ConflictCase {
    const char* name;
    const char* recordType;
    std::optional<double> remoteDate;
    std::optional<double> incomingDate;
    bool overwrites;
};

class CloudKitConflict : public CloudKitApply, public ::testing::WithParamInterface<ConflictCase> {};

// The revision date sits under the record type's own field ("updatedAt", "createdAt", ...).
CloudRecordFields revisionFields(const std::string& recordType, std::optional<double> date, const char* label) {
    CloudRecordFields fields{{{"label", F::string(label)}}};
    if (date) {
        const auto name = CloudRecordRevision::fieldName(recordType).value_or("updatedAt");
        fields.values.emplace(name, F::date(at(*date)));
    }
    return fields;
}

// The server copy has an extra serverOnly field and exactly one save is made to conflict. An
// overwrite replaces the whole record, so serverOnly disappears, and it takes two modify calls:
// the save that conflicted and the one that landed. Keeping the server copy takes one call and no
// retry.
TEST_P(CloudKitConflict, serverCopyStaysUnlessItIsOlderOrUndated) {
    const ConflictCase& c = GetParam();
    CloudRecordFields serverFields = revisionFields(c.recordType, c.remoteDate, "server");
    serverFields.values.emplace("serverOnly", F::integer(1));
    const CloudKitRecord server = zoneRecord(c.recordType, "record-1", serverFields);
    harness.database->putRecord(server);
    harness.database->conflictOnNextSaves(zoneRecordID("record-1"), 1);
    const CloudRecordFields incoming = revisionFields(c.recordType, c.incomingDate, "incoming");

    harness.transport.apply(saveItem(c.recordType, "record-1", incoming));

    if (c.overwrites) {
        EXPECT_EQ(*stored("record-1"), zoneRecord(c.recordType, "record-1", incoming));
        EXPECT_EQ(harness.database->callCount(Operation::modifyRecords), 2);
    } else {
        EXPECT_EQ(*stored("record-1"), server);
        EXPECT_EQ(harness.database->callCount(Operation::modifyRecords), 1);
    }
}

// Equal dates (150 and 150) keep the server copy. AlertEvent is never overwritten, whatever its
// dates. A missing date on either side lets the item win, even over a server date of 200.
INSTANTIATE_TEST_SUITE_P(
    Values, CloudKitConflict,
    ::testing::Values(ConflictCase{"newerServerCopyStays", "Run", 200, 100, false},
                      ConflictCase{"equalDatesKeepTheServerCopy", "LatestSnapshot", 150, 150, false},
                      ConflictCase{"olderServerCopyIsOverwritten", "MetricBucket", 100, 200, true},
                      ConflictCase{"alertEventStaysEvenWhenOlder", "AlertEvent", 100, 200, false},
                      ConflictCase{"alertEventStaysWithoutDates", "AlertEvent", std::nullopt, std::nullopt, false},
                      ConflictCase{"undatedServerCopyIsOverwritten", "AlertRule", std::nullopt, 100, true},
                      ConflictCase{"undatedItemOverwrites", "CollectorStatus", 200, std::nullopt, true},
                      ConflictCase{"typeWithoutRevisionFieldOverwrites", "Unrevisioned", 200, 100, true}),
    testsupport::CaseName{});

TEST_F(CloudKitApply, serverDateOfAnotherValueTypeCountsAsUndated) {
    // A double of 1e12 would be far newer than 100 if it were read as a date; the overwrite shows
    // that only a date-typed value counts as a revision.
    harness.database->putRecord(zoneRecord("Run", "run-1", {{{"updatedAt", F::floatingPoint(1e12)}}}));
    harness.database->conflictOnNextSaves(zoneRecordID("run-1"), 1);
    const CloudRecordFields incoming{{{"updatedAt", F::date(at(100))}}};

    harness.transport.apply(saveItem("Run", "run-1", incoming));

    EXPECT_EQ(stored("run-1")->fields, zoneRecord("Run", "run-1", incoming).fields);
}

// The conflicting record exists only inside the error, never in the database. The server copy
// (500) is newer than the item (100), so the transport keeps it by dropping the item. The result
// is nothing stored and no second save.
TEST_F(CloudKitApply, conflictReportedAsTheErrorItselfIsResolvedTheSameWay) {
    const CloudKitRecord server = zoneRecord("Run", "run-1", revisionFields("Run", 500, "server"));
    harness.database->failNext(Operation::modifyRecords, CloudKitError::serverRecordChanged(server));

    harness.transport.apply(saveItem("Run", "run-1", revisionFields("Run", 100, "incoming")));

    EXPECT_FALSE(stored("run-1"));
    EXPECT_EQ(harness.database->callCount(Operation::modifyRecords), 1);
}

// A conflict with a record of another type is not resolved. The partial failure is thrown with its
// per-item server-record-changed error, and the existing record is left untouched.
TEST_F(CloudKitApply, conflictWithARecordOfAnotherTypeIsThrown) {
    harness.database->putRecord(zoneRecord("LatestSnapshot", "shared-name", {}));
    harness.database->conflictOnNextSaves(zoneRecordID("shared-name"), 1);

    try {
        harness.transport.apply(saveItem("Run", "shared-name", revisionFields("Run", 100, "incoming")));
        FAIL() << "the save succeeded";
    } catch (const CloudKitError& error) {
        EXPECT_EQ(error.code(), CloudKitError::kPartialFailure);
        EXPECT_EQ(error.itemError(zoneRecordID("shared-name"))->code(), CloudKitError::kServerRecordChanged);
    }
    EXPECT_EQ(stored("shared-name")->recordType, "LatestSnapshot");
    EXPECT_EQ(harness.database->callCount(Operation::modifyRecords), 1);
}

// conflicts is how many saves are made to conflict, and saves is the expected number of modify
// calls.
struct SaveLimitCase {
    const char* name;
    int conflicts;
    bool succeeds;
    int saves;
};

class CloudKitSaveLimit : public CloudKitApply, public ::testing::WithParamInterface<SaveLimitCase> {};

// The item (200) is newer than the server copy (100), so every conflict leads to another save. Two
// conflicts mean saves 1 and 2 conflict and save 3 lands. With three or nine conflicts, the third
// save conflicts and is thrown, with no fourth call.
TEST_P(CloudKitSaveLimit, savesAtMostThreeTimesAndThrowsTheLastConflict) {
    harness.database->putRecord(zoneRecord("Run", "run-1", revisionFields("Run", 100, "server")));
    harness.database->conflictOnNextSaves(zoneRecordID("run-1"), GetParam().conflicts);
    const CloudRecordFields incoming = revisionFields("Run", 200, "incoming");

    bool succeeded = true;
    try {
        harness.transport.apply(saveItem("Run", "run-1", incoming));
    } catch (const CloudKitError& error) {
        succeeded = false;
        EXPECT_EQ(error.itemError(zoneRecordID("run-1"))->code(), CloudKitError::kServerRecordChanged);
    }

    EXPECT_EQ(succeeded, GetParam().succeeds);
    EXPECT_EQ(harness.database->callCount(Operation::modifyRecords), GetParam().saves);
    // The label shows which copy survived: "incoming" after a successful save, "server" after the
    // limit was hit.
    EXPECT_EQ(stored("run-1")->fields.at("label"), CloudKitValue(std::string(succeeded ? "incoming" : "server")));
}

INSTANTIATE_TEST_SUITE_P(Values, CloudKitSaveLimit,
                         ::testing::Values(SaveLimitCase{"twoConflictsThenTheThirdSaveLands", 2, true, 3},
                                           SaveLimitCase{"thirdConflictIsThrownWithoutAFourthSave", 3, false, 3},
                                           SaveLimitCase{"moreConflictsStillStopAtThree", 9, false, 3}),
                         testsupport::CaseName{});

struct PassThroughCase {
    const char* name;
    int code;
    std::optional<double> retryAfter;
};

class CloudKitErrorPassThrough : public CloudKitApply, public ::testing::WithParamInterface<PassThroughCase> {};

// Both a save and a delete must pass the error through unchanged and leave the transport prepared,
// unlike the zone-loss cases below.
TEST_P(CloudKitErrorPassThrough, cloudErrorReachesTheCallerWithItsCodeAndRetryAfterAndKeepsThePreparation) {
    for (const SyncOutboxItem& item : {saveItem("Run", "run-1", {}), deleteItem("Run", "run-1")}) {
        harness.database->failNext(Operation::modifyRecords,
                                   CloudKitError(GetParam().code, "failure", GetParam().retryAfter));
        try {
            harness.transport.apply(item);
            FAIL() << item.operation << " succeeded";
        } catch (const CloudKitError& error) {
            EXPECT_EQ(error.code(), GetParam().code);
            EXPECT_EQ(error.retryAfterSeconds(), GetParam().retryAfter);
        }
        EXPECT_TRUE(harness.transport.isPrepared());
    }
}

INSTANTIATE_TEST_SUITE_P(Values, CloudKitErrorPassThrough,
                         ::testing::Values(PassThroughCase{"rateLimitedWithRetryAfter", 7, 12},
                                           PassThroughCase{"serviceUnavailableWithFractionalWait", 6, 2.5},
                                           PassThroughCase{"networkFailureWithoutWait", 4, std::nullopt},
                                           PassThroughCase{"quotaExceeded", 25, std::nullopt}),
                         testsupport::CaseName{});

struct ZoneLossCase {
    const char* name;
    int code;
    bool deletedByUser; // else reported by the database as a plain failure
};

class CloudKitZoneLoss : public CloudKitApply, public ::testing::WithParamInterface<ZoneLossCase> {};

// Once the zone is lost the transport is unprepared. The next apply throws CloudSyncError without
// touching the database, which the unchanged total call count shows. A new prepare recreates the
// zone, after which the save lands and the log holds only the messages of a ready preparation.
TEST_P(CloudKitZoneLoss, lostZoneUnpreparesTheTransportSoTheNextPreparationRecreatesIt) {
    if (GetParam().deletedByUser) {
        harness.database->deleteZoneAsUser(CloudKitSyncTransport::kZoneName);
    } else {
        harness.database->failNext(Operation::modifyRecords, CloudKitError(GetParam().code, "zone"));
    }

    try {
        harness.transport.apply(saveItem("Run", "run-1", {}));
        FAIL() << "the save succeeded";
    } catch (const CloudKitError& error) {
        EXPECT_EQ(error.code(), GetParam().code);
    }
    EXPECT_FALSE(harness.transport.isPrepared());
    const int calls = harness.database->totalCallCount();
    EXPECT_THROW(harness.transport.apply(saveItem("Run", "run-1", {})), CloudSyncError);
    EXPECT_EQ(harness.database->totalCallCount(), calls);

    harness.transport.prepare();
    harness.transport.apply(saveItem("Run", "run-1", {}));
    EXPECT_TRUE(stored("run-1"));
    EXPECT_EQ(harness.logMessages(), testsupport::readyPreparationMessages());
}

INSTANTIATE_TEST_SUITE_P(Values, CloudKitZoneLoss,
                         ::testing::Values(ZoneLossCase{"userDeletedZone", 28, true},
                                           ZoneLossCase{"zoneNotFound", 26, false},
                                           ZoneLossCase{"userDeletedZoneReported", 28, false}),
                         testsupport::CaseName{});

// Four threads each save 25 records under distinct names, 100 in all.
TEST_F(CloudKitApply, concurrentItemsAllLand) {
    constexpr int kThreads = 4;
    constexpr int kItemsPerThread = 25;
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < kItemsPerThread; ++i) {
                const std::string name = "run-" + std::to_string(t) + "-" + std::to_string(i);
                harness.transport.apply(saveItem("Run", name, {{{"step", F::integer(i)}}}));
            }
        });
    }
    // Destroying the jthreads joins them, so every apply has returned before the records are
    // counted.
    threads.clear();

    EXPECT_EQ(harness.database->records().size(), static_cast<std::size_t>(kThreads * kItemsPerThread));
}

} // namespace
} // namespace halvorin
