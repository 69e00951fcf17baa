// Parse throughput: a large collection answer (8 GPUs and 200 compute processes with ps and cwd rows) and answers
// shaped to make a parse slow (one huge field, one huge line, many short lines), each measured with the parser as it
// is and with the parser as it was ("before"), in one run. For the hostile shapes, bytes per second should stay within
// a small factor of the large answer's, and stay the same as the size grows.
#include "core/NVIDIAOutputParser.h"
#include "core/NVIDIAOutputParserSteps.h"
#include "core/Numbers.h"
#include "core/Text.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <iterator>
#include <string>

// The parser as it was before the single-pass rewrite, kept only so that one run measures both.
namespace baseline {

using namespace halvorin;
using Sections = nvidia::Sections;
using PSRow = nvidia::PSRow;
using CWDRow = nvidia::CWDRow;

// Each section marker in an answer is a whole line made of this prefix, a section name and this
// suffix; markerName keeps only the name between them.
constexpr std::string_view kMarkerPrefix = "__HALVORIN_";
constexpr std::string_view kMarkerSuffix = "__";

// Reads one code point of valid UTF-8 at `pos` and advances past it.
char32_t nextCodePoint(std::string_view text, std::size_t& pos) {
    const auto byte = [&](std::size_t i) {
        return static_cast<unsigned char>(text[i]);
    };
    const unsigned char lead = byte(pos);
    std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    length = std::min(length, text.size() - pos);
    char32_t cp = length == 1 ? lead : lead & (0x7Fu >> length);
    for (std::size_t i = 1; i < length; ++i) {
        cp = (cp << 6) | (byte(pos + i) & 0x3Fu);
    }
    pos += length;
    return cp;
}

// Calls visit(line) for each line, cutting at every line-end character.
template <typename Visit> void forEachLine(std::string_view text, Visit visit) {
    std::size_t lineStart = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        const unsigned char c = static_cast<unsigned char>(text[pos]);
        // Printable ASCII can never be a line end, so it skips decoding; control bytes and
        // multi-byte sequences go through nextCodePoint and the newline test.
        if (c >= 0x20 && c < 0x80) {
            ++pos;
            continue;
        }
        if (isMember(nextCodePoint(text, pos), CharacterSet::newlines)) {
            visit(text.substr(lineStart, start - lineStart));
            lineStart = pos;
        }
    }
    // The text after the last cut is always visited, even when empty, so an empty text or one
    // ending in a line end gives a final empty line; splitSections drops it as blank.
    visit(text.substr(lineStart));
}

// Decodes every code point, so an empty text counts as all members and comes out true.
bool allMembers(std::string_view text, CharacterSet set) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (!isMember(nextCodePoint(text, pos), set)) {
            return false;
        }
    }
    return true;
}

// Records where the first non-member code point starts and where the last one ends, in one pass
// over the whole text. Example: "  ab " gives begin 2 and end 4, so "ab"; a text of members only
// leaves begin above end and returns empty.
std::string_view trimView(std::string_view text, CharacterSet set) {
    std::size_t begin = text.size();
    std::size_t end = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        if (!isMember(nextCodePoint(text, pos), set)) {
            begin = std::min(begin, start);
            end = pos;
        }
    }
    return begin < end ? text.substr(begin, end - begin) : std::string_view{};
}

// The rank is the name's position in kSectionOrder; names not listed there have no rank.
std::optional<std::size_t> knownSectionRank(std::string_view name) {
    const auto& order = halvorin::nvidia::kSectionOrder;
    const auto it = std::find(std::begin(order), std::end(order), name);
    if (it == std::end(order)) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(it - std::begin(order));
}

std::optional<std::string_view> markerName(std::string_view line) {
    if (!line.starts_with(kMarkerPrefix) || !line.ends_with(kMarkerSuffix)) {
        return std::nullopt;
    }
    const std::string_view rest = line.substr(kMarkerPrefix.size());
    // A line that is just the prefix and the suffix sharing their underscores, such as
    // "__HALVORIN__", is still a marker, and its name comes out empty rather than absent.
    if (rest.size() < kMarkerSuffix.size()) {
        return std::string_view{};
    }
    // Example: "__HALVORIN_GPU__" leaves "GPU__" after the prefix, so the name is "GPU".
    return rest.substr(0, rest.size() - kMarkerSuffix.size());
}

