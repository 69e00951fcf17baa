#include "core/ExperimentEventParser.h"

#include "core/Text.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halvorin::ExperimentEventParser {

namespace {

// Byte length of the line end that starts at `pos`, or 0. Matching bytes is exact even in ill-formed UTF-8:
// neither 0xC2 nor 0xE2 can continue a sequence, so they always begin the character they start.
std::size_t lineEndLength(std::string_view text, std::size_t pos) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte >= 0x0A && byte <= 0x0D) {
        return 1;
    }
    const std::string_view rest = text.substr(pos);
    if (rest.starts_with("\xC2\x85")) {
        return 2;
    }
    if (rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9")) {
        return 3;
    }
    return 0;
}

// The non-empty pieces between line ends, as views into `text`.
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t end = lineEndLength(text, pos);
        if (end == 0) {
            ++pos;
            continue;
        }
        if (pos > start) {
            pieces.push_back(text.substr(start, pos - start));
        }
        pos += end;
        start = pos;
    }
    if (pos > start) {
        pieces.push_back(text.substr(start));
    }
    return pieces;
}

std::size_t codePointLength(unsigned char lead) {
    if (lead < 0x80) {
        return 1;
    }
    if (lead < 0xE0) {
        return 2;
    }
    return lead < 0xF0 ? 3 : 4;
}

bool isBlank(std::string_view codePoint) {
    return isMember(decodeUtf8(codePoint).front(), CharacterSet::whitespacesAndNewlines);
}

// Valid UTF-8 without the white space and newlines at both ends; only the ends are decoded.
std::string_view trimmedLine(std::string_view line) {
    while (!line.empty()) {
        const std::size_t length = std::min(codePointLength(static_cast<unsigned char>(line.front())), line.size());
        if (!isBlank(line.substr(0, length))) {
            break;
        }
        line.remove_prefix(length);
    }
    while (!line.empty()) {
        std::size_t start = line.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(line[start]) & 0xC0) == 0x80) {
            --start;
        }
        if (!isBlank(line.substr(start))) {
            break;
        }
        line.remove_suffix(line.size() - start);
    }
    return line;
}

std::optional<std::string> cursorOf(const Json& line) {
    if (!line.is_object()) {
        return std::nullopt;
    }
    const auto type = line.find("type");
    const auto cursor = line.find("cursor");
    if (type == line.end() || cursor == line.end() || !type->is_string() || !cursor->is_string() ||
        type->get_ref<const std::string&>() != kCursorLineType) {
        return std::nullopt;
    }
    return cursor->get<std::string>();
}

std::optional<ExperimentEvent> acceptedEvent(const Json& line) {
    ExperimentEvent event = experimentEventFromAgentJson(line);
    if (event.schemaVersion != 1 || !event.kind()) {
        return std::nullopt;
    }
    return event;
}

// The text that run ids are ordered by: the NFC form, whose UTF-8 bytes compare in code-point order.
std::string sortKey(const std::string& runID) {
    if (std::all_of(runID.begin(), runID.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        return runID;
    }
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || nfc == nullptr) {
        return runID;
    }
    const icu::UnicodeString normalized = nfc->normalize(icu::UnicodeString::fromUTF8(runID), status);
    if (U_FAILURE(status)) {
        return runID;
    }
    std::string key;
    normalized.toUTF8String(key);
    return key;
}

std::vector<ExperimentEvent> sortedEvents(std::vector<ExperimentEvent> events) {
    struct Entry {
        std::string key;
        std::int64_t sequence;
        std::size_t index;
    };
    std::vector<Entry> entries;
    entries.reserve(events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
        entries.push_back(Entry{sortKey(events[i].runID), events[i].sequence, i});
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.key != b.key) {
            return a.key < b.key;
        }
        return a.sequence < b.sequence;
    });
    std::vector<ExperimentEvent> sorted;
    sorted.reserve(events.size());
    for (const Entry& entry : entries) {
        sorted.push_back(std::move(events[entry.index]));
    }
    return sorted;
}

} // namespace

ExperimentEventBatch parse(std::string_view text) {
    ExperimentEventBatch batch;
    std::vector<ExperimentEvent> events;
    for (const std::string_view piece : lines(text)) {
        if (!isValidUtf8(piece)) {
            continue;
        }
        const std::string_view line = trimmedLine(piece);
        if (line.empty()) {
            continue;
        }
        try {
            const Json json = parseJson(line);
            if (auto cursor = cursorOf(json)) {
                batch.cursor = std::move(cursor);
                batch.isAgentAvailable = true;
            } else if (auto event = acceptedEvent(json)) {
                events.push_back(std::move(*event));
                batch.isAgentAvailable = true;
            }
        } catch (const JsonError&) {
            // An unreadable line is dropped; the rest of the export still counts.
        } catch (const Json::exception&) {
        }
    }
    batch.events = sortedEvents(std::move(events));
    return batch;
}

} // namespace halvorin::ExperimentEventParser
