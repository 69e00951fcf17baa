/*
 * Checks how GPU process records are named, summarised and folded into jobs. Table cases give
 * displayTaskName and conciseCommand a process name and an optional command line, and expect a
 * short task title and a summary. normalizedCommand is checked to mask per-rank option values, so
 * that the ranks of one job compare equal. GPUProcessGrouping::groups then takes sets of records
 * built by the rank helper and is expected to form one group per distinct user, title, normalized
 * command and working directory. Groups are ordered by descending process count, then title, then
 * id. GPUProcessGroup's own member sorting, derived figures, equality and hash are checked
 * directly.
 */
#include "core/ProcessGrouping.h"

#include "support/CaseName.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace halvorin {
namespace {

// Fixes the GPU identity and pid so that only the process name and command vary between naming
// cases. Every other field keeps the value a default-constructed record gives it.
GPUProcessRecord process(std::string processName, std::optional<std::string> command) {
    GPUProcessRecord record;
    record.gpuUUID = "GPU-6c1e2a3b";
    record.gpuIndex = 0;
    record.pid = 4242;
    record.processName = std::move(processName);
    record.command = std::move(command);
    return record;
}

// The name labels the test through CaseName. A nullopt command means the record has no command
// line at all. taskName and conciseCommand are the exact expected results of the two functions.
struct TaskCase {
    const char* name;
    const char* processName;
    std::optional<std::string> command;
    const char* taskName;
    const char* conciseCommand;
};

class TaskNames : public ::testing::TestWithParam<TaskCase> {};

// Per the cases, the concise command starts with the task name and then appends recognized
// options, each as two spaces, the option and its value. They come in a fixed order (dataset,
// model, seed, stage, campaign) rather than in command order; for example, "--seed 3 --dataset
// cifar10" gives "cifar10 · seed 3  --dataset cifar10  --seed 3".
TEST_P(TaskNames, nameTheTaskAndSummariseTheCommand) {
    const GPUProcessRecord record = process(GetParam().processName, GetParam().command);
    EXPECT_EQ(displayTaskName(record), GetParam().taskName);
    EXPECT_EQ(conciseCommand(record), GetParam().conciseCommand);
}

// The task name passes over interpreters, launcher programs and their options to reach the script.
// A -m module or a run_module argument names the task instead. --dataset, together with --model
// and --seed, builds a title joined by middle dots, and an --output-root inside a jobs folder
// yields that run folder's name. Without a command, the process name decides, with fixed labels
// for the CUDA MPS server and for a bare Python interpreter.
INSTANTIATE_TEST_SUITE_P(
    Launchers, TaskNames,
    ::testing::Values(
        TaskCase{"torchrunWorkerScript", "/opt/conda/bin/python3.11",
                 "/opt/conda/bin/python3.11 -u /home/mina/llm/pretrain.py --config configs/7b.yaml --local_rank=3",
                 "pretrain.py", "pretrain.py"},
        TaskCase{"torchrunLauncher", "torchrun",
                 "/opt/conda/bin/python /opt/conda/bin/torchrun --nproc_per_node=8 --master_port=29500 train.py "
                 "--model llama-7b --seed 17",
                 "train.py", "train.py  --model llama-7b  --seed 17"},
        TaskCase{"distributedRunModule", "python",
                 "python -m torch.distributed.run --nproc_per_node 4 finetune.py --stage sft", "torch.distributed.run",
                 "torch.distributed.run  --stage sft"},
        TaskCase{"accelerateLaunch", "python",
                 "/home/jun/.venv/bin/python /home/jun/.venv/bin/accelerate launch --multi_gpu --num_processes 4 "
                 "sft.py --model mistral-7b",
                 "sft.py", "sft.py  --model mistral-7b"},
        TaskCase{"deepspeedWithDatasetModelAndSeed", "python",
                 "/usr/bin/python -u pretrain_gpt.py --local_rank=5 --deepspeed_config ds_config.json --dataset pile "
                 "--model gpt-neox-20b --seed 1234",
                 "pile \u00B7 gpt-neox-20b \u00B7 seed 1234",
                 "pile \u00B7 gpt-neox-20b \u00B7 seed 1234  --dataset pile  --model gpt-neox-20b  --seed 1234"},
        TaskCase{"plainScript", "python", "python train.py", "train.py", "train.py"},
        TaskCase{"runModuleWrapper", "python3",
                 R"(python3 -c import runpy; runpy.run_module("seg.train_mask2former", run_name="__main__") )"
                 "--cfg configs/coco.py -m ignored",
                 "seg.train_mask2former", "seg.train_mask2former"},
        TaskCase{"outputRootUnderJobs", "python",
                 "python tools/train.py --output-root /scratch/kim/jobs/vit-b16-sweep-3/ --dataset imagenet",
                 "vit-b16-sweep-3", "vit-b16-sweep-3  --dataset imagenet"},
        TaskCase{"cudaMPSServer", "nvidia-cuda-mps-server", std::nullopt, "CUDA MPS Server", "CUDA MPS Server"},
        TaskCase{"bareInterpreter", "/usr/bin/Python3.11", std::nullopt, "Python 작업", "Python 작업"},
        TaskCase{"otherProgram", "/opt/llama.cpp/bin/llama-server", "/opt/llama.cpp/bin/llama-server --port 8080",
                 "llama-server", "llama-server"}),
    testsupport::CaseName{});

// An option takes the next token whatever it is, so "--dataset --model vit" reads dataset
// "--model" and model "vit". Only the first occurrence counts, and the joined "--dataset=x" form
// is not recognized. Quotes are ordinary characters. Dataset outranks campaign, while stage needs
// campaign and model and seed need dataset. --output-root counts only under a jobs folder and only
// with a value. ".py" is matched case-sensitively, and any Unicode white space separates tokens.
// The process name is read even when a command exists, and an empty command does not fall back to
// it.
INSTANTIATE_TEST_SUITE_P(
    Rules, TaskNames,
    ::testing::Values(
        TaskCase{"outputRootWithoutJobsFallsThrough", "python", "python train.py --output-root /scratch/run1",
                 "train.py", "train.py"},
        TaskCase{"outputRootAsLastTokenHasNoValue", "python", "python train.py --output-root", "train.py", "train.py"},
        TaskCase{"outputRootWithoutTrailingSlash", "python", "python x.py --output-root /data/jobs/exp-7", "exp-7",
                 "exp-7"},
        TaskCase{"datasetAlone", "python", "python train.py --dataset cifar10", "cifar10",
                 "cifar10  --dataset cifar10"},
        TaskCase{"datasetAndSeedWithoutModel", "python", "python train.py --seed 3 --dataset cifar10",
                 "cifar10 \u00B7 seed 3", "cifar10 \u00B7 seed 3  --dataset cifar10  --seed 3"},
        TaskCase{"joinedDatasetIsNotTheOption", "python", "python train.py --dataset=cifar10", "train.py", "train.py"},
        TaskCase{"optionTakesTheNextTokenWhateverItIs", "python", "python train.py --dataset --model vit",
                 "--model \u00B7 vit", "--model \u00B7 vit  --dataset --model  --model vit"},
        TaskCase{"firstOccurrenceWins", "python", "python t.py --dataset a --dataset b", "a", "a  --dataset a"},
        TaskCase{"quotesAreOrdinaryCharacters", "python", R"(python t.py --dataset "my data")", "\"my",
                 "\"my  --dataset \"my"},
        TaskCase{"campaignAndStage", "python", "python bench.py --stage eval --campaign ablation-lr",
                 "ablation-lr \u00B7 eval", "ablation-lr \u00B7 eval  --stage eval  --campaign ablation-lr"},
        TaskCase{"datasetOutranksCampaign", "python", "python b.py --campaign c1 --dataset d1", "d1",
                 "d1  --dataset d1  --campaign c1"},
        TaskCase{"stageWithoutCampaign", "python", "python bench.py --stage eval", "bench.py",
                 "bench.py  --stage eval"},
        TaskCase{"modelAndSeedWithoutDataset", "python", "python train.py --model resnet50 --seed 3", "train.py",
                 "train.py  --model resnet50  --seed 3"},
        TaskCase{"runModuleWithoutClosingQuoteFallsToModuleFlag", "python3",
                 R"(python3 -c run_module("seg.train -m seg.fallback)", "seg.fallback", "seg.fallback"},
        TaskCase{"emptyRunModuleName", "python3", R"(python3 -c run_module("") train.py)", "", ""},
        TaskCase{"moduleFlagAsLastTokenFallsToScript", "python", "python tools/run.py -m", "run.py", "run.py"},
        TaskCase{"onlyTheFirstModuleFlagCounts", "python", "python -u -m -m other", "-m", "-m"},
        TaskCase{"scriptSuffixIsCaseSensitive", "/usr/bin/python3", "python3 TRAIN.PY", "Python 작업", "Python 작업"},
        TaskCase{"unicodeWhiteSpaceSeparates", "python", "python\u3000-m\tserve.api\u2003--dataset\u00A0squad", "squad",
                 "squad  --dataset squad"},
        TaskCase{"noCommandReadsTheProcessName", "/srv/app/infer.py", std::nullopt, "infer.py", "infer.py"},
        TaskCase{"emptyCommandIsStillTheCommand", "python3 -m vllm", "", "Python 작업", "Python 작업"},
        TaskCase{"processNameIsReadEvenWithACommand", "/usr/bin/python3", "/opt/bin/serve --port 80", "Python 작업",
                 "Python 작업"},
        TaskCase{"emptyProcessName", "", std::nullopt, "", ""}),
    testsupport::CaseName{});

// command is the input, and normalized is the exact string expected back.
struct NormalizeCase {
    const char* name;
    const char* command;
    const char* normalized;
};

class NormalizedCommand : public ::testing::TestWithParam<NormalizeCase> {};

// Tokens are split on any white space and rejoined with single spaces. A listed option in separate
// form swallows the next token, even another option, and becomes "option=*". The joined form keeps
// only the name before the first '=', and a listed option as the last token still becomes
// "option=*".
TEST_P(NormalizedCommand, masksPerRankValues) {
    EXPECT_EQ(GPUProcessGrouping::normalizedCommand(GetParam().command), GetParam().normalized);
}

// Example: in "--gpu --lr 1", --lr is eaten as --gpu's value, leaving "--gpu=* 1". Only exact,
// case-sensitive names are masked, so --gpus, --device-map, --shard-index and --ranked keep their
// values.
INSTANTIATE_TEST_SUITE_P(
    Cases, NormalizedCommand,
    ::testing::Values(
        NormalizeCase{"separateForm", "python t.py --device cuda:3 --lr 3e-4", "python t.py --device=* --lr 3e-4"},
        NormalizeCase{"joinedForm", "python t.py --local_rank=3", "python t.py --local_rank=*"},
        NormalizeCase{"joinedFormKeepsNothingAfterTheFirstEquals", "--shard-root=/data/s=1", "--shard-root=*"},
        NormalizeCase{"optionAsLastToken", "python t.py --rank", "python t.py --rank=*"},
        NormalizeCase{"valueThatLooksLikeAnOptionIsStillSkipped", "--gpu --lr 1", "--gpu=* 1"},
        NormalizeCase{"visibleDevices", "CUDA_VISIBLE_DEVICES=4,5 python t.py", "CUDA_VISIBLE_DEVICES=* python t.py"},
        NormalizeCase{"emptyVisibleDevices", "CUDA_VISIBLE_DEVICES= python", "CUDA_VISIBLE_DEVICES=* python"},
        NormalizeCase{"everyListedOption",
                      "--device 0 --gpu 1 --local-rank 2 --local_rank 3 --rank 4 --world-size 5 --world_size 6 "
                      "--manifest m.json --shard 7 --shard-root /s",
                      "--device=* --gpu=* --local-rank=* --local_rank=* --rank=* --world-size=* --world_size=* "
                      "--manifest=* --shard=* --shard-root=*"},
        NormalizeCase{"prefixSharingOptionsStay", "--gpus 2 --device-map auto --shard-index 3 --ranked x",
                      "--gpus 2 --device-map auto --shard-index 3 --ranked x"},
        NormalizeCase{"optionNamesAreCaseSensitive", "--Device 0", "--Device 0"},
        NormalizeCase{"whiteSpaceCollapses", "  python\t\tt.py \n --seed  1 ", "python t.py --seed 1"},
        NormalizeCase{"empty", "", ""}),
    testsupport::CaseName{});

// The GPU index drives the UUID, the memory (1000 plus the index, in MiB) and the elapsed time
// (3600 plus the index, in seconds), so a job's totals can be computed by hand. User and working
// directory are identical for every rank, so only the command can split them.
GPUProcessRecord rank(const std::string& command, std::int64_t gpuIndex, std::int64_t pid) {
    GPUProcessRecord record = process("python", command);
    record.gpuUUID = "GPU-" + std::to_string(gpuIndex);
    record.gpuIndex = gpuIndex;
    record.pid = pid;
    record.user = "mina";
    record.workingDirectory = "/home/mina/llm";
    record.usedMemoryMiB = 1000.0 + static_cast<double>(gpuIndex);
    record.elapsedSeconds = 3600 + gpuIndex;
    return record;
}

// The next search starts past the inserted value, so text brought in by the value is not scanned
// again.
std::string replaced(std::string text, const std::string& mark, const std::string& value) {
    for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size())) {
        text.replace(at, mark.size(), value);
    }
    return text;
}