void removeAll(std::string& text, std::string_view unit) {
    // The search resumes at the erase point, so units made adjacent by an erase are still found.
    for (std::size_t at = text.find(unit); at != std::string::npos; at = text.find(unit, at)) {
        text.erase(at, unit.size());
    }
}

const std::vector<std::string_view>& sectionLines(const Sections& sections, const char* name) {
    // The static empty vector lets an absent section be returned by reference, and the views it
    // hands out outlive the call.
    static const std::vector<std::string_view> kNone;
    const auto it = sections.find(name);
    return it == sections.end() ? kNone : it->second;
}

Sections splitSections(std::string_view text) {
    Sections sections;
    std::vector<std::string_view>* current = nullptr;
    std::optional<std::size_t> furthest;
    forEachLine(text, [&](std::string_view line) {
        // A known name whose rank is below the furthest known one seen so far is not taken as a
        // marker; its line falls through and is stored as content of the current section. Unknown
        // names always open a section, but they do not move `furthest`.
        if (const auto name = markerName(line)) {
            const auto rank = knownSectionRank(*name);
            if (!rank || !furthest || *rank >= *furthest) {
                if (rank) {
                    furthest = rank;
                }
                current = &sections[std::string(*name)];
                // A repeated marker of the same name replaces the lines gathered under the earlier
                // one.
                current->clear();
                return;
            }
        }
        // Lines before the first marker and blank lines are dropped; the views kept point into
        // `text`, which must outlive the result.
        if (current && !allMembers(line, CharacterSet::whitespaces)) {
            current->push_back(line);
        }
    });
    return sections;
}

// Double quotes only toggle quoting and are not kept, so commas inside them stay in the field.
// Every field is trimmed, and an empty line still gives one empty field. Example: `a, "b,c" ,d`
// gives a, b,c and d.
std::vector<std::string> parseCSV(std::string_view line) {
    std::vector<std::string> fields;
    std::string field;
    bool inQuotes = false;
    const auto finish = [&] {
        fields.push_back(std::string(trimView(field, CharacterSet::whitespaces)));
        field.clear();
    };
    for (const char c : line) {
        if (c == '"') {
            inQuotes = !inQuotes;
        } else if (c == ',' && !inQuotes) {
            finish();
        } else {
            field.push_back(c);
        }
    }
    finish();
    return fields;
}

std::optional<double> numeric(std::string_view field) {
    std::string text(field);
    // Units are removed anywhere in the field, not only as suffixes. Example: "9052 MiB" becomes
    // "9052 ", then "9052" after trimming, then 9052.
    removeAll(text, "MiB");
    removeAll(text, "W");
    removeAll(text, "%");
    const std::string_view value = trimView(text, CharacterSet::whitespacesAndNewlines);
    // The N/A check ignores case; "[Not Supported]" must match exactly.
    if (asciiLowercased(value) == "n/a" || value == "[Not Supported]") {
        return std::nullopt;
    }
    return parseDouble(value);
}

std::optional<GPUDevice> parseGPU(std::string_view line) {
    std::vector<std::string> fields = parseCSV(line);
    // Rows with fewer than ten fields are skipped and extra fields are ignored. Index, utilization
    // and both memory values are required; temperature and power may be absent.
    if (fields.size() < 10) {
        return std::nullopt;
    }
    const auto index = parseInt64(fields[0]);
    const auto utilization = numeric(fields[3]);
    const auto memoryUsed = numeric(fields[4]);
    const auto memoryTotal = numeric(fields[5]);
    if (!index || !utilization || !memoryUsed || !memoryTotal) {
        return std::nullopt;
    }
    GPUDevice gpu;
    gpu.index = *index;
    gpu.uuid = std::move(fields[1]);
    gpu.name = std::move(fields[2]);
    gpu.utilization = *utilization;
    gpu.memoryUsedMiB = *memoryUsed;
    gpu.memoryTotalMiB = *memoryTotal;
    gpu.temperatureCelsius = numeric(fields[6]);
    gpu.powerDrawWatts = numeric(fields[7]);
    gpu.powerLimitWatts = numeric(fields[8]);
    gpu.driverVersion = std::move(fields[9]);
    return gpu;
}

