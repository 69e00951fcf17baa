/*
 * Moves the history archive between its nested JSON object and disk. readHistoryArchiveFile loads
 * the raw bytes through POSIX calls, parses them with parseJson and decodes them with
 * historyArchiveFromJson. A missing file or a JsonError gives an empty archive, while failed reads
 * still throw.
 */
#include "core/HistoryArchive.h"

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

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
        // The entry is made before its GPUs are read, so a server holding an empty object still
        // appears, with no GPUs.
        auto& decodedGPUs = archive.servers[serverKey];
        for (const auto& [gpuUUID, points] : json::requireObject(gpus, serverKey).items()) {
            decodedGPUs[gpuUUID] = json::arrayFromJson(points, gpuUUID, gpuHistoryPointFromJson);
        }
    }
    return archive;
}

namespace {

[[noreturn]] void throwReadError(const std::filesystem::path& file, int error) {
    throw std::filesystem::filesystem_error("cannot read the history file", file,
                                            std::error_code(error, std::generic_category()));
}

// The file's bytes; none when it does not exist.
std::optional<std::string> fileBytes(const std::filesystem::path& file) {
    // O_CLOEXEC keeps the descriptor out of programs started by exec, and O_NOCTTY stops a
    // terminal from becoming the controlling one.
    const int descriptor = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (descriptor < 0) {
        // A folder on the way that is a file means no history file either.
        if (errno == ENOENT || errno == ENOTDIR) {
            return std::nullopt;
        }
        throwReadError(file, errno);
    }
    std::string bytes;
    char buffer[65536];
    // Reads to the end of the file in 64 KiB steps and retries a read cut short by a signal
    // (EINTR); any other read error, such as that of a folder opened read-only, throws.
    for (;;) {
        const ssize_t count = read(descriptor, buffer, sizeof buffer);
        if (count > 0) {
            bytes.append(buffer, static_cast<std::size_t>(count));
        } else if (count == 0) {
            break;
        } else if (errno != EINTR) {
            // errno is saved first, since close may change it.
            const int error = errno;
            close(descriptor);
            throwReadError(file, error);
        }
    }
    close(descriptor);
    return bytes;
}

} // namespace

HistoryArchive readHistoryArchiveFile(const std::filesystem::path& file) {
    const std::optional<std::string> bytes = fileBytes(file);
    if (!bytes) {
        return {};
    }
    try {
        return historyArchiveFromJson(parseJson(*bytes));
    } catch (const JsonError&) {
        return {};
    }
}

} // namespace halvorin
