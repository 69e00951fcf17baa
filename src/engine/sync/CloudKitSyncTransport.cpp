/*
 * Sends outbox items to one record zone of the user's private cloud database and reads alert rules
 * back from it. prepare must succeed first: it checks the container entitlement and the account,
 * saves the zone, sets the prepared flag and runs the schema bootstrap. apply, fetchAlertRules and
 * deleteAllData refuse to run when not prepared. Every database call goes through callDatabase,
 * which clears the flag when the zone is reported lost. Saves settle conflicts by comparing
 * revision dates, and deletes count a missing record as done.
 */
#include "sync/CloudKitSyncTransport.h"

#include "core/Json.h"
#include "sync/CloudSyncError.h"
#include "sync/FirebaseSyncError.h"

#include <string_view>

namespace halvorin {

namespace {

// The account status as the number the platform gives it.
int rawValue(CloudKitAccountStatus status) {
    // An enum value outside the listed cases leaves the switch and gives -1.
    switch (status) {
    case CloudKitAccountStatus::couldNotDetermine:
        return 0;
    case CloudKitAccountStatus::available:
        return 1;
    case CloudKitAccountStatus::restricted:
        return 2;
    case CloudKitAccountStatus::noAccount:
        return 3;
    case CloudKitAccountStatus::temporarilyUnavailable:
        return 4;
    }
    return -1;
}

// Fills in the optional parts, so later code can call the logger and the clock without checking
// them.
CloudKitTransportEnvironment withDefaults(CloudKitTransportEnvironment environment) {
    if (!environment.logger) {
        environment.logger = std::make_shared<StandardErrorCloudKitLogger>();
    }
    if (environment.clock == nullptr) {
        environment.clock = &SystemClock::shared();
    }
    return environment;
}

// A single-record failure can arrive either as the error itself or inside a partial failure that
// holds one error per record; both forms are checked.
bool isUnknownItem(const CloudKitError& error, const CloudKitRecordID& recordID) {
    if (error.code() == CloudKitError::kUnknownItem) {
        return true;
    }
    const CloudKitError* item = error.code() == CloudKitError::kPartialFailure ? error.itemError(recordID) : nullptr;
    return item != nullptr && item->code() == CloudKitError::kUnknownItem;
}

const CloudKitRecord* conflictingServerRecord(const CloudKitError& error, const CloudKitRecordID& recordID) {
    if (error.code() == CloudKitError::kServerRecordChanged) {
        return error.serverRecord();
    }
    const CloudKitError* item = error.code() == CloudKitError::kPartialFailure ? error.itemError(recordID) : nullptr;
    if (item != nullptr && item->code() == CloudKitError::kServerRecordChanged) {
        return item->serverRecord();
    }
    return nullptr;
}

// Records without a binary "ruleJSON", failed entries and JSON that does not read as a rule are left out.
void appendAlertRules(const std::vector<CloudKitQueryResult>& results, std::vector<ExperimentAlertRule>& rules) {
    for (const CloudKitQueryResult& result : results) {
        if (!result.record) {
            continue;
        }
        const CloudKitValue* value = result.record->value("ruleJSON");
        const auto* bytes = value != nullptr ? std::get_if<std::vector<std::uint8_t>>(value) : nullptr;
        if (bytes == nullptr) {
            continue;
        }
        try {
            // The bytes are viewed in place as text for the parse, without a copy.
            const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
            rules.push_back(experimentAlertRuleFromJson(parseJson(text)));
        } catch (const JsonError&) {
            continue;
        }
    }
}

} // namespace

CloudKitSyncTransport::CloudKitSyncTransport(std::shared_ptr<CloudKitDatabase> database,
                                             CloudKitTransportEnvironment environment)
    : m_database(std::move(database))
    , m_environment(withDefaults(std::move(environment))) {}

// Every database call after preparation goes through here: when the zone turns out to be gone, the transport is
// no longer prepared, so that the sync engine's next preparation creates the zone again.
template <typename Call> auto CloudKitSyncTransport::callDatabase(Call&& call) {
    try {
        return call();
    } catch (const CloudKitError& error) {
        if (error.isZoneLost()) {
            m_isPrepared = false;
        }
        // The error is rethrown unchanged after the flag is cleared, so callers still see it and
        // can classify it.
        throw;
    }
}

void CloudKitSyncTransport::prepare() {
    if (m_isPrepared) {
        return;
    }
    log(CloudKitLogLevel::info, "Preparing CloudKit transport");
    // The entitlement is checked before the database, so a build without it reports
    // missingEntitlement even when no database was given.
    if (!hasCloudKitEntitlement()) {
        log(CloudKitLogLevel::error, "CloudKit entitlement is missing");
        throw CloudSyncError::missingEntitlement();
    }
    if (!m_database) {
        throw CloudSyncError::notPrepared();
    }
    log(CloudKitLogLevel::info, "Checking iCloud account status");
    const CloudKitAccountStatus status = m_database->accountStatus();
    log(CloudKitLogLevel::info, "iCloud account status: " + std::to_string(rawValue(status)));
    // Any status other than available, couldNotDetermine included, fails preparation and carries
    // the status with it.
    if (status != CloudKitAccountStatus::available) {
        throw CloudSyncError::accountUnavailable(status);
    }
    log(CloudKitLogLevel::info, "Creating or updating the Halvorin record zone");
    m_database->saveZone(kZoneName);
    m_isPrepared = true;
    // A failed bootstrap fails this preparation but leaves the zone, and the transport, prepared.
    bootstrapDevelopmentSchemaIfNeeded();
    log(CloudKitLogLevel::info, "CloudKit transport is ready");
}

void CloudKitSyncTransport::apply(const SyncOutboxItem& item) {
    if (!m_isPrepared) {
        throw CloudSyncError::notPrepared();
    }
    // Any operation other than "delete" is handled as a save.
    if (item.operation == "delete") {
        // A delete addresses the record by its ID in the fixed zone and never reads the payload.
        deleteRecord(CloudKitRecordID{item.recordID, kZoneName});
    } else {
        saveRecord(item);
    }
}

void CloudKitSyncTransport::deleteRecord(const CloudKitRecordID& recordID) {
    // The delete goes through modify with an empty save list, so a lost zone clears the prepared
    // flag here too.
    try {
        modify({}, {recordID});
    } catch (const CloudKitError& error) {
        // Already gone is what was asked for.
        if (!isUnknownItem(error, recordID)) {
            throw;
        }
    }
}

// On a conflict the server's copy wins when its revision is not older; otherwise the item's fields replace all of
// the server copy's and that copy is saved instead.
void CloudKitSyncTransport::saveRecord(const SyncOutboxItem& item) {
    const CloudRecordFields fields = decodeCloudRecordFields(
        std::string_view(reinterpret_cast<const char*>(item.payload.data()), item.payload.size()));
    CloudKitRecord record{item.recordType, CloudKitRecordID{item.recordID, kZoneName}, {}};
    replaceFields(record, fields);
    const auto revisionField = CloudRecordRevision::fieldName(item.recordType);
    // Example: attempt 1 conflicts with an older server revision, so the server copy is rewritten
    // and saved as attempt 2. A conflict on attempt 3 rethrows.
    for (int attempt = 1;; ++attempt) {
        try {
            modify({record}, {});
            return;
        } catch (const CloudKitError& error) {
            const CloudKitRecord* server = conflictingServerRecord(error, record.recordID);
            // Only a conflict with a record of the same type is settled here. Other errors, and
            // conflicts that carry no server record, go up unchanged.
            if (server == nullptr || server->recordType != item.recordType) {
                throw;
            }
            // A record type without a revision field, or a server copy without that date, gives no
            // remote date; shouldKeepRemote decides what that means.
            const auto remoteDate = revisionField ? server->dateValue(*revisionField) : std::nullopt;
            const auto incomingDate = CloudRecordRevision::date(fields, item.recordType);
            if (CloudRecordRevision::shouldKeepRemote(item.recordType, incomingDate, remoteDate)) {
                return;
            }
            if (attempt == kMaximumSaveAttempts) {
                throw;
            }
            // The retry starts from the server's copy with every field replaced by the item's, so
            // it saves over the record the server now holds.
            record = *server;
            replaceFields(record, fields);
        }
    }
}

std::vector<ExperimentAlertRule> CloudKitSyncTransport::fetchAlertRules() {
    if (!m_isPrepared || !m_database) {
        throw CloudSyncError::notPrepared();
    }
    const std::vector<std::string> keys = {"ruleJSON"};
    std::vector<ExperimentAlertRule> rules;
    // Only the ruleJSON key is requested, so records come back carrying just that field.
    CloudKitQueryPage page = callDatabase([&] {
        return m_database->queryRecords(std::string(ExperimentAlertRule::kRecordType), kZoneName, keys,
                                        kCloudKitMaximumResults);
    });
    appendAlertRules(page.results, rules);
    while (page.cursor) {
        // The cursor is copied out because the lambda reads it while the assignment overwrites
        // page.
        const CloudKitQueryCursor cursor = *page.cursor;
        page = callDatabase([&] { return m_database->queryRecords(cursor, keys, kCloudKitMaximumResults); });
        appendAlertRules(page.results, rules);
    }
    return rules;
}

void CloudKitSyncTransport::deleteAllData() {
    if (!m_isPrepared || !m_database) {
        throw CloudSyncError::notPrepared();
    }
    // A zone that is already gone, reported as zone not found or unknown item, counts as deleted.
    try {
        callDatabase([&] { m_database->deleteZone(kZoneName); });
    } catch (const CloudKitError& error) {
        if (error.code() != CloudKitError::kZoneNotFound && error.code() != CloudKitError::kUnknownItem) {
            throw;
        }
    }
    // callDatabase may already have cleared the flag. Clearing it here as well makes prepare run
    // in full and create an empty zone.
    m_isPrepared = false;
    prepare();
}

void CloudKitSyncTransport::pair(const std::string&, const std::string&, const std::string&) {
    throw FirebaseSyncError::configurationMissing();
}

void CloudKitSyncTransport::modify(const std::vector<CloudKitRecord>& recordsToSave,
                                   const std::vector<CloudKitRecordID>& recordIDsToDelete) {
    // Only the database is checked, not the prepared flag, so the bootstrap can use modify during
    // preparation. deleteRecord and saveRecord rely on the check in apply.
    if (!m_database) {
        throw CloudSyncError::notPrepared();
    }
    callDatabase([&] { m_database->modifyRecords(recordsToSave, recordIDsToDelete); });
}

bool CloudKitSyncTransport::hasCloudKitEntitlement() const {
    // The entitlement's value is a JSON list of container identifiers.
    const auto value = bundleValue(kContainerEntitlement);
    if (!value) {
        return false;
    }
    try {
        // Malformed JSON, a value that is not a list, or any entry that is not a string gives
        // false, even when the identifier is also present.
        const Json identifiers = parseJson(*value);
        if (!identifiers.is_array()) {
            return false;
        }
        bool found = false;
        for (const Json& identifier : identifiers) {
            if (!identifier.is_string()) {
                return false;
            }
            found = found || identifier.get_ref<const std::string&>() == kContainerIdentifier;
        }
        return found;
    } catch (const JsonError&) {
        return false;
    }
}

bool CloudKitSyncTransport::hasDevelopmentSigningEntitlement() const {
    // Either key spelling counts, and only the exact text "true" enables it.
    if (const auto value = bundleValue("get-task-allow"); value == "true") {
        return true;
    }
    return bundleValue("com.apple.security.get-task-allow") == "true";
}

std::optional<std::string> CloudKitSyncTransport::bundleValue(const std::string& key) const {
    // With no reader installed, every value is absent, so no entitlement is found and prepare
    // fails with missingEntitlement.
    return m_environment.bundleValue ? m_environment.bundleValue(key) : std::nullopt;
}

void CloudKitSyncTransport::log(CloudKitLogLevel level, const std::string& message) {
    m_environment.logger->log(level, message);
}

} // namespace halvorin