std::optional<PSRow> parsePS(std::string_view line) {
    std::vector<std::string_view> pieces;
    std::size_t pieceStart = 0;
    std::size_t pos = 0;
    std::string_view rest;
    bool hasRest = false;
    // Splits on Unicode white space into pid, user and elapsed. Runs of blanks give no empty
    // pieces because of the `start > pieceStart` test.
    while (pos < line.size()) {
        const std::size_t start = pos;
        if (!isMember(nextCodePoint(line, pos), CharacterSet::unicodeWhiteSpace)) {
            continue;
        }
        if (start > pieceStart) {
            pieces.push_back(line.substr(pieceStart, start - pieceStart));
        }
        pieceStart = pos;
        // Once three pieces exist, the command is everything after the blank that ended the third,
        // taken as is with any further blanks. Example: "100000 researcher0   3725
        // /opt/conda/bin/python3 -u" gives pid 100000, user researcher0, elapsed 3725 and that
        // command.
        if (pieces.size() == 3) {
            rest = line.substr(pos);
            hasRest = true;
            break;
        }
    }
    if (!hasRest && pieceStart < line.size()) {
        pieces.push_back(line.substr(pieceStart));
    }
    // Only the pid must parse; an elapsed value that is not a number leaves `elapsed` empty but
    // keeps the row, and a line of exactly three pieces has an empty command.
    if (pieces.size() < 3) {
        return std::nullopt;
    }
    const auto pid = parseInt64(pieces[0]);
    if (!pid) {
        return std::nullopt;
    }
    PSRow row;
    row.pid = *pid;
    row.user = pieces[1];
    row.elapsed = parseInt64(pieces[2]);
    row.command = hasRest ? rest : std::string_view{};
    return row;
}

std::optional<CWDRow> parseCWD(std::string_view line) {
    // Only the first tab splits, so tabs inside the path are kept; the path must not be empty.
    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) {
        return std::nullopt;
    }
    const auto pid = parseInt64(line.substr(0, tab));
    const std::string_view path = line.substr(tab + 1);
    if (!pid || path.empty()) {
        return std::nullopt;
    }
    return CWDRow{*pid, path};
}

