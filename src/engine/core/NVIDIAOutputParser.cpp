#include "core/NVIDIAOutputParser.h"

#include "core/NVIDIAOutputParserSteps.h"
#include "core/Numbers.h"
#include "core/Text.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <iterator>

namespace halvorin {

namespace {

using namespace nvidia;

constexpr std::string_view kMarkerPrefix = "__HALVORIN_";
constexpr std::size_t kDescriptionCharacters = 180;

enum SectionIndex : std::size_t { kHost, kGPU, kProcesses, kPS, kCWD, kSectionCount };

std::optional<std::size_t> knownSectionRank(std::string_view name) {
    const auto& order = kSectionOrder;
    const auto it = std::find(std::begin(order), std::end(order), name);
    if (it == std::end(order)) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(it - std::begin(order));
}

std::string markerSuffix(std::string_view token) {
    return token.empty() ? std::string("__") : "_" + std::string(token) + "__";
}

std::optional<std::string_view> markerNameWithSuffix(std::string_view line, std::string_view suffix) {
    if (line.empty() || line.front() != '_' || !line.starts_with(kMarkerPrefix) || !line.ends_with(suffix)) {
        return std::nullopt;
    }
    const std::string_view rest = line.substr(kMarkerPrefix.size());
    if (rest.size() < suffix.size()) {
        return std::string_view{};
    }
    return rest.substr(0, rest.size() - suffix.size());
}

// Walks the lines of `text`, calling onMarker(name, rank) for each marker that opens a section and onLine(line) for
// each non-blank line after the first marker. A known section's marker that comes after a later known section's is
// an ordinary line: text from the server can hold line ends, but it cannot move the parse backwards.
template <typename OnMarker, typename OnLine>
void walkSections(std::string_view text, std::string_view token, OnMarker&& onMarker, OnLine&& onLine) {
    const std::string suffix = markerSuffix(token);
    std::optional<std::size_t> furthest;
    bool opened = false;
    forEachLine(text, [&](std::string_view line) {
        if (const auto name = markerNameWithSuffix(line, suffix)) {
            const auto rank = knownSectionRank(*name);
            if (!rank || !furthest || *rank >= *furthest) {
                if (rank) {
                    furthest = rank;
                }
                opened = true;
                onMarker(*name, rank);
                return;
            }
        }
        if (opened && !allMembers(line, CharacterSet::whitespaces)) {
            onLine(line);
        }
    });
}

// Copies `field` without any "MiB", "W" or "%", in one pass. Removing each unit in turn gives the same text: "W" and
// "%" are single characters, and a "MiB" that only their removal would join was never seen by the first removal.
std::string withoutUnits(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        const char c = field[i];
        if (c == 'M' && field.substr(i, 3) == "MiB") {
            i += 2;
        } else if (c != 'W' && c != '%') {
            out.push_back(c);
        }
    }
    return out;
}

bool isNotAvailable(std::string_view value) {
    return (value.size() == 3 && asciiLowercased(value) == "n/a") || value == "[Not Supported]";
}

// Keeps the first `limit` items in `before` order, ties in the order they came. Called whenever the vector reaches
// twice the limit and once at the end, so a hostile answer costs n log(limit) and never holds more than 2 x limit.
template <typename T, typename Before> void keepFirst(std::vector<T>& items, std::size_t limit, Before before) {
    // What an earlier cut kept is sorted already; only the newcomers are sorted and merged in.
    const auto sortedEnd = std::is_sorted_until(items.begin(), items.end(), before);
    if (sortedEnd != items.end()) {
        std::stable_sort(sortedEnd, items.end(), before);
        std::inplace_merge(items.begin(), sortedEnd, items.end(), before);
    }
    if (items.size() > limit) {
        items.erase(items.begin() + static_cast<std::ptrdiff_t>(limit), items.end());
    }
}

bool gpuBefore(const GPUDevice& a, const GPUDevice& b) {
    return a.index < b.index;
}

std::vector<GPUDevice> readGPUs(const std::vector<std::string_view>& lines) {
    std::vector<GPUDevice> gpus;
    for (const auto line : lines) {
        if (auto gpu = parseGPU(line)) {
            gpus.push_back(std::move(*gpu));
            if (gpus.size() == 2 * NVIDIAOutputParser::kMaxGPUs) {
                keepFirst(gpus, NVIDIAOutputParser::kMaxGPUs, gpuBefore);
            }
        }
    }
    keepFirst(gpus, NVIDIAOutputParser::kMaxGPUs, gpuBefore);
    return gpus;
}

// A process line as read; its texts stay views until the record is built.
struct ProcessRow {
    std::int64_t gpuIndex = -1;
    bool attached = false; // whether gpuUUID names a GPU of the snapshot
    std::int64_t pid = 0;
    std::string_view gpuUUID;
    std::string_view processName;
    double usedMemoryMiB = 0;
};

bool processBefore(const ProcessRow& a, const ProcessRow& b) {
    return a.gpuIndex != b.gpuIndex ? a.gpuIndex < b.gpuIndex : a.pid < b.pid;
}

// The order of the cut: processes of the snapshot's GPUs first, so that rows for GPUs it does not hold (unknown ones,
// or those beyond the GPU limit) can never push them out; then display order.
bool processKeptBefore(const ProcessRow& a, const ProcessRow& b) {
    return a.attached != b.attached ? a.attached : processBefore(a, b);
}

// A text field as a snapshot keeps it. `field` is valid UTF-8, so the cut leaves valid UTF-8.
std::string_view keptText(std::string_view field) {
    return utf8Prefix(field, NVIDIAOutputParser::kMaxFieldBytes);
}

// The readable process lines, the first kMaxProcesses in the order of the cut, handed back in display order. Fields of
// a quoted line live in `quoted`.
std::vector<ProcessRow> readProcessRows(const std::vector<std::string_view>& lines, const std::vector<GPUDevice>& gpus,
                                        std::deque<std::string>& quoted) {
    // The first GPU in display order wins a repeated UUID.
    std::unordered_map<std::string_view, std::int64_t> gpuIndexByUUID;
    for (const auto& gpu : gpus) {
        gpuIndexByUUID.try_emplace(gpu.uuid, gpu.index);
    }
    std::vector<ProcessRow> rows;
    for (const auto line : lines) {
        CSVLine<4> csv(line);
        if (csv.count < 4) {
            continue;
        }
        const auto pid = parseInt64(csv.fields[1]);
        const auto memory = numeric(csv.fields[3]);
        if (!pid || !memory) {
            continue;
        }
        ProcessRow row{-1, false, *pid, keptText(csv.fields[0]), keptText(csv.fields[2]), *memory};
        if (!csv.owned.empty()) {
            row.gpuUUID = quoted.emplace_back(row.gpuUUID);
            row.processName = quoted.emplace_back(row.processName);
        }
        const auto gpu = gpuIndexByUUID.find(row.gpuUUID);
        row.attached = gpu != gpuIndexByUUID.end();
        row.gpuIndex = row.attached ? gpu->second : -1;
        rows.push_back(row);
        if (rows.size() == 2 * NVIDIAOutputParser::kMaxProcesses) {
            keepFirst(rows, NVIDIAOutputParser::kMaxProcesses, processKeptBefore);
        }
    }
    keepFirst(rows, NVIDIAOutputParser::kMaxProcesses, processKeptBefore);
    std::stable_sort(rows.begin(), rows.end(), processBefore);
    return rows;
}

// Builds the records of the kept rows, completed from the PS and CWD rows of their pids; a repeated pid keeps its
// first row. Only rows of kept pids are held.
std::vector<GPUProcessRecord> buildProcesses(const std::vector<ProcessRow>& rows,
                                             const std::vector<std::string_view>& psLines,
                                             const std::vector<std::string_view>& cwdLines) {
    if (rows.empty()) {
        return {};
    }
    std::vector<std::int64_t> pids;
    pids.reserve(rows.size());
    for (const auto& row : rows) {
        pids.push_back(row.pid);
    }
    std::sort(pids.begin(), pids.end());
    pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
    const auto slot = [&pids](std::int64_t pid) -> std::optional<std::size_t> {
        const auto it = std::lower_bound(pids.begin(), pids.end(), pid);
        return it != pids.end() && *it == pid ? std::optional<std::size_t>(it - pids.begin()) : std::nullopt;
    };
    std::vector<std::optional<PSRow>> psRows(pids.size());
    std::vector<std::optional<std::string_view>> paths(pids.size());
    for (const auto line : psLines) {
        if (const auto row = parsePS(line)) {
            if (const auto at = slot(row->pid); at && !psRows[*at]) {
                psRows[*at] = *row;
            }
        }
    }
    for (const auto line : cwdLines) {
        if (const auto row = parseCWD(line)) {
            if (const auto at = slot(row->pid); at && !paths[*at]) {
                paths[*at] = row->path;
            }
        }
    }
    std::vector<GPUProcessRecord> processes(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const ProcessRow& row = rows[i];
        GPUProcessRecord& record = processes[i];
        record.gpuUUID = row.gpuUUID;
        record.gpuIndex = row.gpuIndex;
        record.pid = row.pid;
        record.processName = row.processName;
        record.usedMemoryMiB = row.usedMemoryMiB;
        const std::size_t at = *slot(row.pid);
        if (const auto& ps = psRows[at]) {
            record.user.emplace(keptText(ps->user));
            record.elapsedSeconds = ps->elapsed;
            record.command.emplace(keptText(ps->command));
        }
        if (const auto& path = paths[at]) {
            record.workingDirectory.emplace(keptText(*path));
        }
    }
    return processes;
}

std::string joinedLines(const std::vector<std::string_view>& lines) {
    std::size_t size = 0;
    for (const auto line : lines) {
        size += line.size() + 1;
    }
    std::string raw;
    raw.reserve(size);
    for (const auto line : lines) {
        raw.append(raw.empty() ? "" : "\n").append(line);
    }
    return raw;
}

std::string describeNoGPUData(const std::string& gpuSection) {
    // Only the section's first 4 KiB are converted and counted, however long it is.
    return "GPU 정보를 읽지 못했습니다: " +
           graphemePrefix(descriptionExcerpt(gpuSection, false), kDescriptionCharacters);
}

} // namespace

