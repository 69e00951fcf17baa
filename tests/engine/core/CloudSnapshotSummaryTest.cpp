/*
 * Tests how CloudSnapshotSummary::from turns a server configuration and a HostSnapshot into a
 * summary record. The record is checked against a golden payload, by its per-GPU jobs, its
 * aggregate fields and its edge cases. The helpers server, gpu and process build fixture values,
 * and summaryOf wraps them with one fixed configuration and capture time. The parameterised suites
 * check safeTaskTitle on its own, then how processes are grouped into jobs and ordered. A last
 * suite checks how non-finite GPU readings empty summaryJSON and decide whether
 * encodeCloudRecordFields accepts the fields. Every summary that goes through summaryJSON is
 * decoded again and must equal the original.
 */
#include "core/CloudSnapshotSummary.h"
#include "core/Text.h"

#include "GoldenPayload.h"
#include "support/CaseName.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>

namespace halvorin {

// Lets gtest print a CloudJobSummary readably in failure messages; gtest finds it by
// argument-dependent lookup because it sits in namespace halvorin beside the type. An empty
// longestElapsedSeconds prints as "none".
void PrintTo(const CloudJobSummary& job, std::ostream* out) {
    *out << "{gpu " << job.gpuIndex << ", \"" << job.title << "\", " << job.processCount << " processes, "
         << job.memoryUsedMiB << " MiB, longest "
         << (job.longestElapsedSeconds ? std::to_string(*job.longestElapsedSeconds) : "none") << "}";
}

namespace {

// One capture time shared by every summary, so the golden payload and the capturedAt field compare
// equal across runs.
const Date kCapturedAt = Date::fromSecondsSince1970(1709294400.25);

// The id text must parse, because the optional returned by UUID::fromString is dereferenced
// without a check.
ServerConfiguration server(const char* id, const char* name, const char* accent) {
    ServerConfiguration config;
    config.id = *UUID::fromString(id);
    config.displayName = name;
    config.sshHost = "gpu@example";
    config.accentHex = accent;
    return config;
}

// The uuid "GPU-<index>" matches the gpuUUID that process() writes for the same index, so
// processes and devices agree on both index and uuid.
GPUDevice gpu(std::int64_t index, double utilization, double used, double total,
              std::optional<double> temperature = std::nullopt) {
    GPUDevice device;
    device.index = index;
    device.uuid = "GPU-" + std::to_string(index);
    device.name = "NVIDIA GeForce RTX 4090";
    device.utilization = utilization;
    device.memoryUsedMiB = used;
    device.memoryTotalMiB = total;
    device.temperatureCelsius = temperature;
    device.driverVersion = "550.54.15";
    return device;
}

// A nullopt command gives a process with no task name, which the golden test relies on for its
// unnamed record.
GPUProcessRecord process(std::int64_t gpuIndex, std::int64_t pid, std::optional<std::string> command, double memory,
                         std::optional<std::int64_t> elapsed = std::nullopt) {
    GPUProcessRecord record;
    record.gpuUUID = "GPU-" + std::to_string(gpuIndex);
    record.gpuIndex = gpuIndex;
    record.pid = pid;
    record.processName = "/usr/bin/python3";
    record.usedMemoryMiB = memory;
    record.elapsedSeconds = elapsed;
    record.command = std::move(command);
    return record;
}

// A command whose task name is `name`, verbatim.
std::string runningModule(const std::string& name) {
    // The name is spliced in as given, so blanks, control characters and zero-width spaces reach
    // the summary and only the title cleanup can remove them.
    return "python3 -c from runpy import run_module; run_module(\"" + name + "\", run_name=\"__main__\")";
}

// The id is written in upper case here but in lower case in the golden test. recordName shows the
// upper-case form in both cases.
CloudSnapshotSummary summaryOf(std::vector<GPUDevice> gpus, std::vector<GPUProcessRecord> processes) {
    const ServerConfiguration config = server("0F8E2C5A-3B1D-4E7F-9A6C-2D4B8E1F7C30", "ws", "A78BFA");
    return CloudSnapshotSummary::from(
        config, HostSnapshot(config.id, "ws", kCapturedAt, 10, std::move(gpus), std::move(processes)));
}

// The configuration id is lower case, yet the expected record name is upper case, so recordName
// normalises the UUID's letter case.
TEST(LatestSnapshotRecord, workstationMatchesGoldenPayload) {
    const ServerConfiguration config =
        server("0f8e2c5a-3b1d-4e7f-9a6c-2d4b8e1f7c30", "RTX 4090 워크스테이션", "A78BFA");
    GPUDevice busy = gpu(0, 87, 20480, 24564, 71);
    busy.powerDrawWatts = 402.5;
    busy.powerLimitWatts = 450;
    const std::string sweep = "python train.py --dataset imagenet-1k --model convnext_t --seed 7";
    GPUProcessRecord rank = process(0, 4242, sweep, 19000, 5400);
    GPUProcessRecord worker = process(0, 4243, sweep, 1480, 5398);
    GPUProcessRecord unnamed = process(1, 5100, std::nullopt, 512);
    // GPU 1 is listed before GPU 0, and the processes come in reverse pid order. The golden
    // payload therefore pins the order that from() produces, not the input order.
    const HostSnapshot snapshot(config.id, "ws-4090", kCapturedAt, 412, {gpu(1, 3, 512, 24564), busy},
                                {unnamed, worker, rank});

    const CloudSnapshotSummary summary = CloudSnapshotSummary::from(config, snapshot);
    EXPECT_EQ(summary.recordName(), "latest-snapshot-0F8E2C5A-3B1D-4E7F-9A6C-2D4B8E1F7C30");
    testsupport::expectGoldenPayload(summary.recordFields(), "latest-snapshot.json");
    // summaryJSON holds the summary as bytes; decoding them must give back an equal summary, so no
    // field is lost in the round trip.
    const auto bytes = summary.recordFields().values.at("summaryJSON").dataValue().value();
    EXPECT_EQ(cloudSnapshotSummaryFromJson(parseJson(std::string(bytes.begin(), bytes.end()))), summary);
}

// The eight-GPU server of the fixture: 40 processes of six jobs (a pre-training run on GPUs 0-3, two runs of a
// seed sweep on GPU 4, an inference service on GPUs 5-6, a notebook on GPU 7, and an evaluation on GPUs 5-7 with one
// process whose GPU is missing from the poll).
class EightGPUServer : public ::testing::Test {
protected:
    // Reads and parses the fixture on every call, so each test builds its own summary from the
    // recorded JSON.
    static CloudSnapshotSummary summary() {
        const std::string text = testsupport::readRecordFixture("snapshot-8gpu.json");
        const HostSnapshot snapshot = hostSnapshotFromJson(parseJson(text));
        return CloudSnapshotSummary::from(server("3C9A7E21-5B4D-4F60-8E1A-2B3C4D5E6F70", "DGX A100 #3", "62D4C5"),
                                          snapshot);
    }

