#pragma once

#include "core/Json.h"
#include "core/Model.h"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace halvorin {

// The legacy history file: utilisation points per server key and GPU uuid. The file is the JSON object
// {"servers": {server key: {GPU uuid: [point, ...]}}} with points in the GPUHistoryPoint form (dates in seconds since
// 2001-01-01 00:00:00 UTC); unknown members are ignored.
struct HistoryArchive {
    std::map<std::string, std::map<std::string, std::vector<GPUHistoryPoint>>> servers;

    friend bool operator==(const HistoryArchive&, const HistoryArchive&) = default;
};

Json toJson(const HistoryArchive& archive);
// Fails with JsonError when "servers" is missing or any server, GPU list or point does not read.
HistoryArchive historyArchiveFromJson(const Json& json);

// The archive held by `file`; an empty archive when the file is missing or does not decode as a whole. Fails with
// std::filesystem::filesystem_error when the file is there but cannot be read (no permission, an I/O error, a
// folder), so that the import is not marked done and runs again at the next start.
HistoryArchive readHistoryArchiveFile(const std::filesystem::path& file);

} // namespace halvorin
