/*
 * Builds the records that round n of the crash writer stores, so a separate checking process can
 * rebuild exactly what each acknowledged round wrote. A round has one fixed server, a four-GPU
 * snapshot, an outbox key and an alert rule. Each of these carries the round number, so rows from
 * different rounds never collide.
 */
#pragma once

#include "core/AlertModels.h"
#include "core/Model.h"

#include <string>

// The records the crash writer stores in each round, shared with the test that looks for them afterwards.
namespace halvorin::crashtest {

inline constexpr double kFirstCapture = 1'800'000'000.0;
inline constexpr double kPollSeconds = 10;

inline ServerConfiguration server() {
    ServerConfiguration configuration;
    configuration.id = *UUID::fromString("3C1B2A9E-4B3D-4E8F-A1B2-C3D4E5F60718");
    configuration.displayName = "crash-node";
    configuration.sshHost = "crash-node";
    return configuration;
}

// Polls are ten seconds apart, so round 3 captures at 1'800'000'030.0 and no two rounds share a
// capture time.
inline double captureTime(long round) {
    return kFirstCapture + kPollSeconds * static_cast<double>(round);
}

// The GPU UUIDs and models are the same in every round, but each process record also carries the
// round number.
inline HostSnapshot poll(long round) {
    std::vector<GPUDevice> gpus;
    std::vector<GPUProcessRecord> processes;
    for (int g = 0; g < 4; ++g) {
        const std::string uuid = "GPU-crash-" + std::to_string(g);
        gpus.push_back({g, uuid, "NVIDIA H100 80GB HBM3", 50, 40000, 81559, 60.0, 300.0, 700.0, "550.54.15"});
        processes.push_back({uuid, g, 1000 + g, "python3", 39000, "researcher", round, "python3 train.py", "/data"});
    }
    return HostSnapshot(server().id, "crash-node", Date{captureTime(round)}, 12, std::move(gpus), std::move(processes));
}

inline std::string itemKey(long round) {
    return "crash-item-" + std::to_string(round);
}

inline ExperimentAlertRule rule(long round) {
    ExperimentAlertRule rule;
    rule.id = "crash-rule-" + std::to_string(round);
    rule.kind = ExperimentAlertRuleKind::failed;
    // The update time is 2000 plus the round, so a later round's rule is always dated later.
    rule.updatedAt = Date{2000.0 + static_cast<double>(round)};
    return rule;
}

} // namespace halvorin::crashtest