struct RankCase {
    const char* name;
    const char* command; // "{r}" stands for the rank
};

class EightRanks : public ::testing::TestWithParam<RankCase> {};

// Ranks go in shuffled GPU order with pid 9000 minus the rank. The sorted GPU indices and the
// GPU-0 representative therefore show the group orders its members itself. Expected memory is 8 ×
// 1000 plus 0+1+…+7 = 28. The longest elapsed time is 3600 + 7. The id joins user, title,
// normalized command and folder with '|'.
TEST_P(EightRanks, foldIntoOneJob) {
    std::vector<GPUProcessRecord> ranks;
    for (const int r : {5, 2, 7, 0, 3, 6, 1, 4}) {
        ranks.push_back(rank(replaced(GetParam().command, "{r}", std::to_string(r)), r, 9000 - r));
    }
    const auto groups = GPUProcessGrouping::groups(ranks);

    ASSERT_EQ(groups.size(), 1u);
    const GPUProcessGroup& job = groups[0];
    EXPECT_EQ(job.processCount(), 8);
    EXPECT_EQ(job.gpuIndices(), (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
    // ranks[0] is rank 5, so the title must come out the same whichever rank is asked.
    EXPECT_EQ(job.title(), displayTaskName(ranks[0]));
    EXPECT_EQ(job.id(), "mina|" + job.title() + "|" + GPUProcessGrouping::normalizedCommand(*ranks[0].command) +
                            "|/home/mina/llm");
    EXPECT_DOUBLE_EQ(job.totalMemoryMiB(), 8000.0 + 28.0);
    EXPECT_EQ(job.users(), std::vector<std::string>{"mina"});
    EXPECT_EQ(job.longestElapsedSeconds(), 3607);
    ASSERT_NE(job.representative(), nullptr);
    EXPECT_EQ(job.representative()->gpuIndex, 0);
}

// Each command differs between ranks only in values the normalizer masks, including the --shard
// and --manifest values, the --device value "cuda:r", and the --shard-root path.
INSTANTIATE_TEST_SUITE_P(
    Cases, EightRanks,
    ::testing::Values(RankCase{"localRankJoined", "python -u train.py --local_rank={r} --dataset c4"},
                      RankCase{"rankSeparate", "python -u train.py --rank {r} --lr 3e-4"},
                      RankCase{"worldSize", "python -u train.py --world_size={r}"},
                      RankCase{"deviceSeparate", "python eval.py --device cuda:{r} --dataset mmlu"},
                      RankCase{"visibleDevices", "CUDA_VISIBLE_DEVICES={r} python -m serve.worker"},
                      RankCase{"shard", "python embed.py --shard {r} --manifest shards/{r}.json"},
                      RankCase{"everyRankOptionAtOnce",
                               "CUDA_VISIBLE_DEVICES={r} python t.py --local-rank {r} --rank={r} --device cuda:{r} "
                               "--gpu {r} --shard-root /data/s{r} --world-size {r}"}),
    testsupport::CaseName{});

// Selects which field of the second record a case changes.
enum class Field { user, workingDirectory, command };

struct SplitCase {
    const char* name;
    Field field;
    std::string value; // the second process's new value of `field`
};

class SeparateJobs : public ::testing::TestWithParam<SplitCase> {};

// The unchanged pair must first fold into one job, so a later split can only come from the single
// field the case changes.
TEST_P(SeparateJobs, doNotFold) {
    const GPUProcessRecord first = rank("python train.py --local_rank=0 --gpus 2", 0, 100);
    GPUProcessRecord second = rank("python train.py --local_rank=1 --gpus 2", 1, 101);
    ASSERT_EQ(GPUProcessGrouping::groups({first, second}).size(), 1u);
    switch (GetParam().field) {
    case Field::user:
        second.user = GetParam().value;
        break;
    case Field::workingDirectory:
        second.workingDirectory = GetParam().value;
        break;
    case Field::command:
        second.command = GetParam().value;
        break;
    }
    EXPECT_EQ(GPUProcessGrouping::groups({first, second}).size(), 2u);
}

// --gpus is not a masked name, so its values 2 and 4 keep the normalized commands apart. An extra
// argument likewise changes the normalized command.
INSTANTIATE_TEST_SUITE_P(
    Cases, SeparateJobs,
    ::testing::Values(SplitCase{"anotherUser", Field::user, "jun"},
                      SplitCase{"anotherWorkingFolder", Field::workingDirectory, "/home/mina/llm-copy"},
                      SplitCase{"prefixSharingOptionKeepsItsValue", Field::command,
                                "python train.py --local_rank=1 --gpus 4"},
                      SplitCase{"anotherArgument", Field::command, "python train.py --local_rank=1 --gpus 2 -v"}),
    testsupport::CaseName{});

// A missing user or folder shows as an em dash in the id, while an empty one stays empty, so the
// two records form separate groups. Both groups have equal count and title, so their order falls
// to the id, and '|' sorts before the dash's UTF-8 lead byte.
TEST(ProcessGrouping, anEmptyUserOrFolderIsNotAMissingOne) {
    GPUProcessRecord missing = rank("python train.py --local_rank=0", 0, 100);
    GPUProcessRecord empty = rank("python train.py --local_rank=1", 1, 101);
    missing.user.reset();
    empty.user = "";
    missing.workingDirectory.reset();
    empty.workingDirectory = "";
    std::vector<std::string> ids;
    for (const auto& group : GPUProcessGrouping::groups({missing, empty})) {
        ids.push_back(group.id());
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"|train.py|python train.py --local_rank=*|",
                                             "\u2014|train.py|python train.py --local_rank=*|\u2014"}));
}

