#include "sync/CloudKitLogger.h"

#include <cstdio>

namespace halvorin {

void StandardErrorCloudKitLogger::log(CloudKitLogLevel level, const std::string& message) {
    const char* tag = level == CloudKitLogLevel::error ? "error" : "info";
    const std::string line = "halvorin[CloudKitSync] " + std::string(tag) + ": " + message + "\n";
    // One write per line, so that lines of concurrent callers never mix.
    std::fwrite(line.data(), 1, line.size(), stderr);
}

} // namespace halvorin
