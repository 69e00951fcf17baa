#pragma once

#include "core/CloudRecordFields.h"
#include "core/Date.h"
#include "core/ExperimentRunSummary.h"
#include "core/Hash.h"
#include "core/Json.h"
#include "core/UUID.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvorin {

// What a rule watches. The first six kinds concern experiment runs, the last five the servers themselves.
enum class ExperimentAlertRuleKind {
    succeeded,
    failed,
    metricAbove,
    metricBelow,
    stalled,
    etaWithin,
    temperatureAbove,
    vramAbove,
    serverIdle,
    serverDisconnected,
    serverRecovered,
};

inline constexpr std::array<ExperimentAlertRuleKind, 11> kAllExperimentAlertRuleKinds = {
    ExperimentAlertRuleKind::succeeded,        ExperimentAlertRuleKind::failed,
    ExperimentAlertRuleKind::metricAbove,      ExperimentAlertRuleKind::metricBelow,
    ExperimentAlertRuleKind::stalled,          ExperimentAlertRuleKind::etaWithin,
    ExperimentAlertRuleKind::temperatureAbove, ExperimentAlertRuleKind::vramAbove,
    ExperimentAlertRuleKind::serverIdle,       ExperimentAlertRuleKind::serverDisconnected,
    ExperimentAlertRuleKind::serverRecovered};

// The raw value is the case name; reading matches it exactly (no case folding, no trimming).
const char* rawValue(ExperimentAlertRuleKind kind);
std::optional<ExperimentAlertRuleKind> experimentAlertRuleKindFromRawValue(std::string_view raw);
// The Korean label of the settings screens.
const char* displayName(ExperimentAlertRuleKind kind);
bool isExperimentRule(ExperimentAlertRuleKind kind);
bool isInfrastructureRule(ExperimentAlertRuleKind kind);
// All kinds of one family, in declaration order.
std::vector<ExperimentAlertRuleKind> experimentRuleKinds();
std::vector<ExperimentAlertRuleKind> infrastructureRuleKinds();

Json toJson(ExperimentAlertRuleKind kind);
ExperimentAlertRuleKind experimentAlertRuleKindFromJson(const Json& json);

// One alert rule of either family. A deleted rule stays as a tombstone and is synced as deleted.
struct ExperimentAlertRule {
    static constexpr std::string_view kRecordType = CloudRecordType::kAlertRule;

    std::string id;
    ExperimentAlertRuleKind kind = ExperimentAlertRuleKind::succeeded;
    bool isEnabled = true;
    std::optional<UUID> serverID;     // absent: every server
    std::optional<std::string> runID; // absent: every run
    std::optional<std::string> metricName;
    std::optional<double> threshold; // a metric value, degrees Celsius or percent of VRAM, by kind
    double durationSeconds = 0;
    double cooldownSeconds = 0; // least time between two notifications
    Date updatedAt;
    bool isDeleted = false;

    // Whether the rule applies to a run: never for an infrastructure kind; otherwise when its server and run
    // filters, where present, name the run's server and run. isEnabled and isDeleted are not consulted.
    bool matches(const ExperimentRunSummary& run) const;

    std::string recordName() const { return CloudRecordIdentity::alertRule(id); }
    // Nine fields always, plus "serverID", "runID", "metricName" and "threshold" when present. Never fails:
    // "ruleJSON" is empty when the rule has a number that is not finite.
    CloudRecordFields recordFields() const;

    friend bool operator==(const ExperimentAlertRule&, const ExperimentAlertRule&) = default;
};

// JSON form (stored as configuration_json, carried as "ruleJSON"): keys are the field names, the four optionals left
// out when absent. Writing through dumpJson fails on a number that is not finite; reading throws JsonError on a
// missing required key, a wrong type, a malformed UUID or an unknown kind, and ignores unknown keys.
Json toJson(const ExperimentAlertRule& rule);
ExperimentAlertRule experimentAlertRuleFromJson(const Json& json);

} // namespace halvorin

template <> struct std::hash<halvorin::ExperimentAlertRule> {
    std::size_t operator()(const halvorin::ExperimentAlertRule& r) const noexcept {
        return halvorin::hashFields(r.id, r.kind, r.isEnabled, r.serverID, r.runID, r.metricName, r.threshold,
                                    r.durationSeconds, r.cooldownSeconds, r.updatedAt, r.isDeleted);
    }
};