// One process on GPU 0 running a plain script, so the title is the script name. The user is
// overridden to form distinct jobs.
GPUProcessRecord job(const char* script, const char* user, std::int64_t pid) {
    GPUProcessRecord record = rank(std::string("python ") + script, 0, pid);
    record.user = user;
    return record;
}

TEST(ProcessGrouping, ordersJobsByProcessCountThenTitleThenID) {
    const std::vector<GPUProcessRecord> processes = {
        job("b.py", "mina", 1), job("z.py", "mina", 2), job("a.py", "mina", 3),
        job("b.py", "mina", 4), job("a.py", "mina", 5), job("b.py", "mina", 6),
        job("a.py", "mina", 7), job("c.py", "zoe", 8),  job("c.py", "jun", 9)};
    std::vector<std::string> order;
    for (const auto& group : GPUProcessGrouping::groups(processes)) {
        order.push_back(group.title() + "/" + group.users().front());
    }
    EXPECT_EQ(order, (std::vector<std::string>{"a.py/mina", "b.py/mina", "c.py/jun", "c.py/zoe", "z.py/mina"}));
    EXPECT_TRUE(GPUProcessGrouping::groups({}).empty());
}

// With no command, the process name fills the id's command part, and dashes fill the missing user
// and folder. users() skips missing users, and longestElapsedSeconds is empty when no member has
// an elapsed time.
TEST(ProcessGrouping, withoutCommandGroupsByProcessNameWithDashesForMissingParts) {
    GPUProcessRecord mps = process("nvidia-cuda-mps-server", std::nullopt);
    GPUProcessRecord other = mps;
    other.pid = 77;
    const auto groups = GPUProcessGrouping::groups({mps, other});
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].id(), "\u2014|CUDA MPS Server|nvidia-cuda-mps-server|\u2014");
    EXPECT_TRUE(groups[0].users().empty());
    EXPECT_FALSE(groups[0].longestElapsedSeconds());
}

