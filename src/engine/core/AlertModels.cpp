/*
 * Maps each alert rule kind to the raw value stored in JSON and cloud records and to its display
 * label through one table checked at compile time. The kinds split into an experiment family and
 * an infrastructure family by where they sit in the enum. A rule converts to JSON with toJson and
 * back with experimentAlertRuleFromJson. recordFields builds the cloud record from the rule's flat
 * fields and also embeds that JSON beside them as "ruleJSON".
 */
#include "core/AlertModels.h"

#include "core/CaseTexts.h"
#include "core/Text.h"

namespace halvorin {

namespace {

using Kind = ExperimentAlertRuleKind;

// Row i must be the case numbered i. The two assertions below stop the build when a case is added,
// removed or moved unless both this table and kAllExperimentAlertRuleKinds are updated to match.
constexpr CaseTexts<Kind, 11> kKindTexts{{
    {Kind::succeeded, "succeeded", "실험 완료"},
    {Kind::failed, "failed", "실험 실패"},
    {Kind::metricAbove, "metricAbove", "Metric 이상"},
    {Kind::metricBelow, "metricBelow", "Metric 이하"},
    {Kind::stalled, "stalled", "진행 멈춤"},
    {Kind::etaWithin, "etaWithin", "ETA 도달"},
    {Kind::temperatureAbove, "temperatureAbove", "GPU 온도"},
    {Kind::vramAbove, "vramAbove", "VRAM 사용량"},
    {Kind::serverIdle, "serverIdle", "GPU 유휴"},
    {Kind::serverDisconnected, "serverDisconnected", "서버 연결 끊김"},
    {Kind::serverRecovered, "serverRecovered", "서버 연결 복구"},
}};
static_assert(listsEveryCaseInOrder(kKindTexts));
static_assert(allCases(kKindTexts) == kAllExperimentAlertRuleKinds);

// Keeps the kinds for which the predicate holds, in declaration order, and builds a new vector on
// each call.
template <typename Predicate> std::vector<ExperimentAlertRuleKind> kindsWhere(Predicate predicate) {
    std::vector<ExperimentAlertRuleKind> out;
    for (const auto kind : kAllExperimentAlertRuleKinds) {
        if (predicate(kind)) {
            out.push_back(kind);
        }
    }
    return out;
}

} // namespace

// Because this goes through entryOf, a number outside the enum gets the first entry, "succeeded".
const char* rawValue(ExperimentAlertRuleKind kind) {
    return entryOf(kKindTexts, kind).rawValue;
}

std::optional<ExperimentAlertRuleKind> experimentAlertRuleKindFromRawValue(std::string_view raw) {
    return caseWithRawValue(kKindTexts, raw);
}

const char* displayName(ExperimentAlertRuleKind kind) {
    return entryOf(kKindTexts, kind).label;
}

// Relies on the six experiment kinds being declared first: metricAbove (2) is at most etaWithin
// (5) and counts as an experiment kind, while vramAbove (7) does not. A new experiment kind must
// therefore be declared before temperatureAbove.
bool isExperimentRule(ExperimentAlertRuleKind kind) {
    return static_cast<int>(kind) <= static_cast<int>(ExperimentAlertRuleKind::etaWithin);
}

bool isInfrastructureRule(ExperimentAlertRuleKind kind) {
    return !isExperimentRule(kind);
}

std::vector<ExperimentAlertRuleKind> experimentRuleKinds() {
    return kindsWhere(isExperimentRule);
}

std::vector<ExperimentAlertRuleKind> infrastructureRuleKinds() {
    return kindsWhere(isInfrastructureRule);
}

Json toJson(ExperimentAlertRuleKind kind) {
    return rawValue(kind);
}

// An unknown raw value throws JsonError rather than falling back to a default kind.
ExperimentAlertRuleKind experimentAlertRuleKindFromJson(const Json& j) {
    const auto kind = experimentAlertRuleKindFromRawValue(json::asString(j, "kind"));
    if (!kind) {
        throw JsonError("kind: unknown alert rule kind");
    }
    return *kind;
}

// An absent filter matches any value: a rule with only serverID set matches every run on that
// server, whatever the run's id.
bool ExperimentAlertRule::matches(const ExperimentRunSummary& run) const {
    if (isInfrastructureRule(kind)) {
        return false;
    }
    if (serverID && *serverID != run.serverID) {
        return false;
    }
    if (runID && *runID != run.runID) {
        return false;
    }
    return true;
}

CloudRecordFields ExperimentAlertRule::recordFields() const {
    // Built before the fields. When the JSON cannot be written, this is the empty string and the
    // record is still produced.
    const std::string ruleJSON = dumpJsonOrEmpty(toJson(*this));
    // The schema version is fixed at 1 here, since the rule has no version field of its own.
    CloudRecordFields fields{{
        {"schemaVersion", CloudFieldValue::integer(1)},
        {"ruleID", CloudFieldValue::string(id)},
        {"kind", CloudFieldValue::string(rawValue(kind))},
        {"isEnabled", CloudFieldValue::boolean(isEnabled)},
        {"durationSeconds", CloudFieldValue::floatingPoint(durationSeconds)},
        {"cooldownSeconds", CloudFieldValue::floatingPoint(cooldownSeconds)},
        {"updatedAt", CloudFieldValue::date(updatedAt)},
        {"isDeleted", CloudFieldValue::boolean(isDeleted)},
        {"ruleJSON", CloudFieldValue::utf8Data(ruleJSON)},
    }};
    // An absent filter leaves its key out of the record instead of writing an empty value.
    if (serverID) {
        fields.values.emplace("serverID", CloudFieldValue::string(serverID->uuidString()));
    }
    if (runID) {
        fields.values.emplace("runID", CloudFieldValue::string(*runID));
    }
    if (metricName) {
        fields.values.emplace("metricName", CloudFieldValue::string(*metricName));
    }
    if (threshold) {
        fields.values.emplace("threshold", CloudFieldValue::floatingPoint(*threshold));
    }
    return fields;
}

// Text values pass through repairUtf8, and the server id goes in as its UUID string.
Json toJson(const ExperimentAlertRule& rule) {
    Json out{{"id", repairUtf8(rule.id)},
             {"kind", toJson(rule.kind)},
             {"isEnabled", rule.isEnabled},
             {"durationSeconds", rule.durationSeconds},
             {"cooldownSeconds", rule.cooldownSeconds},
             {"updatedAt", json::fromDate(rule.updatedAt)},
             {"isDeleted", rule.isDeleted}};
    if (rule.serverID) {
        out["serverID"] = rule.serverID->uuidString();
    }
    if (rule.runID) {
        out["runID"] = repairUtf8(*rule.runID);
    }
    if (rule.metricName) {
        out["metricName"] = repairUtf8(*rule.metricName);
    }
    json::setOptional(out, "threshold", rule.threshold);
    return out;
}

// Required keys throw when missing. Absent optional keys leave the field empty, so a rule stored
// without "serverID" or "runID" applies to every server or run.
ExperimentAlertRule experimentAlertRuleFromJson(const Json& j) {
    ExperimentAlertRule out;
    out.id = json::requireString(j, "id");
    out.kind = experimentAlertRuleKindFromJson(json::require(j, "kind"));
    out.isEnabled = json::requireBool(j, "isEnabled");
    out.serverID = json::optionalUUID(j, "serverID");
    out.runID = json::optionalString(j, "runID");
    out.metricName = json::optionalString(j, "metricName");
    out.threshold = json::optionalDouble(j, "threshold");
    out.durationSeconds = json::requireDouble(j, "durationSeconds");
    out.cooldownSeconds = json::requireDouble(j, "cooldownSeconds");
    out.updatedAt = json::requireDate(j, "updatedAt");
    out.isDeleted = json::requireBool(j, "isDeleted");
    return out;
}

} // namespace halvorin
