/*
 * Checks the alert rule model: the stored text, display label and family of each of the eleven
 * rule kinds, the rule's JSON form, its cloud record fields, and how a rule matches a run. The
 * table kKinds drives three parameterised suites, so adding or reordering a kind means editing
 * that one table in declaration order. The fixtures fullRule and bareRule give one rule with every
 * optional set and one with none, and most tests copy and adjust them. The round-trip test passes
 * the JSON through dumpJson and parseJson, so it covers the written text and not only the
 * in-memory Json.
 */
#include "core/AlertModels.h"

#include "GoldenPayload.h"
#include "support/CaseName.h"

#include <gtest/gtest.h>

#include <cmath>

namespace halvorin {
namespace {

using Kind = ExperimentAlertRuleKind;

// Written in lower case while kOtherServer is in upper case, so both letter cases must parse; the
// dereference relies on fromString succeeding for these literals.
const UUID kServer = *UUID::fromString("0f8e2c5a-3b1d-4e7f-9a6c-2d4b8e1f7c30");
const UUID kOtherServer = *UUID::fromString("9B2D4F60-1A3C-4E5F-8071-92A3B4C5D6E7");
// Carries a quarter second, so the JSON and record round trips must keep sub-second precision for
// the decoded rule to compare equal.
const Date kUpdatedAt = Date::fromSecondsSince1970(1709294400.25);

// A rule with all four optionals set (server, run, metric name and threshold 1.5), enabled and not
// deleted, with durationSeconds 0 and cooldownSeconds 600. The arguments are positional, so they
// follow the struct's member order.
ExperimentAlertRule fullRule() {
    return ExperimentAlertRule{"5E0B3C71-2A4D-4F8E-9B16-7C3D2E1F0A94",
                               Kind::metricBelow,
                               true,
                               kServer,
                               "llama7b-sft-0301",
                               "eval/loss",
                               1.5,
                               0,
                               600,
                               kUpdatedAt,
                               false};
}

// Leaves serverID, runID, metricName and threshold empty and takes the opposite booleans from
// fullRule, so between the two fixtures both values of isEnabled and isDeleted pass through the
// round trip.
ExperimentAlertRule bareRule(Kind kind) {
    ExperimentAlertRule rule;
    rule.id = "rule-1";
    rule.kind = kind;
    rule.isEnabled = false;
    rule.durationSeconds = 900;
    rule.cooldownSeconds = 600;
    rule.updatedAt = kUpdatedAt;
    rule.isDeleted = true;
    return rule;
}

// One row per kind: name is the stored raw text, label is the display name, and experiment tells
// whether the kind is in the experiment family rather than the infrastructure one.
struct KindCase {
    const char* name;
    Kind kind;
    const char* label;
    bool experiment;
};

class RuleKinds : public ::testing::TestWithParam<KindCase> {};

// Each kind must map to its raw text and back, show its label, and sit in exactly one of the two
// families.
TEST_P(RuleKinds, rawValueLabelAndFamily) {
    const KindCase& row = GetParam();
    EXPECT_STREQ(rawValue(row.kind), row.name);
    EXPECT_EQ(experimentAlertRuleKindFromRawValue(row.name), row.kind);
    EXPECT_STREQ(displayName(row.kind), row.label);
    EXPECT_EQ(isExperimentRule(row.kind), row.experiment);
    EXPECT_EQ(isInfrastructureRule(row.kind), !row.experiment);
}

// Rows in declaration order, which allCases must follow.
const std::vector<KindCase> kKinds{
    {"succeeded", Kind::succeeded, "실험 완료", true},
    {"failed", Kind::failed, "실험 실패", true},
    {"metricAbove", Kind::metricAbove, "Metric 이상", true},
    {"metricBelow", Kind::metricBelow, "Metric 이하", true},
    {"stalled", Kind::stalled, "진행 멈춤", true},
    {"etaWithin", Kind::etaWithin, "ETA 도달", true},
    {"temperatureAbove", Kind::temperatureAbove, "GPU 온도", false},
    {"vramAbove", Kind::vramAbove, "VRAM 사용량", false},
    {"serverIdle", Kind::serverIdle, "GPU 유휴", false},
    {"serverDisconnected", Kind::serverDisconnected, "서버 연결 끊김", false},
    {"serverRecovered", Kind::serverRecovered, "서버 연결 복구", false},
};

INSTANTIATE_TEST_SUITE_P(Eleven, RuleKinds, ::testing::ValuesIn(kKinds), testsupport::CaseName{});

// Builds the expected lists from the table's order and splits them by the experiment flag. The
// comparison is between vectors, so the library lists must match the order as well as the members.
TEST(RuleKindLists, allCasesAndFamiliesKeepDeclarationOrder) {
    std::vector<Kind> all;
    std::vector<Kind> experiment;
    std::vector<Kind> infrastructure;
    for (const auto& row : kKinds) {
        all.push_back(row.kind);
        (row.experiment ? experiment : infrastructure).push_back(row.kind);
    }
    EXPECT_EQ(std::vector<Kind>(kAllExperimentAlertRuleKinds.begin(), kAllExperimentAlertRuleKinds.end()), all);
    EXPECT_EQ(experimentRuleKinds(), experiment);
    EXPECT_EQ(infrastructureRuleKinds(), infrastructure);
}

// Parsing is an exact, case-sensitive match: a different letter case, a trailing blank or empty
// text all give nullopt rather than a nearest kind.
TEST(RuleKindLists, rawValueMatchesExactly) {
    EXPECT_EQ(experimentAlertRuleKindFromRawValue("Succeeded"), std::nullopt);
    EXPECT_EQ(experimentAlertRuleKindFromRawValue("succeeded "), std::nullopt);
    EXPECT_EQ(experimentAlertRuleKindFromRawValue("vramabove"), std::nullopt);
    EXPECT_EQ(experimentAlertRuleKindFromRawValue(""), std::nullopt);
}

class RuleJsonRoundTrip : public ::testing::TestWithParam<KindCase> {};

// Each kind is tried on both fixtures. The loop copies each rule and overwrites its kind, so
// fullRule's metric fields ride along with infrastructure kinds too. The stored "kind" must be the
// raw name.
TEST_P(RuleJsonRoundTrip, everyKindSurvivesItsStoredText) {
    for (ExperimentAlertRule rule : {bareRule(GetParam().kind), fullRule()}) {
        rule.kind = GetParam().kind;
        const Json json = parseJson(dumpJson(toJson(rule)));
        EXPECT_EQ(json.at("kind"), GetParam().name);
        EXPECT_EQ(experimentAlertRuleFromJson(json), rule);
    }
}

INSTANTIATE_TEST_SUITE_P(Eleven, RuleJsonRoundTrip, ::testing::ValuesIn(kKinds), testsupport::CaseName{});

// The record name is the prefix plus the id in its given case. The ruleJSON field carries the
// rule's JSON as bytes, and besides matching the golden file those bytes must decode back to an
// equal rule.
TEST(AlertRuleRecord, fullRuleMatchesGoldenPayload) {
    const ExperimentAlertRule rule = fullRule();
    EXPECT_EQ(rule.recordName(), "alert-rule-5E0B3C71-2A4D-4F8E-9B16-7C3D2E1F0A94");
    const CloudRecordFields fields = rule.recordFields();
    testsupport::expectGoldenPayload(fields, "alert-rule.json");
    const auto ruleJSON = fields.values.at("ruleJSON").dataValue().value();
    EXPECT_EQ(experimentAlertRuleFromJson(parseJson(std::string(ruleJSON.begin(), ruleJSON.end()))), rule);
}

struct RecordKeysCase {
    const char* name;
    ExperimentAlertRule rule;
    std::set<std::string> optionalKeys;
};

class AlertRuleRecordKeys : public ::testing::TestWithParam<RecordKeysCase> {};

// Nine keys are present for any rule, and the row adds the optional keys its rule sets. The set
// comparison fails on any extra or missing name.
TEST_P(AlertRuleRecordKeys, optionalKeysOnlyWhenPresent) {
    std::set<std::string> expected{"schemaVersion",   "ruleID",    "kind",      "isEnabled", "durationSeconds",
                                   "cooldownSeconds", "updatedAt", "isDeleted", "ruleJSON"};
    expected.insert(GetParam().optionalKeys.begin(), GetParam().optionalKeys.end());
    EXPECT_EQ(testsupport::namesOf(GetParam().rule.recordFields()), expected);
}

// Takes the rule by value, so the fixture passed in is left unchanged.
ExperimentAlertRule withThreshold(ExperimentAlertRule rule, double threshold) {
    rule.threshold = threshold;
    return rule;
}

// The rows are: no optionals, a lone threshold of 82 on an infrastructure kind, and all four
// optionals, which gives 9 + 4 = 13 keys.
INSTANTIATE_TEST_SUITE_P(
    Optionals, AlertRuleRecordKeys,
    ::testing::Values(RecordKeysCase{"noOptionals", bareRule(Kind::serverDisconnected), {}},
                      RecordKeysCase{
                          "thresholdOnly", withThreshold(bareRule(Kind::temperatureAbove), 82), {"threshold"}},
                      RecordKeysCase{"allOptionals", fullRule(), {"serverID", "runID", "metricName", "threshold"}}),
    testsupport::CaseName{});

// A NaN threshold makes dumpJson throw, but recordFields does not. It still returns all 13 fields,
// with ruleJSON as empty data and the other fields such as ruleID intact.
TEST(AlertRuleRecord, nonFiniteThresholdEmptiesRuleJsonOnly) {
    const ExperimentAlertRule rule = withThreshold(fullRule(), std::nan(""));
    EXPECT_THROW(dumpJson(toJson(rule)), JsonError);
    const CloudRecordFields fields = rule.recordFields();
    EXPECT_EQ(fields.values.size(), 13u);
    EXPECT_EQ(fields.values.at("ruleJSON"), CloudFieldValue::data({}));
    EXPECT_EQ(fields.values.at("ruleID"), CloudFieldValue::string(rule.id));
}

// One edit to a valid rule's JSON, where value replaces the key or a null value removes it, plus
// whether decoding must still succeed.
struct RuleJsonCase {
    const char* name;
    const char* key;
    Json value; // null removes the key
    bool decodes;
};

class RuleJsonReading : public ::testing::TestWithParam<RuleJsonCase> {};

// Starts from fullRule's JSON, so only the one edited key can cause a failure.
TEST_P(RuleJsonReading, requiredKeysAndKindsAreChecked) {
    Json json = toJson(fullRule());
    if (GetParam().value.is_null()) {
        json.erase(GetParam().key);
    } else {
        json[GetParam().key] = GetParam().value;
    }
    if (GetParam().decodes) {
        EXPECT_NO_THROW(experimentAlertRuleFromJson(json));
    } else {
        EXPECT_THROW(experimentAlertRuleFromJson(json), JsonError);
    }
}

// Decoding fails when any required key is missing, when kind is unknown or in the wrong case, and
// when a value has the wrong JSON type, such as text for a boolean or number or a serverID that is
// not a UUID. Missing optionals, a lower-case serverID and an unknown extra key still decode.
INSTANTIATE_TEST_SUITE_P(Keys, RuleJsonReading,
                         ::testing::Values(RuleJsonCase{"missingId", "id", nullptr, false},
                                           RuleJsonCase{"missingKind", "kind", nullptr, false},
                                           RuleJsonCase{"missingIsEnabled", "isEnabled", nullptr, false},
                                           RuleJsonCase{"missingDuration", "durationSeconds", nullptr, false},
                                           RuleJsonCase{"missingCooldown", "cooldownSeconds", nullptr, false},
                                           RuleJsonCase{"missingUpdatedAt", "updatedAt", nullptr, false},
                                           RuleJsonCase{"missingIsDeleted", "isDeleted", nullptr, false},
                                           RuleJsonCase{"unknownKind", "kind", "gpuHot", false},
                                           RuleJsonCase{"kindInOtherCase", "kind", "MetricBelow", false},
                                           RuleJsonCase{"booleanAsText", "isEnabled", "true", false},
                                           RuleJsonCase{"malformedServerID", "serverID", "server-1", false},
                                           RuleJsonCase{"thresholdAsText", "threshold", "1.5", false},
                                           RuleJsonCase{"missingThreshold", "threshold", nullptr, true},
                                           RuleJsonCase{"missingServerID", "serverID", nullptr, true},
                                           RuleJsonCase{"lowerCaseServerID", "serverID",
                                                        "0f8e2c5a-3b1d-4e7f-9a6c-2d4b8e1f7c30", true},
                                           RuleJsonCase{"unknownExtraKey", "scope", "experiment", true}),
                         testsupport::CaseName{});

// A removed key and an explicit null both read as nullopt, while untouched optionals such as
// serverID keep their values.
TEST(RuleJsonReadingDefaults, missingOrNullOptionalsReadAsAbsent) {
    Json json = toJson(fullRule());
    json.erase("threshold");
    json["metricName"] = nullptr;
    const ExperimentAlertRule rule = experimentAlertRuleFromJson(json);
    EXPECT_EQ(rule.threshold, std::nullopt);
    EXPECT_EQ(rule.metricName, std::nullopt);
    EXPECT_EQ(rule.serverID, kServer);
}

// ruleServer and ruleRun are the rule's filters, where nullopt means no filter on that side;
// runServer and runID describe the run being tested.
struct MatchCase {
    const char* name;
    Kind kind;
    std::optional<UUID> ruleServer;
    std::optional<std::string> ruleRun;
    UUID runServer;
    const char* runID;
    bool matches;
};

class RuleMatching : public ::testing::TestWithParam<MatchCase> {};

// The second check flips isEnabled and isDeleted and expects the same answer, so for these rows
// those flags play no part in matches.
TEST_P(RuleMatching, appliesByServerAndRunFilters) {
    ExperimentAlertRule rule = bareRule(GetParam().kind);
    rule.serverID = GetParam().ruleServer;
    rule.runID = GetParam().ruleRun;
    ExperimentRunSummary run;
    run.serverID = GetParam().runServer;
    run.runID = GetParam().runID;
    EXPECT_EQ(rule.matches(run), GetParam().matches);
    rule.isEnabled = !rule.isEnabled;
    rule.isDeleted = !rule.isDeleted;
    EXPECT_EQ(rule.matches(run), GetParam().matches) << "isEnabled and isDeleted are the caller's filter";
}

// Only experiment kinds match here; the infrastructure kinds fail even with a matching server or
// with no filter. When both filters are set both must hold, and run IDs compare exactly, so the
// same run ID on another server, or "r" against "R", does not match.
INSTANTIATE_TEST_SUITE_P(
    Filters, RuleMatching,
    ::testing::Values(
        MatchCase{"unfilteredMatchesEveryRun", Kind::succeeded, std::nullopt, std::nullopt, kOtherServer, "x", true},
        MatchCase{"infrastructureNeverMatchesRuns", Kind::temperatureAbove, kServer, std::nullopt, kServer, "R", false},
        MatchCase{"unfilteredInfrastructureNeverMatches", Kind::serverRecovered, std::nullopt, std::nullopt, kServer,
                  "R", false},
        MatchCase{"serverAndRunBothMatch", Kind::metricAbove, kServer, "R", kServer, "R", true},
        MatchCase{"sameRunIdOnOtherServer", Kind::metricAbove, kServer, "R", kOtherServer, "R", false},
        MatchCase{"otherRunOnSameServer", Kind::metricAbove, kServer, "R", kServer, "R2", false},
        MatchCase{"runIdComparedExactly", Kind::failed, std::nullopt, "R", kServer, "r", false},
        MatchCase{"serverFilterOnly", Kind::etaWithin, kServer, std::nullopt, kServer, "any", true}),
    testsupport::CaseName{});

} // namespace
} // namespace halvorin