NVIDIAOutputParserError::NVIDIAOutputParserError(Kind kind, std::string gpuSection, const std::string& description)
    : std::runtime_error(description)
    , m_kind(kind)
    , m_gpuSection(std::move(gpuSection)) {}

NVIDIAOutputParserError NVIDIAOutputParserError::noGPUData(std::string gpuSection) {
    const std::string description = describeNoGPUData(gpuSection);
    return NVIDIAOutputParserError(Kind::noGPUData, std::move(gpuSection), description);
}

NVIDIAOutputParserError NVIDIAOutputParserError::missingSection() {
    return NVIDIAOutputParserError(Kind::missingSection, {}, "서버 응답에서 Halvorin 데이터 구간을 찾지 못했습니다.");
}

namespace nvidia {

std::optional<std::string_view> markerName(std::string_view line, std::string_view markerToken) {
    return markerNameWithSuffix(line, markerSuffix(markerToken));
}

Sections splitSections(std::string_view text, std::string_view markerToken) {
    Sections sections;
    std::vector<std::string_view>* current = nullptr;
    walkSections(
        text, markerToken,
        [&](std::string_view name, std::optional<std::size_t>) {
            current = &sections[std::string(name)];
            current->clear();
        },
        [&](std::string_view line) { current->push_back(line); });
    return sections;
}

std::vector<std::string> parseCSV(std::string_view line) {
    std::vector<std::string> fields;
    forEachQuotedField(
        line, [&](const std::string& field) { fields.emplace_back(trimmedView(field, CharacterSet::whitespaces)); });
    return fields;
}

std::optional<double> numeric(std::string_view field) {
    std::string stripped;
    if (std::any_of(field.begin(), field.end(), [](char c) { return c == 'M' || c == 'W' || c == '%'; })) {
        stripped = withoutUnits(field);
        field = stripped;
    }
    const std::string_view value = trimmedView(field, CharacterSet::whitespacesAndNewlines);
    if (isNotAvailable(value)) {
        return std::nullopt;
    }
    const auto number = parseDouble(value);
    if (!number || !std::isfinite(*number)) {
        return std::nullopt;
    }
    return number;
}

std::optional<GPUDevice> parseGPU(std::string_view line) {
    const CSVLine<10> csv(line);
    if (csv.count < 10) {
        return std::nullopt;
    }
    const auto& fields = csv.fields;
    const auto index = parseInt64(fields[0]);
    const auto utilization = numeric(fields[3]);
    const auto memoryUsed = numeric(fields[4]);
    const auto memoryTotal = numeric(fields[5]);
    if (!index || !utilization || !memoryUsed || !memoryTotal) {
        return std::nullopt;
    }
    GPUDevice gpu;
    gpu.index = *index;
    gpu.uuid = std::string(keptText(fields[1]));
    gpu.name = std::string(keptText(fields[2]));
    gpu.utilization = *utilization;
    gpu.memoryUsedMiB = *memoryUsed;
    gpu.memoryTotalMiB = *memoryTotal;
    gpu.temperatureCelsius = numeric(fields[6]);
    gpu.powerDrawWatts = numeric(fields[7]);
    gpu.powerLimitWatts = numeric(fields[8]);
    gpu.driverVersion = std::string(keptText(fields[9]));
    return gpu;
}

std::optional<PSRow> parsePS(std::string_view line) {
    std::array<std::string_view, 3> pieces;
    std::size_t count = 0;
    std::size_t pieceStart = 0;
    std::size_t pos = 0;
    std::optional<std::string_view> rest;
    const auto printableAscii = [&line](std::size_t at) {
        const auto c = static_cast<unsigned char>(line[at]);
        return c > 0x20 && c < 0x7F;
    };
    while (pos < line.size()) {
        const std::size_t start = pos;
        if (printableAscii(pos)) {
            // A run of printable ASCII holds no white space.
            while (++pos < line.size() && printableAscii(pos)) {
            }
            continue;
        }
        if (!memberAt(line, pos, CharacterSet::unicodeWhiteSpace)) {
            continue;
        }
        if (start > pieceStart) {
            pieces[count++] = line.substr(pieceStart, start - pieceStart);
            if (count == 3) {
                rest = line.substr(pos);
                break;
            }
        }
        // More blanks only move the start of the next piece (ps pads its columns with them).
        while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) {
            ++pos;
        }
        pieceStart = pos;
    }
    if (!rest && pieceStart < line.size()) {
        pieces[count++] = line.substr(pieceStart);
    }
    if (count < 3) {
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
    row.command = rest.value_or(std::string_view{});
    return row;
}

std::optional<CWDRow> parseCWD(std::string_view line) {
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

} // namespace nvidia

HostSnapshot NVIDIAOutputParser::parse(std::string_view output, const UUID& serverID, std::int64_t latencyMilliseconds,
                                       Date capturedAt, std::string_view markerToken, Encoding encoding) const {
    std::string repaired;
    if (encoding == Encoding::unchecked && !isValidUtf8(output)) {
        repaired = repairUtf8(output);
        output = repaired;
    }
    std::array<std::vector<std::string_view>, kSectionCount> sections;
    for (auto& lines : sections) {
        lines.reserve(64);
    }
    std::array<bool, kSectionCount> seen{};
    std::vector<std::string_view>* current = nullptr;
    walkSections(
        output, markerToken,
        [&](std::string_view, std::optional<std::size_t> rank) {
            current = rank ? &sections[*rank] : nullptr;
            if (rank) {
                current->clear();
                seen[*rank] = true;
            }
        },
        [&](std::string_view line) {
            if (current) {
                current->push_back(line);
            }
        });
    if (!seen[kGPU]) {
        throw NVIDIAOutputParserError::missingSection();
    }
    std::vector<GPUDevice> gpus = readGPUs(sections[kGPU]);
    if (gpus.empty()) {
        throw NVIDIAOutputParserError::noGPUData(joinedLines(sections[kGPU]));
    }
    std::deque<std::string> quoted;
    std::vector<GPUProcessRecord> processes =
        buildProcesses(readProcessRows(sections[kProcesses], gpus, quoted), sections[kPS], sections[kCWD]);

    std::string hostname;
    if (!sections[kHost].empty()) {
        hostname = keptText(trimmedView(sections[kHost].front(), CharacterSet::whitespacesAndNewlines));
    }
    if (hostname.empty()) {
        hostname = "unknown";
    }
    return HostSnapshot(serverID, std::move(hostname), capturedAt, latencyMilliseconds, std::move(gpus),
                        std::move(processes));
}

} // namespace halvorin