HostSnapshot parse(std::string_view output, const UUID& serverID, std::int64_t latencyMilliseconds, Date capturedAt) {
    // `repaired` holds the text that every section line, PS row and CWD path views into, so it
    // must live until the snapshot is built.
    std::string repaired;
    if (!isValidUtf8(output)) {
        repaired = repairUtf8(output);
        output = repaired;
    }
    const Sections sections = splitSections(output);
    const auto gpuSection = sections.find("GPU");
    if (gpuSection == sections.end()) {
        // A missing GPU section throws, but a GPU section with no usable rows throws noGPUData
        // with its lines joined by line feeds.
        throw NVIDIAOutputParserError::missingSection();
    }
    std::vector<GPUDevice> gpus;
    for (const auto line : gpuSection->second) {
        if (auto gpu = parseGPU(line)) {
            gpus.push_back(std::move(*gpu));
        }
    }
    if (gpus.empty()) {
        std::string raw;
        for (const auto line : gpuSection->second) {
            raw.append(raw.empty() ? "" : "\n").append(line);
        }
        throw NVIDIAOutputParserError::noGPUData(std::move(raw));
    }

    // Repeated keys keep their first occurrence.
    std::unordered_map<std::int64_t, PSRow> psRows;
    for (const auto line : sectionLines(sections, "PS")) {
        if (const auto row = parsePS(line)) {
            psRows.try_emplace(row->pid, *row);
        }
    }
    std::unordered_map<std::int64_t, std::string_view> paths;
    for (const auto line : sectionLines(sections, "CWD")) {
        if (const auto row = parseCWD(line)) {
            paths.try_emplace(row->pid, row->path);
        }
    }
    // The keys view the uuid strings inside `gpus`, which stays unchanged until it is moved into
    // the snapshot below; the first GPU with a given uuid wins.
    std::unordered_map<std::string_view, std::int64_t> gpuIndexByUUID;
    for (const auto& gpu : gpus) {
        gpuIndexByUUID.try_emplace(gpu.uuid, gpu.index);
    }

    std::vector<GPUProcessRecord> processes;
    for (const auto line : sectionLines(sections, "PROCESSES")) {
        std::vector<std::string> fields = parseCSV(line);
        if (fields.size() < 4) {
            continue;
        }
        const auto pid = parseInt64(fields[1]);
        const auto memory = numeric(fields[3]);
        if (!pid || !memory) {
            continue;
        }
        GPUProcessRecord record;
        // The lookup must come before fields[0] is moved into the record. A UUID with no GPU row
        // gives index -1.
        const auto gpu = gpuIndexByUUID.find(fields[0]);
        record.gpuIndex = gpu == gpuIndexByUUID.end() ? -1 : gpu->second;
        record.gpuUUID = std::move(fields[0]);
        record.pid = *pid;
        record.processName = std::move(fields[2]);
        record.usedMemoryMiB = *memory;
        // Rows with a pid that has no PS or CWD row keep those fields unset.
        if (const auto ps = psRows.find(*pid); ps != psRows.end()) {
            record.user = std::string(ps->second.user);
            record.elapsedSeconds = ps->second.elapsed;
            record.command = std::string(ps->second.command);
        }
        if (const auto path = paths.find(*pid); path != paths.end()) {
            record.workingDirectory = std::string(path->second);
        }
        processes.push_back(std::move(record));
    }

    std::string hostname;
    // Only the first non-blank line of the HOST section is used; without one, the name is
    // "unknown".
    if (const auto& hostLines = sectionLines(sections, "HOST"); !hostLines.empty()) {
        hostname = trimView(hostLines.front(), CharacterSet::whitespacesAndNewlines);
    }
    if (hostname.empty()) {
        hostname = "unknown";
    }
    return HostSnapshot(serverID, std::move(hostname), capturedAt, latencyMilliseconds, std::move(gpus),
                        std::move(processes));
}

} // namespace baseline

