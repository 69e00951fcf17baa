/*
 * Defines the contract suite that every sync back end runs through its own harness. Each test
 * starts from a harness that SetUp has already made ready and prepared. Small builders turn model
 * objects into outbox items whose payload is the encoded field map. The tests then check what the
 * back end's cloud holds after save, delete, failed-write, delete-all and rule-fetch calls.
 * Per-type acceptance and rule survival are left to the back end's own tests.
 */
#include "SyncTransportContract.h"

#include "core/AlertModels.h"
#include "core/CloudMetricRecords.h"
#include "core/CloudRecordFields.h"
#include "core/CloudSnapshotSummary.h"
#include "core/ExperimentRunSummary.h"

#include <algorithm>

namespace halvorin::testsupport {
namespace {

// Fixed server id and timestamp, so every record that is built has the same identity and time on
// each run.
const UUID kServer = *UUID::fromString("3C1D2E4F-5A6B-4C7D-8E9F-0A1B2C3D4E5F");
const Date kAt = Date::fromSecondsSince1970(1772352930.25);

// The payload is the output of encodeCloudRecordFields copied byte for byte. createdAt and
// nextAttemptAt are both kAt, so the item counts as due at once. Passing `{}` fields with "delete"
// gives a deletion that carries only its type and name.
SyncOutboxItem item(std::string_view recordType, std::string recordID, const CloudRecordFields& fields,
                    std::string operation = "save") {
    SyncOutboxItem out;
    out.recordType = std::string(recordType);
    out.recordID = std::move(recordID);
    out.operation = std::move(operation);
    const std::string payload = encodeCloudRecordFields(fields);
    out.payload.assign(payload.begin(), payload.end());
    out.createdAt = kAt;
    out.nextAttemptAt = kAt;
    return out;
}

// Aggregate initialisation in member order. The enabled flag is `!deleted`, so a tombstone is also
// disabled, and fetched rules must match on this flag too.
ExperimentAlertRule rule(std::string id, bool deleted) {
    return ExperimentAlertRule{std::move(id), ExperimentAlertRuleKind::metricBelow,
                               !deleted,      kServer,
                               std::nullopt,  "accuracy",
                               0.5,           300,
                               600,           kAt,
                               deleted};
}

CloudRunSummary run(std::string id) {
    CloudRunSummary out;
    out.runID = std::move(id);
    out.serverID = kServer;
    out.name = "resnet";
    out.startedAt = kAt;
    out.updatedAt = kAt;
    out.metrics = {{"loss", 0.25}};
    return out;
}

CloudAlertEvent event(std::string id) {
    return CloudAlertEvent{std::move(id), "rule-key", "학습 완료", "resnet", kAt, kServer, std::string("run-1")};
}

// One record of every type that leaves for the cloud.
std::vector<SyncOutboxItem> oneOfEachRecord() {
    CloudSnapshotSummary snapshot;
    snapshot.serverID = kServer;
    snapshot.capturedAt = kAt;
    snapshot.gpus = {CloudGPUSummary{0, "H100", 10, 100, 80000, 40.0, 100.0, 700.0}};
    CloudMetricBucket bucket;
    bucket.serverID = kServer;
    bucket.gpuUUID = "GPU-0";
    bucket.bucketAt = CloudMetricBucket::bucketStart(kAt);
    bucket.sampleAt = kAt;
    const CloudRecordFields profile{{{"serverID", CloudFieldValue::string(kServer.uuidString())},
                                     {"displayName", CloudFieldValue::string("gpu-a")},
                                     {"updatedAt", CloudFieldValue::date(kAt)}}};
    const CloudRecordFields heartbeat{
        {{"collectorID", CloudFieldValue::string("collector-1")}, {"lastSeen", CloudFieldValue::date(kAt)}}};
    const CloudDevicePreference device{1, "mac-collector-1", "macOS", "system", true, kAt};
    const ExperimentAlertRule kept = rule("rule-kept", false);
    // The rule saved here is the live one, so no test of records depends on tombstone handling.
    return {item(CloudRecordType::kServerProfile, CloudRecordIdentity::serverProfile(kServer), profile),
            item(CloudRecordType::kLatestSnapshot, snapshot.recordName(), snapshot.recordFields()),
            item(CloudRecordType::kMetricBucket, bucket.recordName(), bucket.recordFields()),
            item(CloudRecordType::kRun, run("run-1").recordName(), run("run-1").recordFields()),
            item(CloudRecordType::kAlertRule, kept.recordName(), kept.recordFields()),
            item(CloudRecordType::kAlertEvent, event("event-1").recordName(), event("event-1").recordFields()),
            item(CloudRecordType::kCollectorStatus, CloudRecordIdentity::collector("collector-1"), heartbeat),
            item(CloudRecordType::kDevicePreference, device.recordName(), device.recordFields())};
}

} // namespace

// Each record is checked right after its own apply, so a failure names the type that went missing.
TEST_P(SyncTransportContract, savedRecordsOfEveryTypeReachTheCloud) {
    for (const SyncOutboxItem& saved : oneOfEachRecord()) {
        harness->transport().apply(saved);
        EXPECT_TRUE(harness->holdsRecord(saved.recordType, saved.recordID)) << saved.recordType;
    }
}

// The run is saved first, so the first delete removes a real record.
TEST_P(SyncTransportContract, aDeleteRemovesTheRecordAndSucceedsWhenItIsAlreadyGone) {
    const CloudRunSummary gone = run("run-gone");
    harness->transport().apply(item(CloudRecordType::kRun, gone.recordName(), gone.recordFields()));
    const SyncOutboxItem deletion = item(CloudRecordType::kRun, gone.recordName(), {}, "delete");
    harness->transport().apply(deletion);
    EXPECT_FALSE(harness->holdsRecord(deletion.recordType, deletion.recordID));
    // A second delete of a record that is already gone must not throw, so that retried deletions
    // settle.
    EXPECT_NO_THROW(harness->transport().apply(deletion));
}

TEST_P(SyncTransportContract, fetchedRulesAreTheSavedRulesDeletedOnesIncluded) {
    const ExperimentAlertRule live = rule("rule-live", false);
    const ExperimentAlertRule tombstone = rule("rule-deleted", true);
    // A freshly prepared back end must hold no rules yet.
    EXPECT_TRUE(harness->transport().fetchAlertRules().empty());
    for (const ExperimentAlertRule& saved : {live, tombstone}) {
        harness->transport().apply(item(CloudRecordType::kAlertRule, saved.recordName(), saved.recordFields()));
    }
    auto fetched = harness->transport().fetchAlertRules();
    // Fetch order is left to the back end, so the rules are sorted by id first. "rule-deleted"
    // sorts before "rule-live", which puts the tombstone first in the expected vector.
    std::sort(fetched.begin(), fetched.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    EXPECT_EQ(fetched, (std::vector<ExperimentAlertRule>{tombstone, live}));
}

// Whether the rules survive is each back end's own choice, tested with it.
TEST_P(SyncTransportContract, deletingAllDataRemovesTheMonitoringData) {
    const auto records = oneOfEachRecord();
    for (const SyncOutboxItem& saved : records) {
        harness->transport().apply(saved);
    }
    harness->transport().deleteAllData();
    for (const SyncOutboxItem& saved : records) {
        const std::string& type = saved.recordType;
        // Only the snapshot, metric bucket, run and alert event are checked. Profiles, rules,
        // collector status and device preferences are left to each back end.
        if (type == CloudRecordType::kLatestSnapshot || type == CloudRecordType::kMetricBucket ||
            type == CloudRecordType::kRun || type == CloudRecordType::kAlertEvent) {
            EXPECT_FALSE(harness->holdsRecord(type, saved.recordID)) << type;
        }
    }
}

TEST_P(SyncTransportContract, aRefusedWriteThrowsAndItsRetryLands) {
    const CloudAlertEvent retried = event("event-retried");
    const SyncOutboxItem saved = item(CloudRecordType::kAlertEvent, retried.recordName(), retried.recordFields());
    // Refuses exactly one write, so the second apply of the same item must land.
    harness->failNextWrite();
    EXPECT_ANY_THROW(harness->transport().apply(saved));
    harness->transport().apply(saved);
    EXPECT_TRUE(harness->holdsRecord(saved.recordType, saved.recordID));
}

// Which record types a back end accepts is its own choice, tested with it.
TEST_P(SyncTransportContract, refusesAPayloadThatIsNotAFieldMap) {
    // Starts from a valid empty-field run item and then swaps in JSON of a different shape. The
    // back end must throw and must leave no record under that name.
    SyncOutboxItem garbled = item(CloudRecordType::kRun, "run-garbled", {});
    const std::string notAFieldMap = R"({"values":{"runID":{"string":"no _0"}}})";
    garbled.payload.assign(notAFieldMap.begin(), notAFieldMap.end());
    EXPECT_ANY_THROW(harness->transport().apply(garbled));
    EXPECT_FALSE(harness->holdsRecord(std::string(CloudRecordType::kRun), "run-garbled"));
}

} // namespace halvorin::testsupport
