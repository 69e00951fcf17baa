/*
 * Turns an alert event into its stored forms. One encoded payload feeds both the alert_events row
 * and the outbox entry for the event's cloud save, so the two carry the same bytes.
 */
#include "storage/AlertEventRows.h"

#include "core/CloudRecordFields.h"
#include "storage/Outbox.h"

namespace halvorin::alertevents {

PreparedEvent prepare(const CloudAlertEvent& event) {
    PreparedEvent prepared;
    prepared.payload = outbox::payloadBytes(encodeCloudRecordFields(event.recordFields()));
    // Example: an event with no run but with a server gets the server's UUID string as its scope;
    // an event with neither gets its key.
    prepared.scope = event.runID ? *event.runID : event.serverID ? event.serverID->uuidString() : event.key;
    prepared.recordName = event.recordName();
    return prepared;
}

bool insert(sql::Connection& db, const CloudAlertEvent& event, const PreparedEvent& prepared,
            const std::optional<std::string>& ruleID) {
    // INSERT OR IGNORE changes no row when the row is ignored, so the result is false for an event
    // that is already logged.
    return db.execute(R"(INSERT OR IGNORE INTO alert_events (
    event_id, rule_id, scope_id, kind, title, body, created_at, payload_json
) VALUES (?, ?, ?, ?, ?, ?, ?, ?))",
                      {event.eventID, ruleID, prepared.scope, event.key, event.title, event.body, event.createdAt,
                       prepared.payload}) > 0;
}

void queueSave(sql::Connection& db, const CloudAlertEvent& event, const PreparedEvent& prepared) {
    outbox::upsert(db, {.recordType = CloudAlertEvent::kRecordType,
                        .recordID = prepared.recordName,
                        .operation = outbox::kSave,
                        .payload = prepared.payload,
                        .deduplicationKey = prepared.recordName,
                        .createdAt = event.createdAt,
                        .nextAttemptAt = std::nullopt});
}

} // namespace halvorin::alertevents