namespace {

using halvorin::NVIDIAOutputParser;

// Eight GPU rows, then 200 process rows with pids 100000 to 100199 spread round-robin over the
// GPUs, and a PS row and a CWD row for each of those pids.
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

// Its UUID "GPU-a" is the one used by the hostile answers' process rows, so those rows resolve to
// GPU 0.
const std::string kGPURow = "0, GPU-a, NVIDIA H100 80GB HBM3, 97, 78112, 81559, 71, 612.45, 700.00, 550.54.15\n";

// A memory field of `bytes` bytes made of units, which the parse must strip.
std::string hugeFieldAnswer(std::size_t bytes) {
    std::string units;
    units.reserve(bytes);
    // Example: at 64 KiB this appends 65536 / 4 = 16384 repetitions of "MiB%", and numeric strips
    // them all, leaving 9052.
    while (units.size() + 4 <= bytes) {
        units += "MiB%";
    }
    return "__HALVORIN_GPU__\n" + kGPURow + "__HALVORIN_PROCESSES__\nGPU-a, 42, python, 9052" + units + "\n";
}

// One process line of `bytes` bytes: a name full of commas and blanks.
std::string hugeLineAnswer(std::size_t bytes) {
    std::string line = "GPU-a, 42, ";
    while (line.size() + 3 <= bytes) {
        line += " a,";
    }
    // The line is placed under the PS marker, so after pid 42, user and elapsed 5 the whole rest
    // becomes the command of one row.
    return "__HALVORIN_GPU__\n" + kGPURow + "__HALVORIN_PS__\n42 user 5 " + line + "\n";
}

// `bytes` bytes of short lines: process lines for half of it (far more than a snapshot keeps), then PS lines and
// blank CR LF pairs.
std::string manyLinesAnswer(std::size_t bytes) {
    std::string text = "__HALVORIN_GPU__\n" + kGPURow + "__HALVORIN_PROCESSES__\n";
    // A process row here is at most 16 bytes, so the guard keeps this half at or below bytes / 2.
    // The step 7919 shares no factor with 100000, so the pids run through all 100000 values before
    // repeating; at 16 MiB the rows outnumber them and pids repeat.
    for (int pid = 0; text.size() + 16 <= bytes / 2; pid = (pid + 7919) % 100000) {
        text += "GPU-a," + std::to_string(pid) + ",p,1\n";
    }
    text += "__HALVORIN_PS__\n";
    for (int pid = 0; text.size() + 16 <= bytes; pid = (pid + 7919) % 100000) {
        text += std::to_string(pid) + " u 2 c\r\n";
    }
    return text;
}

// currentTrustingEncoding passes Encoding::validUTF8, the form ParsedAnswers in CoordinatorBench
// uses for its parses.
enum class Parser { current, currentTrustingEncoding, before };

// The parser, the server id and the answer are built outside the timed loop, so each iteration
// times one parse of the same text.
void runParse(benchmark::State& state, const std::string& answer, Parser which) {
    const NVIDIAOutputParser parser;
    const halvorin::UUID server = halvorin::UUID::random();
    for (auto _ : state) {
        switch (which) {
        case Parser::current:
            benchmark::DoNotOptimize(parser.parse(answer, server, 10, halvorin::Date{}));
            break;
        case Parser::currentTrustingEncoding:
            benchmark::DoNotOptimize(
                parser.parse(answer, server, 10, halvorin::Date{}, {}, NVIDIAOutputParser::Encoding::validUTF8));
            break;
        case Parser::before:
            benchmark::DoNotOptimize(baseline::parse(answer, server, 10, halvorin::Date{}));
            break;
        }
    }
    // The bytes count makes the reported rate bytes per second, comparable across shapes and
    // sizes; answerBytes records the real length, which includes the marker and GPU row prefix.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer.size()));
    state.counters["answerBytes"] = static_cast<double>(answer.size());
}

void largeAnswerParse(benchmark::State& state, Parser which) {
    runParse(state, largeAnswer(), which);
}

void hugeField(benchmark::State& state, Parser which) {
    runParse(state, hugeFieldAnswer(static_cast<std::size_t>(state.range(0))), which);
}

void hugeLine(benchmark::State& state, Parser which) {
    runParse(state, hugeLineAnswer(static_cast<std::size_t>(state.range(0))), which);
}

void manyLines(benchmark::State& state, Parser which) {
    runParse(state, manyLinesAnswer(static_cast<std::size_t>(state.range(0))), which);
}

// Registered names join function, tag and argument, such as "hugeField/now/1048576".
BENCHMARK_CAPTURE(largeAnswerParse, before, Parser::before)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(largeAnswerParse, now, Parser::current)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(largeAnswerParse, nowFromTheRunner, Parser::currentTrustingEncoding)->Unit(benchmark::kMicrosecond);

// Example: 64 * kKiB = 65536 and 16 * kMiB = 16777216 bytes, passed to the shape builders as
// state.range(0).
constexpr std::int64_t kKiB = 1024;
constexpr std::int64_t kMiB = 1024 * kKiB;

// The former parser is quadratic in the huge field, so it is measured at small sizes only.
BENCHMARK_CAPTURE(hugeField, before, Parser::before)
    ->Arg(64 * kKiB)
    ->Arg(256 * kKiB)
    ->Arg(kMiB)
    ->Unit(benchmark::kMillisecond);
// Runs the largest sizes, 16 MiB here, against the 1 MiB cap of the baseline's registration above.
BENCHMARK_CAPTURE(hugeField, now, Parser::current)
    ->Arg(64 * kKiB)
    ->Arg(kMiB)
    ->Arg(16 * kMiB)
    ->Unit(benchmark::kMillisecond);
// The baseline gets only the 1 MiB size for the long line and the short lines, so those sizes are
// the ones both parsers share.
BENCHMARK_CAPTURE(hugeLine, before, Parser::before)->Arg(kMiB)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(hugeLine, now, Parser::current)->Arg(kMiB)->Arg(16 * kMiB)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(manyLines, before, Parser::before)->Arg(kMiB)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(manyLines, now, Parser::current)->Arg(kMiB)->Arg(16 * kMiB)->Unit(benchmark::kMillisecond);

} // namespace

// Supplies main, which reads the benchmark flags and runs every capture registered above.
BENCHMARK_MAIN();
