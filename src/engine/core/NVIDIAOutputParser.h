#pragma once

#include "core/Date.h"
#include "core/Model.h"
#include "core/UUID.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace halvorin {

class NVIDIAOutputParserError : public std::runtime_error {
public:
    enum class Kind { noGPUData, missingSection };

    static NVIDIAOutputParserError noGPUData(std::string gpuSection);
    static NVIDIAOutputParserError missingSection();

    Kind kind() const { return m_kind; }
    // The raw GPU section, for noGPUData.
    const std::string& gpuSection() const { return m_gpuSection; }
    std::string errorDescription() const { return what(); }

private:
    NVIDIAOutputParserError(Kind kind, std::string gpuSection, const std::string& description);

    Kind m_kind;
    std::string m_gpuSection;
};

// Turns the marker-sectioned answer of the collection command into a snapshot. Rows that do not read are skipped;
// only a missing GPU section or one without a readable GPU fails. Stateless: any number of parses may run at once.
// Linear in the answer: one pass per line and per field, whatever the server prints.
class NVIDIAOutputParser {
public:
    // A snapshot keeps at most this many GPUs and processes, the first ones in display order; no real node comes
    // near either figure, and the rest of a larger answer is dropped.
    static constexpr std::size_t kMaxGPUs = 64;
    static constexpr std::size_t kMaxProcesses = 4096;

    // Whether the answer is known to be valid UTF-8 already (the runner's output is), so the parse need not check it.
    enum class Encoding { unchecked, validUTF8 };

    // The sections in the order the collection command prints them. Text from the server can hold line ends, so a
    // marker of a section earlier than the furthest one reached is an ordinary line, never a new section.
    static constexpr std::string_view kSectionOrder[] = {"HOST", "GPU", "PROCESSES", "PS", "CWD"};

    using Sections = std::unordered_map<std::string, std::vector<std::string_view>>;

    struct PSRow {
        std::int64_t pid = 0;
        std::string_view user;
        std::optional<std::int64_t> elapsed;
        std::string_view command;
    };

    struct CWDRow {
        std::int64_t pid = 0;
        std::string_view path;
    };

    // `markerToken` is the poll's own token: when it is not empty, only "__HALVORIN_<name>_<token>__" opens a section
    // and a marker without it is an ordinary line; when empty, the marker is "__HALVORIN_<name>__".
    HostSnapshot parse(std::string_view output, const UUID& serverID, std::int64_t latencyMilliseconds, Date capturedAt,
                       std::string_view markerToken = {}, Encoding encoding = Encoding::unchecked) const;

    // The steps, each a pure function of valid UTF-8 text; views point into the argument.
    static Sections splitSections(std::string_view text, std::string_view markerToken = {});
    // The section name of a marker line, or none when `line` is no marker.
    static std::optional<std::string_view> markerName(std::string_view line, std::string_view markerToken);
    static std::vector<std::string> parseCSV(std::string_view line);
    // A finite reading, or none: placeholders, other text and values that are not finite (nan, inf, 1e400) do not
    // read.
    static std::optional<double> numeric(std::string_view field);
    static std::optional<GPUDevice> parseGPU(std::string_view line);
    static std::optional<PSRow> parsePS(std::string_view line);
    static std::optional<CWDRow> parseCWD(std::string_view line);
};

} // namespace halvorin
