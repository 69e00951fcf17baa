#include "core/HistoryArchive.h"

#include <fstream>
#include <iterator>
#include <sstream>

namespace halvorin {

Json toJson(const HistoryArchive& archive) {
    Json servers = Json::object();
    for (const auto& [serverKey, gpus] : archive.servers) {
        Json gpuObject = Json::object();
        for (const auto& [gpuUUID, points] : gpus) {
            gpuObject[gpuUUID] = json::toJsonArray(points);
        }
        servers[serverKey] = std::move(gpuObject);
    }
    return Json{{"servers", std::move(servers)}};
}

HistoryArchive historyArchiveFromJson(const Json& json) {
    HistoryArchive archive;
    const Json& servers =
        json::requireObject(json::require(json::requireObject(json, "archive"), "servers"), "servers");
    for (const auto& [serverKey, gpus] : servers.items()) {
        auto& decodedGPUs = archive.servers[serverKey];
        for (const auto& [gpuUUID, points] : json::requireObject(gpus, serverKey).items()) {
            decodedGPUs[gpuUUID] = json::arrayFromJson(points, gpuUUID, gpuHistoryPointFromJson);
        }
    }
    return archive;
}

HistoryArchive readHistoryArchiveFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return {};
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        return {};
    }
    try {
        return historyArchiveFromJson(parseJson(text.str()));
    } catch (const JsonError&) {
        return {};
    }
}

} // namespace halvorin
