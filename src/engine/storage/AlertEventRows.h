#pragma once

#include "core/CloudMetricRecords.h"
#include "storage/DatabaseAccess.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halvorin::alertevents {

// An alert event prepared for storing. Built before the transaction, so an event that cannot be encoded writes
// nothing.
struct PreparedEvent {
    std::vector<std::uint8_t> payload;
    std::string scope; // the run, else the server, else the event's key
    std::string recordName;
};

PreparedEvent prepare(const CloudAlertEvent& event);

// Inserts the event into the log unless its id is already there; returns whether it was new.
bool insert(sql::Connection& db, const CloudAlertEvent& event, const PreparedEvent& prepared,
            const std::optional<std::string>& ruleID);

// Queues the event's cloud save.
void queueSave(sql::Connection& db, const CloudAlertEvent& event, const PreparedEvent& prepared);

} // namespace halvorin::alertevents
