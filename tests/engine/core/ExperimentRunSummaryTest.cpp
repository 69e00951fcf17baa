/*
 * Tests ExperimentRunSummary, its status raw values, and the CloudRunSummary built from a run plus
 * its metric history. Two fixture runs are used: finishedRun fills every optional field and
 * runningRun fills only the required ones. The tests check the record fields against a golden
 * payload, read the summaryJSON field back and compare it, check which run fields never reach the
 * record, check which metric names are kept, check cloudRunSummaryFromJson on bad input, and check
 * how values that are not finite change the fields and their encoding.
 */
#include "core/ExperimentRunSummary.h"

#include "GoldenPayload.h"
#include "support/CaseName.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace halvorin {
namespace {

const UUID kServer = *UUID::fromString("0f8e2c5a-3b1d-4e7f-9a6c-2d4b8e1f7c30");
const Date kEndedAt = Date::fromSecondsSince1970(1709294400.25);

// Fills every optional field, giving the largest record; NonFiniteRun expects 13 fields from it.
ExperimentRunSummary finishedRun() {
    ExperimentRunSummary run;
    run.runID = "llama7b-sft-0301";
    run.serverID = kServer;
    run.project = "llm-sft";
    run.name = "llama7b sft lr=2e-5";
    run.status = ExperimentRunStatus::succeeded;
    run.progress = 1.0;
    run.etaSeconds = 0.0;
    run.startedAt = Date::fromSecondsSince1970(1709280000.5);
    run.endedAt = kEndedAt;
    run.updatedAt = kEndedAt;
    run.lastHeartbeatAt = Date::fromSecondsSince1970(1709294390);
    run.lastStep = 12000;
    // Five metrics, one more than the record keeps, so the golden payload shows a name being
    // dropped.
    run.metrics = {{"tokens_per_sec", 3812.5}, {"loss", 1.1}, {"lr", 2e-5}, {"eval/loss", 1.2345}, {"grad_norm", 0.87}};
    return run;
}

// Only the required fields are set; status, progress, endedAt, lastStep and metrics keep their
// defaults.
ExperimentRunSummary runningRun() {
    ExperimentRunSummary run;
    run.runID = "r1";
    run.serverID = kServer;
    run.project = "p";
    run.name = "n";
    run.startedAt = Date::fromSecondsSince1970(1709280000);
    run.updatedAt = Date::fromSecondsSince1970(1709280060);
    return run;
}

// The second point has no step, so the history holds one point with a step and one without.
std::vector<CloudRunMetricPoint> history() {
    return {CloudRunMetricPoint{Date::fromSecondsSince1970(1709294100), 11800, {{"loss", 1.12}, {"lr", 2e-5}}},
            CloudRunMetricPoint{kEndedAt, std::nullopt, {{"loss", 1.1}}}};
}

// summaryJSON is a data field holding JSON text; this decodes its bytes and parses them.
Json embeddedJson(const CloudRecordFields& fields) {
    const auto bytes = fields.values.at("summaryJSON").dataValue().value();
    return parseJson(std::string(bytes.begin(), bytes.end()));
}

TEST(ExperimentRunStatusValues, rawValuesAreCaseNamesInOrder) {
    const std::vector<std::string> expected{"running", "succeeded", "failed", "stalled", "ended"};
    std::vector<std::string> raw;
    // Each status must round-trip through its raw value, and the list order must match expected.
    for (const auto status : kAllExperimentRunStatuses) {
        raw.emplace_back(rawValue(status));
        EXPECT_EQ(experimentRunStatusFromRawValue(rawValue(status)), status);
    }
    EXPECT_EQ(raw, expected);
    // Matching is case-sensitive, and names outside the five are refused.
    EXPECT_EQ(experimentRunStatusFromRawValue("Running"), std::nullopt);
    EXPECT_EQ(experimentRunStatusFromRawValue("paused"), std::nullopt);
}

TEST(CloudRunRecord, finishedRunMatchesGoldenPayload) {
    const CloudRunSummary summary = CloudRunSummary::from(finishedRun(), history());
    // The record name is the run ID after a "run-" prefix.
    EXPECT_EQ(summary.recordName(), "run-llama7b-sft-0301");
    testsupport::expectGoldenPayload(summary.recordFields(), "run.json");
    // Reading the embedded JSON must rebuild a summary equal to the one that wrote it.
    EXPECT_EQ(cloudRunSummaryFromJson(embeddedJson(summary.recordFields())), summary);
}

TEST(CloudRunRecord, runningRunWithoutOptionalsHasNineFields) {
    const CloudRunSummary summary = CloudRunSummary::from(runningRun(), {});
    // No optional field is written when its value is absent; summaryJSON is always among the nine.
    const std::set<std::string> expected{"schemaVersion", "runID",     "serverID",  "project",    "name",
                                         "status",        "startedAt", "updatedAt", "summaryJSON"};
    EXPECT_EQ(testsupport::namesOf(summary.recordFields()), expected);
    const Json json = embeddedJson(summary.recordFields());
    // With no metrics and no history, the keys are still written as an empty object and an empty
    // array.
    EXPECT_EQ(json.at("metrics"), Json::object());
    EXPECT_EQ(json.at("metricHistory"), Json::array());
    EXPECT_FALSE(json.contains("progress") || json.contains("endedAt") || json.contains("lastStep"));
}

TEST(CloudRunRecord, heartbeatAndErrorStayLocal) {
    // lastHeartbeatAt and errorMessage are changed here; neither the summary nor its fields may
    // differ as a result.
    ExperimentRunSummary changed = finishedRun();
    changed.lastHeartbeatAt = Date::fromSecondsSince1970(1709299999);
    changed.errorMessage = "CUDA out of memory";
    EXPECT_EQ(CloudRunSummary::from(changed, history()), CloudRunSummary::from(finishedRun(), history()));
    EXPECT_EQ(CloudRunSummary::from(changed, history()).recordFields(),
              CloudRunSummary::from(finishedRun(), history()).recordFields());
}

struct MetricsCase {
    const char* name;
    std::map<std::string, double> metrics;
    std::vector<std::string> kept;
};

class SyncedMetrics : public ::testing::TestWithParam<MetricsCase> {};

// Metric names are sorted by code point and the first four kept. std::map sorts by byte, and for
// UTF-8 byte order matches code-point order.
TEST_P(SyncedMetrics, keepsFirstFourByCodePoint) {
    ExperimentRunSummary run = runningRun();
    run.metrics = GetParam().metrics;
    std::vector<std::string> kept;
    for (const auto& entry : CloudRunSummary::from(run, {}).metrics) {
        kept.push_back(entry.first);
    }
    EXPECT_EQ(kept, GetParam().kept);
}

// Digits sort before upper case, upper case before lower case ('B' before 'a'), and the non-ASCII
// name after every ASCII one, so it is the one dropped.
INSTANTIATE_TEST_SUITE_P(
    Names, SyncedMetrics,
    ::testing::Values(
        MetricsCase{"fiveNamesKeepFirstFour",
                    {{"acc", 1}, {"loss", 2}, {"lr", 3}, {"step_time", 4}, {"val_loss", 5}},
                    {"acc", "loss", "lr", "step_time"}},
        MetricsCase{
            "upperCaseBeforeLowerCase", {{"a", 1}, {"b", 2}, {"B", 3}, {"c", 4}, {"d", 5}}, {"B", "a", "b", "c"}},
        MetricsCase{"nonAsciiAfterAscii", {{"손실", 1}, {"z", 2}, {"a", 3}, {"Z", 4}, {"0", 5}}, {"0", "Z", "a", "z"}},
        MetricsCase{"none", {}, {}}),
    testsupport::CaseName{});

TEST(CloudRunSummaryJson, optionalKeysFollowPresence) {
    // The history point without a step writes no "step" key at all.
    EXPECT_FALSE(toJson(history().at(1)).contains("step"));
    Json json = toJson(CloudRunSummary::from(runningRun(), {}));
    // A missing metricHistory reads back as absent, whereas a missing metrics key is refused in
    // SummaryJsonRejection.
    json.erase("metricHistory");
    EXPECT_EQ(cloudRunSummaryFromJson(json).metricHistory, std::nullopt);
}

struct RejectedSummaryCase {
    const char* name;
    const char* key;
    Json value; // null removes the key
};

class SummaryJsonRejection : public ::testing::TestWithParam<RejectedSummaryCase> {};

TEST_P(SummaryJsonRejection, failsToRead) {
    Json json = toJson(CloudRunSummary::from(finishedRun(), history()));
    // A null value in the case table means the key is erased, so no case here stores a JSON null.
    if (GetParam().value.is_null()) {
        json.erase(GetParam().key);
    } else {
        json[GetParam().key] = GetParam().value;
    }
    EXPECT_THROW(cloudRunSummaryFromJson(json), JsonError);
}

// Each case spoils the full summary's JSON in one key: a missing required key, an unknown status,
// a metric given as a string, a bad UUID or a step that is not whole.
INSTANTIATE_TEST_SUITE_P(Invalid, SummaryJsonRejection,
                         ::testing::Values(RejectedSummaryCase{"missingMetrics", "metrics", nullptr},
                                           RejectedSummaryCase{"missingUpdatedAt", "updatedAt", nullptr},
                                           RejectedSummaryCase{"unknownStatus", "status", "paused"},
                                           RejectedSummaryCase{"metricNotANumber", "metrics", Json{{"loss", "1.1"}}},
                                           RejectedSummaryCase{"malformedServerID", "serverID", "not-a-uuid"},
                                           RejectedSummaryCase{"fractionalStep", "lastStep", 12.5}),
                         testsupport::CaseName{});

struct NonFiniteRunCase {
    const char* name;
    void (*spoil)(ExperimentRunSummary&, std::vector<CloudRunMetricPoint>&);
    bool payloadEncodes;
};

class NonFiniteRun : public ::testing::TestWithParam<NonFiniteRunCase> {};

// Any value that is not finite empties summaryJSON but keeps all 13 fields. Encoding the fields
// fails only when the bad value is also in a top-level field, as progress and etaSeconds are. Bad
// metrics and history points appear only inside summaryJSON, so once it is emptied those fields
// encode and decode unchanged.
TEST_P(NonFiniteRun, summaryJsonEmptiesAndOnlyFieldsFailThePayload) {
    ExperimentRunSummary run = finishedRun();
    std::vector<CloudRunMetricPoint> points = history();
    GetParam().spoil(run, points);
    const CloudRecordFields fields = CloudRunSummary::from(run, points).recordFields();
    EXPECT_EQ(fields.values.size(), 13u);
    EXPECT_EQ(fields.values.at("summaryJSON"), CloudFieldValue::data({}));
    if (GetParam().payloadEncodes) {
        EXPECT_EQ(decodeCloudRecordFields(encodeCloudRecordFields(fields)), fields);
    } else {
        EXPECT_THROW(encodeCloudRecordFields(fields), CloudFieldCodingError);
    }
}

// The first two cases spoil top-level values and must fail to encode; the last two spoil only
// metric values and must round-trip.
INSTANTIATE_TEST_SUITE_P(
    NotFinite, NonFiniteRun,
    ::testing::Values(
        NonFiniteRunCase{"progressNaN", [](auto& run, auto&) { run.progress = std::nan(""); }, false},
        NonFiniteRunCase{"etaInfinite",
                         [](auto& run, auto&) { run.etaSeconds = std::numeric_limits<double>::infinity(); }, false},
        NonFiniteRunCase{"metricInfinite",
                         [](auto& run, auto&) { run.metrics["loss"] = -std::numeric_limits<double>::infinity(); },
                         true},
        NonFiniteRunCase{"historyNaN", [](auto&, auto& points) { points.front().metrics["loss"] = std::nan(""); },
                         true}),
    testsupport::CaseName{});

} // namespace
} // namespace halvorin