// A directly constructed group sorts members by GPU index, then pid, with -1 included. It lists
// distinct GPU indices and lists the distinct users present in byte order, so the accented name
// (UTF-8 lead byte 0xC3) follows the ASCII ones. It takes the largest elapsed time present and
// uses the first sorted member as the representative.
TEST(GPUProcessGroup, sortsItsProcessesAndDerivesItsFigures) {
    GPUProcessRecord a = rank("x", 1, 20);
    GPUProcessRecord b = rank("x", 0, 30);
    GPUProcessRecord c = rank("x", -1, 5);
    GPUProcessRecord d = rank("x", 0, 10);
    a.user = "zoe";
    b.user = "\u00C1lvaro";
    c.user.reset();
    c.elapsedSeconds.reset();
    d.elapsedSeconds = 90000;
    const GPUProcessGroup group("id", "x", {a, b, c, d});

    std::vector<std::pair<std::int64_t, std::int64_t>> order;
    for (const auto& p : group.processes()) {
        order.emplace_back(p.gpuIndex, p.pid);
    }
    EXPECT_EQ(order, (std::vector<std::pair<std::int64_t, std::int64_t>>{{-1, 5}, {0, 10}, {0, 30}, {1, 20}}));
    EXPECT_EQ(group.gpuIndices(), (std::vector<std::int64_t>{-1, 0, 1}));
    EXPECT_EQ(group.users(), (std::vector<std::string>{"mina", "zoe", "\u00C1lvaro"}));
    EXPECT_EQ(group.longestElapsedSeconds(), 90000);
    EXPECT_EQ(group.representative()->pid, 5);

    // An empty group has zero memory, no representative, no elapsed time and no GPU indices.
    const GPUProcessGroup empty("id", "x", {});
    EXPECT_EQ(empty.totalMemoryMiB(), 0.0);
    EXPECT_EQ(empty.representative(), nullptr);
    EXPECT_FALSE(empty.longestElapsedSeconds());
    EXPECT_TRUE(empty.gpuIndices().empty());
}

// Since members are sorted, input order affects neither equality nor hash. Both cover every
// member's fields and the title: one more MiB on one member, or title "y", makes the groups
// unequal.
TEST(GPUProcessGroup, equalityAndHashCoverEveryProcess) {
    const GPUProcessRecord a = rank("x", 0, 1);
    GPUProcessRecord b = rank("x", 1, 2);
    const GPUProcessGroup group("id", "x", {a, b});
    EXPECT_EQ(group, GPUProcessGroup("id", "x", {b, a}));
    EXPECT_EQ(std::hash<GPUProcessGroup>{}(group), std::hash<GPUProcessGroup>{}(GPUProcessGroup("id", "x", {b, a})));
    b.usedMemoryMiB += 1;
    EXPECT_NE(group, GPUProcessGroup("id", "x", {a, b}));
    EXPECT_NE(group, GPUProcessGroup("id", "y", {a, rank("x", 1, 2)}));
}

} // namespace
} // namespace halvorin
