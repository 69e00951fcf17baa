#include "core/NVIDIAOutputParser.h"

#include "core/Numbers.h"
#include "core/Text.h"

#include <algorithm>
#include <iterator>

namespace halvorin {

namespace {

constexpr std::string_view kMarkerPrefix = "__HALVORIN_";
constexpr std::string_view kMarkerSuffix = "__";
constexpr std::size_t kDescriptionCharacters = 180;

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
        if (c >= 0x20 && c < 0x80) {
            ++pos;
            continue;
        }
        if (isMember(nextCodePoint(text, pos), CharacterSet::newlines)) {
            visit(text.substr(lineStart, start - lineStart));
            lineStart = pos;
        }
    }
    visit(text.substr(lineStart));
}

bool allMembers(std::string_view text, CharacterSet set) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (!isMember(nextCodePoint(text, pos), set)) {
            return false;
        }
    }
    return true;
}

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

std::optional<std::size_t> knownSectionRank(std::string_view name) {
    const auto& order = NVIDIAOutputParser::kSectionOrder;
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
    if (rest.size() < kMarkerSuffix.size()) {
        return std::string_view{};
    }
    return rest.substr(0, rest.size() - kMarkerSuffix.size());
}

void removeAll(std::string& text, std::string_view unit) {
    for (std::size_t at = text.find(unit); at != std::string::npos; at = text.find(unit, at)) {
        text.erase(at, unit.size());
    }
}

const std::vector<std::string_view>& sectionLines(const NVIDIAOutputParser::Sections& sections, const char* name) {
    static const std::vector<std::string_view> kNone;
    const auto it = sections.find(name);
    return it == sections.end() ? kNone : it->second;
}

std::string describeNoGPUData(const std::string& gpuSection) {
    return "GPU 정보를 읽지 못했습니다: " + graphemePrefix(gpuSection, kDescriptionCharacters);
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

NVIDIAOutputParser::Sections NVIDIAOutputParser::splitSections(std::string_view text) {
    Sections sections;
    std::vector<std::string_view>* current = nullptr;
    std::optional<std::size_t> furthest;
    forEachLine(text, [&](std::string_view line) {
        if (const auto name = markerName(line)) {
            const auto rank = knownSectionRank(*name);
            if (!rank || !furthest || *rank >= *furthest) {
                if (rank) {
                    furthest = rank;
                }
                current = &sections[std::string(*name)];
                current->clear();
                return;
            }
        }
        if (current && !allMembers(line, CharacterSet::whitespaces)) {
            current->push_back(line);
        }
    });
    return sections;
}

std::vector<std::string> NVIDIAOutputParser::parseCSV(std::string_view line) {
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

std::optional<double> NVIDIAOutputParser::numeric(std::string_view field) {
    std::string text(field);
    removeAll(text, "MiB");
    removeAll(text, "W");
    removeAll(text, "%");
    const std::string_view value = trimView(text, CharacterSet::whitespacesAndNewlines);
    if (asciiLowercased(value) == "n/a" || value == "[Not Supported]") {
        return std::nullopt;
    }
    return parseDouble(value);
}

std::optional<GPUDevice> NVIDIAOutputParser::parseGPU(std::string_view line) {
    std::vector<std::string> fields = parseCSV(line);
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

std::optional<NVIDIAOutputParser::PSRow> NVIDIAOutputParser::parsePS(std::string_view line) {
    std::vector<std::string_view> pieces;
    std::size_t pieceStart = 0;
    std::size_t pos = 0;
    std::string_view rest;
    bool hasRest = false;
    while (pos < line.size()) {
        const std::size_t start = pos;
        if (!isMember(nextCodePoint(line, pos), CharacterSet::unicodeWhiteSpace)) {
            continue;
        }
        if (start > pieceStart) {
            pieces.push_back(line.substr(pieceStart, start - pieceStart));
        }
        pieceStart = pos;
        if (pieces.size() == 3) {
            rest = line.substr(pos);
            hasRest = true;
            break;
        }
    }
    if (!hasRest && pieceStart < line.size()) {
        pieces.push_back(line.substr(pieceStart));
    }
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

std::optional<NVIDIAOutputParser::CWDRow> NVIDIAOutputParser::parseCWD(std::string_view line) {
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

HostSnapshot NVIDIAOutputParser::parse(std::string_view output, const UUID& serverID, std::int64_t latencyMilliseconds,
                                       Date capturedAt) const {
    std::string repaired;
    if (!isValidUtf8(output)) {
        repaired = repairUtf8(output);
        output = repaired;
    }
    const Sections sections = splitSections(output);
    const auto gpuSection = sections.find("GPU");
    if (gpuSection == sections.end()) {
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
        const auto gpu = gpuIndexByUUID.find(fields[0]);
        record.gpuIndex = gpu == gpuIndexByUUID.end() ? -1 : gpu->second;
        record.gpuUUID = std::move(fields[0]);
        record.pid = *pid;
        record.processName = std::move(fields[2]);
        record.usedMemoryMiB = *memory;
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
    if (const auto& hostLines = sectionLines(sections, "HOST"); !hostLines.empty()) {
        hostname = trimView(hostLines.front(), CharacterSet::whitespacesAndNewlines);
    }
    if (hostname.empty()) {
        hostname = "unknown";
    }
    return HostSnapshot(serverID, std::move(hostname), capturedAt, latencyMilliseconds, std::move(gpus),
                        std::move(processes));
}

} // namespace halvorin
