/*
 * Teaches the development cloud schema the record types and fields the transport writes: it saves
 * one complete example record of each type and then deletes them again. developmentSchemaRecords
 * builds the examples from fixed field maps, and each map goes through replaceFields so its values
 * take their cloud form. bootstrapDevelopmentSchemaIfNeeded runs at the end of preparation. It
 * checks the development signing entitlement and a stored schema version, then saves the records
 * and deletes them in two separate calls.
 */
#include "sync/CloudKitSchemaBootstrap.h"

#include "sync/CloudKitSyncTransport.h"

namespace halvorin {

namespace {

constexpr const char* kNoServer = "00000000-0000-0000-0000-000000000000";

using F = CloudFieldValue;

CloudKitRecord makeRecord(const char* recordType, const char* recordName, const std::string& zoneName,
                          CloudRecordFields fields) {
    CloudKitRecord record{recordType, CloudKitRecordID{recordName, zoneName}, {}};
    replaceFields(record, fields);
    return record;
}

// Uses the same field names and kinds as the heartbeat the coordinator enqueues, so the schema
// learns every field a real collector status carries.
CloudRecordFields collectorStatusFields(Date now) {
    return {{
        {"schemaVersion", F::integer(1)},
        {"collectorID", F::string("schema-bootstrap-collector-v2")},
        {"lastSeen", F::date(now)},
        {"leaseExpiresAt", F::date(now.adding(90))},
        {"state", F::string("collecting")},
        {"platform", F::string("macOS")},
        {"appVersion", F::string("development")},
    }};
}

CloudRecordFields alertEventFields(Date now) {
    return {{
        {"schemaVersion", F::integer(1)},
        {"eventID", F::string("schema-bootstrap-alert-event-v1")},
        {"key", F::string("schema-bootstrap")},
        {"title", F::string("Schema Bootstrap")},
        {"body", F::string("Development-only schema bootstrap record")},
        {"createdAt", F::date(now)},
    }};
}

// Each field gets one value of a fixed kind, and that kind is the one the schema learns for the
// field.
CloudRecordFields alertRuleFields(Date now) {
    return {{
        {"schemaVersion", F::integer(1)},
        {"ruleID", F::string("schema-bootstrap-alert-rule-v1")},
        {"kind", F::string("succeeded")},
        {"isEnabled", F::boolean(false)},
        {"serverID", F::string(kNoServer)},
        {"runID", F::string("schema-bootstrap-run-v1")},
        {"metricName", F::string("progress")},
        {"threshold", F::floatingPoint(1.0)},
        {"durationSeconds", F::floatingPoint(0)},
        {"cooldownSeconds", F::floatingPoint(0)},
        {"updatedAt", F::date(now)},
        {"isDeleted", F::boolean(true)},
        {"ruleJSON", F::utf8Data("{}")},
    }};
}

// Shares its runID and serverID strings with the alert rule example.
CloudRecordFields runFields(Date now) {
    return {{
        {"schemaVersion", F::integer(1)},
        {"runID", F::string("schema-bootstrap-run-v1")},
        {"serverID", F::string(kNoServer)},
        {"project", F::string("schema-bootstrap")},
        {"name", F::string("Schema Bootstrap")},
        {"status", F::string("succeeded")},
        {"progress", F::floatingPoint(1.0)},
        {"etaSeconds", F::floatingPoint(0)},
        {"startedAt", F::date(now)},
        {"endedAt", F::date(now)},
        {"updatedAt", F::date(now)},
        {"lastStep", F::integer(0)},
        {"summaryJSON", F::utf8Data("{}")},
    }};
}

} // namespace

// The record names are fixed, and the delete step removes exactly these IDs.
std::vector<CloudKitRecord> developmentSchemaRecords(Date now, const std::string& zoneName) {
    return {
        makeRecord("CollectorStatus", "schema-bootstrap-collector-status-v2", zoneName, collectorStatusFields(now)),
        makeRecord("AlertEvent", "schema-bootstrap-alert-event-v1", zoneName, alertEventFields(now)),
        makeRecord("AlertRule", "schema-bootstrap-alert-rule-v1", zoneName, alertRuleFields(now)),
        makeRecord("Run", "schema-bootstrap-run-v1", zoneName, runFields(now)),
    };
}

// Saving a record of a type or with a field that the development schema lacks adds it to the schema; the records
// are removed again at once. Runs at most once per settings domain and schema version.
void CloudKitSyncTransport::bootstrapDevelopmentSchemaIfNeeded() {
    // Without the development signing entitlement, nothing is read, saved or logged.
    if (!hasDevelopmentSigningEntitlement()) {
        return;
    }
    // With no settings reader, the stored version counts as 0, so the bootstrap runs at every
    // preparation. For example, a stored 1 against kSchemaVersion 2 runs it, and a stored 2 skips
    // it.
    const auto stored = m_environment.integerSetting ? m_environment.integerSetting(kSchemaVersionKey) : std::nullopt;
    if (stored.value_or(0) >= kSchemaVersion) {
        return;
    }
    // One timestamp dates every date field of all four records.
    const Date now = Date::fromSecondsSince1970(m_environment.clock->wallSeconds());
    const std::vector<CloudKitRecord> records = developmentSchemaRecords(now, kZoneName);
    std::vector<CloudKitRecordID> recordIDs;
    for (const CloudKitRecord& record : records) {
        recordIDs.push_back(record.recordID);
    }
    log(CloudKitLogLevel::info, "Bootstrapping development CloudKit schema version " + std::to_string(kSchemaVersion));
    // Saving and deleting are separate calls, so the records exist on the server before they are
    // removed. If either call throws, the version is not stored and the next preparation tries
    // again.
    modify(records, {});
    modify({}, recordIDs);
    // Without a settings writer, the version is never stored.
    if (m_environment.setIntegerSetting) {
        m_environment.setIntegerSetting(kSchemaVersionKey, kSchemaVersion);
    }
    log(CloudKitLogLevel::info, "Development CloudKit schema bootstrap completed");
}

} // namespace halvorin
