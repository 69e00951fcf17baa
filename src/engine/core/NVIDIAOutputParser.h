#pragma once

#include "core/Date.h"
#include "core/Model.h"
#include "core/UUID.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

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
    // A snapshot keeps at most this many GPUs and processes; no real node comes near either figure, and the rest of a
    // larger answer is dropped. The GPUs kept are the first in display order; so are the processes, but those of
    // the kept GPUs come before any other (a process whose GPU the snapshot does not hold only fills what is left).
    static constexpr std::size_t kMaxGPUs = 64;
    static constexpr std::size_t kMaxProcesses = 4096;
    // The host name and each text field of a GPU or a process (UUID, name, driver version, user, command, working
    // directory) keep at most this many bytes, cut at a character boundary.
    static constexpr std::size_t kMaxFieldBytes = 16 * 1024;

    // Whether the answer is known to be valid UTF-8 already (the runner's output is), so the parse need not check it.
    enum class Encoding { unchecked, validUTF8 };

    // `markerToken` is the poll's own token: when it is not empty, only "__HALVORIN_<name>_<token>__" opens a section
    // and a marker without it is an ordinary line; when empty, the marker is "__HALVORIN_<name>__".
    HostSnapshot parse(std::string_view output, const UUID& serverID, std::int64_t latencyMilliseconds, Date capturedAt,
                       std::string_view markerToken = {}, Encoding encoding = Encoding::unchecked) const;
};

} // namespace halvorin
