// Parse throughput of a large collection answer: 8 GPUs and 200 compute processes with ps and cwd rows.
#include "core/NVIDIAOutputParser.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

std::string largeAnswer() {
    std::string text = "__HALVORIN_HOST__\ndgx-h100-01\n__HALVORIN_GPU__\n";
    for (int gpu = 0; gpu < 8; ++gpu) {
        text += std::to_string(gpu) + ", GPU-0000000" + std::to_string(gpu) +
                "-8a1b-2c55-0c2d-3f9e7b6a1d10, NVIDIA H100 80GB HBM3, 97, 78112, 81559, 71, 612.45, 700.00, "
                "550.54.15\n";
    }
    std::string processes = "__HALVORIN_PROCESSES__\n";
    std::string ps = "__HALVORIN_PS__\n";
    std::string cwd = "__HALVORIN_CWD__\n";
    for (int i = 0; i < 200; ++i) {
        const std::string pid = std::to_string(100000 + i);
        processes += "GPU-0000000" + std::to_string(i % 8) + "-8a1b-2c55-0c2d-3f9e7b6a1d10, " + pid +
                     ", /opt/conda/bin/python3, 9052 MiB\n";
        ps += pid + " researcher" + std::to_string(i % 5) +
              "                         3725 /opt/conda/bin/python3 -u -m torch.distributed.run --nproc_per_node=8 "
              "train.py --local_rank=" +
              std::to_string(i % 8) + " --config configs/llama-70b.yaml --output-root /data/jobs/run-" +
              std::to_string(i / 8) + "/\n";
        cwd += pid + "\t/home/researcher/projects/llm/run-" + std::to_string(i / 8) + "\n";
    }
    return text + processes + ps + cwd;
}

void parseLargeAnswer(benchmark::State& state) {
    const std::string answer = largeAnswer();
    const halvorin::NVIDIAOutputParser parser;
    const halvorin::UUID server = halvorin::UUID::random();
    for (auto _ : state) {
        benchmark::DoNotOptimize(parser.parse(answer, server, 10, halvorin::Date{}));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer.size()));
    state.counters["answerBytes"] = static_cast<double>(answer.size());
}

BENCHMARK(parseLargeAnswer)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
