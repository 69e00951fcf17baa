#pragma once

#include <string>

namespace halvorin {

enum class CloudKitLogLevel { info, error };

// Where the CloudKit transport writes its log messages. Thread-safe.
class CloudKitLogger {
public:
    virtual ~CloudKitLogger() = default;
    virtual void log(CloudKitLogLevel level, const std::string& message) = 0;
};

// Writes each message as one line on standard error, tagged with the transport's name and the level.
class StandardErrorCloudKitLogger final : public CloudKitLogger {
public:
    void log(CloudKitLogLevel level, const std::string& message) override;
};

} // namespace halvorin