    // The titles the jobs are expected to carry after safeTaskTitle has cleaned their task names.
    static inline const std::string kTraining = "llama7b-pretrain-v3";
    static inline const std::string kSeed2 = "cifar100 \u00B7 vit_b16 \u00B7 seed 2";
    static inline const std::string kSeed10 = "cifar100 \u00B7 vit_b16 \u00B7 seed 10";
    static inline const std::string kServing = "vllm.entrypoints.openai.api_server";
    static inline const std::string kNotebook = "ipykernel_launcher";
    // The zero-width space and the soft hyphen are gone; the decomposed Hangul counts one character per syllable,
    // so the cut keeps 72 characters of the Latin tail.
    static inline const std::string kEvaluation =
        "\u1107\u1169\u1109\u1161\u11BC\u1106\u1169\u1103\u1166\u11AF-\u1111\u1167\u11BC\u1100\u1161-"
        "helpfulness-harmlessness-pairwise-preference-long-context-ablation-2024-";
};

// The order shows the sort keys. GPU -1, the process whose GPU is missing from the poll, comes
// first, then GPUs by index. Within one GPU the job with more processes comes first, so on GPU 5
// evaluation (4) leads serving (1). At equal counts the titles are compared with digits by value,
// so on GPU 4 seed 2 comes before seed 10.
TEST_F(EightGPUServer, jobsPerGPUWithSafeTitlesInOrder) {
    const std::vector<CloudJobSummary> expected{{-1, kEvaluation, 1, 512, std::nullopt},
                                                {0, kTraining, 4, 78112, 183600},
                                                {1, kTraining, 4, 78112, 183601},
                                                {2, kTraining, 4, 81050, 183602},
                                                {3, kTraining, 4, 78112, 183603},
                                                {4, kSeed2, 4, 21015, 7200},
                                                {4, kSeed10, 4, 20215, 3600},
                                                {5, kEvaluation, 4, 5510, 5400},
                                                {5, kServing, 1, 65000, 604800},
                                                {6, kEvaluation, 4, 4000, 5400},
                                                {6, kServing, 1, 48000, 604800},
                                                {7, kEvaluation, 4, 8800, 5400},
                                                {7, kNotebook, 1, 1000, 86400}};
    const CloudSnapshotSummary value = summary();
    ASSERT_TRUE(value.jobs.has_value());
    EXPECT_EQ(*value.jobs, expected);
    // Confirms the evaluation title is exactly at the 80-character limit after cutting.
    EXPECT_EQ(graphemeCount(kEvaluation), 80u);
}

// Twelve fields here against eleven for the empty snapshot: hottestTemperature is present only
// when some GPU reports a temperature.
TEST_F(EightGPUServer, aggregatesAndCounts) {
    const CloudSnapshotSummary value = summary();
    const CloudRecordFields fields = value.recordFields();
    EXPECT_EQ(fields.values.size(), 12u);
    EXPECT_EQ(fields.values.at("gpuCount"), CloudFieldValue::integer(8));
    EXPECT_EQ(fields.values.at("processCount"), CloudFieldValue::integer(40));
    EXPECT_EQ(fields.values.at("averageUtilization"), CloudFieldValue::floatingPoint(72.5));
    // The fraction is taken from the fullest GPU, here 81050 of 81920 MiB.
    EXPECT_EQ(fields.values.at("maximumMemoryFraction"), CloudFieldValue::floatingPoint(81050.0 / 81920.0));
    EXPECT_EQ(fields.values.at("hottestTemperature"), CloudFieldValue::floatingPoint(71));
    EXPECT_EQ(fields.values.at("latencyMilliseconds"), CloudFieldValue::integer(1843));
    EXPECT_EQ(fields.values.at("displayName"), CloudFieldValue::string("DGX A100 #3"));
    EXPECT_EQ(fields.values.at("capturedAt"), CloudFieldValue::date(kCapturedAt));
    ASSERT_EQ(value.gpus.size(), 8u);
    // Missing readings stay absent in the per-GPU summaries instead of becoming zero;
    // hottestTemperature (71) is taken only from the GPUs that did report.
    EXPECT_EQ(value.gpus[6].temperatureCelsius, std::nullopt);
    EXPECT_EQ(value.gpus[7].powerDrawWatts, std::nullopt);

    const auto bytes = fields.values.at("summaryJSON").dataValue().value();
    EXPECT_EQ(cloudSnapshotSummaryFromJson(parseJson(std::string(bytes.begin(), bytes.end()))), value);
}

// name is turned into the test's name by testsupport::CaseName.
struct TitleCase {
    const char* name;
    std::string taskName;
    std::string title;
};

class SafeTitle : public ::testing::TestWithParam<TitleCase> {};

TEST_P(SafeTitle, isDisplayableOnThePhone) {
    EXPECT_EQ(safeTaskTitle(GetParam().taskName), GetParam().title);
}

// Builds a string of count copies of unit, for example repeated("x", 3) gives "xxx".
std::string repeated(const std::string& unit, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        out += unit;
    }
    return out;
}

// Control characters such as ESC, BEL and DEL go, but the printable "[1m" stays. Only the ends are
// trimmed, so the inner double space stays. Empty or all-removed input gives the generic title.
// The 80-character cut counts user-perceived characters: a decomposed Hangul syllable of three
// code points is one, and an emoji with its skin-tone modifier stays whole. An invalid byte
// becomes U+FFFD.
INSTANTIATE_TEST_SUITE_P(
    Titles, SafeTitle,
    ::testing::Values(TitleCase{"controlCharactersRemoved", "\x1B[1mtrain\x07\x7F", "[1mtrain"},
                      TitleCase{"formatCharactersRemoved", "\u200Btr\u00ADain\u2060\uFEFF", "train"},
                      TitleCase{"endsTrimmedInsideKept", "\u3000 my  train\u00A0\u2028", "my  train"},
                      TitleCase{"emptyIsGenericJob", "", "GPU \uC791\uC5C5"},
                      TitleCase{"onlyControlAndBlankIsGenericJob", "\x01 \u200B\t\n", "GPU \uC791\uC5C5"},
                      TitleCase{"hundredCharactersCutToEighty", repeated("x", 100), repeated("x", 80)},
                      TitleCase{"cutCountsDecomposedHangulAsOne", repeated("\u1112\u1161\u11AB", 81),
                                repeated("\u1112\u1161\u11AB", 80)},
                      TitleCase{"cutKeepsEmojiModifiersWhole", repeated("\U0001F44D\U0001F3FD", 81),
                                repeated("\U0001F44D\U0001F3FD", 80)},
                      TitleCase{"invalidUtf8Repaired", "trai\xFFn", "trai\uFFFDn"}),
    testsupport::CaseName{});

struct JobsCase {
    const char* name;
    std::vector<GPUProcessRecord> processes;
    std::vector<CloudJobSummary> jobs;
};

class SnapshotJobs : public ::testing::TestWithParam<JobsCase> {};

// Both GPUs exist, but processCount must still equal the input size when a process names GPU -1,
// which is not in the list.
TEST_P(SnapshotJobs, groupByGPUAndSafeTitle) {
    const CloudSnapshotSummary value = summaryOf({gpu(0, 50, 10, 100), gpu(1, 50, 10, 100)}, GetParam().processes);
    EXPECT_EQ(value.processCount, static_cast<std::int64_t>(GetParam().processes.size()));
    EXPECT_EQ(value.jobs, GetParam().jobs);
}

// Exactly 80 characters, so a suffix beyond it is cut away by the title limit.
const std::string kLong = repeated("a", 80);

// In the first case both names clean to "train": memory adds up as 100.5 + 20 = 120.5, and the
// longest time is max(30, 90) = 90. In the unnamed case the longest time is 5, because the other
// process has none. When titles are compared, letter case is ignored and digits are read by value,
// so "Eval" < "run 9" < "Run 10".
INSTANTIATE_TEST_SUITE_P(
    Grouping, SnapshotJobs,
    ::testing::Values(
        JobsCase{"blankAndControlVariantsMerge",
                 {process(0, 1, runningModule(" train\t"), 100.5, 30),
                  process(0, 2, runningModule("tr\u200Bain\n"), 20, 90)},
                 {{0, "train", 2, 120.5, 90}}},
        JobsCase{"sameNameOnTwoGPUsIsTwoJobs",
                 {process(0, 1, runningModule("train"), 1), process(1, 2, runningModule("train"), 2)},
                 {{0, "train", 1, 1, std::nullopt}, {1, "train", 1, 2, std::nullopt}}},
        JobsCase{"namesEqualInFirstEightyMerge",
                 {process(0, 1, runningModule(kLong + "X"), 1), process(0, 2, runningModule(kLong + "Y"), 1)},
                 {{0, kLong, 2, 2, std::nullopt}}},
        JobsCase{"unnamedIsGenericJob",
                 {process(0, 1, runningModule(""), 1), process(0, 2, runningModule("\x01 "), 1, 5)},
                 {{0, "GPU \uC791\uC5C5", 2, 2, 5}}},
        JobsCase{"missingGPUSortsFirst",
                 {process(0, 1, runningModule("a"), 1), process(-1, 2, runningModule("z"), 1)},
                 {{-1, "z", 1, 1, std::nullopt}, {0, "a", 1, 1, std::nullopt}}},
        JobsCase{"moreProcessesFirstWhateverTitle",
                 {process(0, 1, runningModule("a"), 1), process(0, 2, runningModule("z"), 1),
                  process(0, 3, runningModule("z"), 1), process(0, 4, runningModule("z"), 1)},
                 {{0, "z", 3, 3, std::nullopt}, {0, "a", 1, 1, std::nullopt}}},
        JobsCase{
            "titlesIgnoreLetterCaseAndCompareDigitsByValue",
            {process(0, 1, runningModule("Run 10"), 1), process(0, 2, runningModule("run 9"), 1),
             process(0, 3, runningModule("Eval"), 1)},
            {{0, "Eval", 1, 1, std::nullopt}, {0, "run 9", 1, 1, std::nullopt}, {0, "Run 10", 1, 1, std::nullopt}}}),
    testsupport::CaseName{});

// An empty snapshot still yields zero averages rather than missing fields, and summaryJSON still
// carries an empty "jobs" array.
TEST(SnapshotSummaryEdges, emptySnapshotHasElevenFieldsAndNoJobs) {
    const CloudSnapshotSummary value = summaryOf({}, {});
    EXPECT_EQ(value.jobs, std::vector<CloudJobSummary>{});
    const CloudRecordFields fields = value.recordFields();
    EXPECT_EQ(fields.values.size(), 11u);
    EXPECT_FALSE(fields.values.contains("hottestTemperature"));
    EXPECT_EQ(fields.values.at("averageUtilization"), CloudFieldValue::floatingPoint(0));
    EXPECT_EQ(fields.values.at("maximumMemoryFraction"), CloudFieldValue::floatingPoint(0));
    EXPECT_EQ(fields.values.at("gpuCount"), CloudFieldValue::integer(0));
    const auto bytes = fields.values.at("summaryJSON").dataValue().value();
    EXPECT_EQ(parseJson(std::string(bytes.begin(), bytes.end())).at("jobs"), Json::array());
}

// A zero total gives 0 instead of dividing by zero. Used above total is capped at 1. Across GPUs
// the largest ratio wins: 20 of 80 is 0.25, beating the zero-total GPU.
TEST(SnapshotSummaryEdges, memoryFractionIsGuardedAndBounded) {
    EXPECT_EQ(summaryOf({gpu(0, 0, 10, 0)}, {}).maximumMemoryFraction(), 0);
    EXPECT_EQ(summaryOf({gpu(0, 0, 90, 80)}, {}).maximumMemoryFraction(), 1);
    EXPECT_EQ(summaryOf({gpu(0, 0, 10, 0), gpu(1, 0, 20, 80)}, {}).maximumMemoryFraction(), 0.25);
}

// payloadEncodes tells whether encodeCloudRecordFields is expected to succeed once the non-finite
// value has been summarised.
struct NonFiniteGPUCase {
    const char* name;
    GPUDevice gpu;
    bool payloadEncodes;
};

class NonFiniteGPU : public ::testing::TestWithParam<NonFiniteGPUCase> {};

// Any non-finite reading leaves summaryJSON as empty data. Encoding fails only when the value
// reaches a top-level aggregate: NaN utilisation averaged with 50 stays NaN, and an infinite
// temperature becomes the hottest. NaN power exists only inside the JSON. Infinite used memory is
// capped to a fraction of 1. In both of those cases the fields still encode and decode back equal.
TEST_P(NonFiniteGPU, summaryJsonEmptiesAndAggregatesFailThePayload) {
    const CloudRecordFields fields = summaryOf({gpu(0, 50, 10, 100, 60), GetParam().gpu}, {}).recordFields();
    EXPECT_EQ(fields.values.at("summaryJSON"), CloudFieldValue::data({}));
    if (GetParam().payloadEncodes) {
        EXPECT_EQ(decodeCloudRecordFields(encodeCloudRecordFields(fields)), fields);
    } else {
        EXPECT_THROW(encodeCloudRecordFields(fields), CloudFieldCodingError);
    }
}

// Takes the device by value and returns the modified copy, so it can wrap a gpu(...) call inside
// an initialiser.
GPUDevice withPower(GPUDevice device, double watts) {
    device.powerDrawWatts = watts;
    return device;
}

INSTANTIATE_TEST_SUITE_P(
    NotFinite, NonFiniteGPU,
    ::testing::Values(NonFiniteGPUCase{"utilizationReachesAverage", gpu(1, std::nan(""), 10, 100), false},
                      NonFiniteGPUCase{"temperatureReachesHottest",
                                       gpu(1, 50, 10, 100, std::numeric_limits<double>::infinity()), false},
                      NonFiniteGPUCase{"powerStaysInsideJson", withPower(gpu(1, 50, 10, 100), std::nan("")), true},
                      NonFiniteGPUCase{"usedMemoryBoundedInFraction",
                                       gpu(1, 50, std::numeric_limits<double>::infinity(), 100), true}),
    testsupport::CaseName{});

} // namespace
} // namespace halvorin
