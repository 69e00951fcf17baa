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
class NVIDIAOutputParser {
public:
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

    HostSnapshot parse(std::string_view output, const UUID& serverID, std::int64_t latencyMilliseconds,
                       Date capturedAt) const;

    // The steps, each a pure function of valid UTF-8 text; views point into the argument.
    static Sections splitSections(std::string_view text);
    static std::vector<std::string> parseCSV(std::string_view line);
    static std::optional<double> numeric(std::string_view field);
    static std::optional<GPUDevice> parseGPU(std::string_view line);
    static std::optional<PSRow> parsePS(std::string_view line);
    static std::optional<CWDRow> parseCWD(std::string_view line);
};

} // namespace halvorin
