/*
 * Gives googletest readable printouts of alert records and supplies shared alert-test helpers.
 * RecordingSink keeps every sent event under a mutex and can run a hook before recording one.
 * AlertDatabaseTest reads event IDs straight from the database file and from the sync outbox. Its
 * SetUp installs a hook that fails any send whose event the file does not yet hold, so each test
 * that posts through the sink also checks that storing came first.
 */
#include "AlertTestSupport.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <sstream>

namespace halvorin {
namespace {
// 17 significant digits so that a double prints precisely enough to tell near values apart; an
// empty optional prints "none".
template <typename T> std::string text(const std::optional<T>& value) {
    if (!value) {
        return "none";
    }
    std::ostringstream out;
    out.precision(17);
    out << *value;
    return out.str();
}
// A date prints as its seconds since 1970 through the double overload.
std::string text(const std::optional<Date>& date) {
    return date ? text(std::optional<double>(date->secondsSince1970)) : "none";
}
} // namespace

// Declared beside the types in the halvorin namespace, where googletest looks for PrintTo when it
// prints a value in a failure message.
void PrintTo(const PersistedRuleEvaluationState& state, std::ostream* out) {
    *out << "{" << state.key << ", lastSentAt " << text(state.lastSentAt) << ", armed " << state.isArmed << ", version "
         << state.transitionVersion << ", lastValue " << text(state.lastValue) << "}";
}

void PrintTo(const CloudAlertEvent& event, std::ostream* out) {
    *out << "{" << event.eventID << ", " << event.key << ", " << event.title << ", " << event.body << ", "
         << text(std::optional<Date>(event.createdAt)) << ", "
         << (event.serverID ? event.serverID->uuidString() : "none") << ", " << text(event.runID) << "}";
}
} // namespace halvorin

namespace halvorin::testsupport {

// The hook runs before recording and outside the lock, so it may call events() without waiting on
// a mutex this same thread already holds.
void RecordingSink::send(const CloudAlertEvent& event) {
    if (onSend) {
        onSend(event);
    }
    const std::lock_guard lock(m_mutex);
    m_events.push_back(event);
}

// Returns a copy taken under the lock, so callers can iterate it while other threads keep sending.
std::vector<CloudAlertEvent> RecordingSink::events() const {
    const std::lock_guard lock(m_mutex);
    return m_events;
}

std::vector<std::string> RecordingSink::eventIDs() const {
    std::vector<std::string> ids;
    for (const CloudAlertEvent& event : events()) {
        ids.push_back(event.eventID);
    }
    return ids;
}

std::vector<std::string> AlertDatabaseTest::storedEventIDs() const {
    // A separate read-only connection with a 10000 ms busy timeout, so only what the database has
    // written to the file counts as stored.
    SQLite::Database raw(m_file.string(), SQLite::OPEN_READONLY, 10000);
    SQLite::Statement query(raw, "SELECT event_id FROM alert_events ORDER BY event_id");
    std::vector<std::string> ids;
    while (query.executeStep()) {
        ids.push_back(query.getColumn(0).getString());
    }
    return ids;
}

std::vector<std::string> AlertDatabaseTest::queuedEventIDs() {
    std::vector<std::string> ids;
    // Keeps AlertEvent items and strips the "alert-event-" prefix, so "alert-event-a1" becomes
    // "a1"; sorting matches the order storedEventIDs gets from its ORDER BY.
    for (const SyncOutboxItem& item : m_db->pendingSyncItems(10000, Date{1e12})) {
        if (item.recordType == "AlertEvent") {
            ids.push_back(item.recordID.substr(std::string("alert-event-").size()));
        }
    }
    std::ranges::sort(ids);
    return ids;
}

bool AlertDatabaseTest::isStored(const std::string& eventID) const {
    const std::vector<std::string> ids = storedEventIDs();
    return std::ranges::find(ids, eventID) != ids.end();
}

void AlertDatabaseTest::SetUp() {
    // A notification must never go out for an event the database does not hold.
    m_sink->onSend = [this](const CloudAlertEvent& event) {
        EXPECT_TRUE(isStored(event.eventID)) << event.eventID << " was posted before it was stored";
    };
}

// Rules are saved into the database in both cases; withoutRuleStore only changes what is handed
// back, a RepositoryWithoutRules around the same database instead of the database itself.
std::shared_ptr<SnapshotRepository> AlertDatabaseTest::repositoryWith(const std::vector<ExperimentAlertRule>& rules,
                                                                      bool withoutRuleStore) {
    for (const ExperimentAlertRule& rule : rules) {
        m_db->saveAlertRule(rule);
    }
    if (withoutRuleStore) {
        return std::make_shared<RepositoryWithoutRules>(m_db);
    }
    return m_db;
}

} // namespace halvorin::testsupport
