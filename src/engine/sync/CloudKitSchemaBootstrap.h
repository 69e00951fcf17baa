#pragma once

#include "core/Date.h"
#include "sync/CloudKitRecord.h"

#include <string>
#include <vector>

namespace halvorin {

// One example record of each of the four record types whose full field set the development schema has to learn,
// in the order they are saved. `now` dates every date field.
std::vector<CloudKitRecord> developmentSchemaRecords(Date now, const std::string& zoneName);

} // namespace halvorin
