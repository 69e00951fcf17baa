/*
 * Reads an agent export line by line and keeps the cursor line and the accepted events. parse
 * splits the text with forEachLine and drops invalid UTF-8 and blank lines. It parses each
 * remaining line as JSON and offers it first to cursorOf, then to acceptedEvent; a line either one
 * takes marks the agent as available. sortedEvents then computes one NFC sort key per run id and
 * stable-sorts index entries, so equal keys and sequences keep their export order.
 */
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

// A cursor line is an object whose "type" is the string kCursorLineType and whose "cursor" is a
// string. Any other shape, including a numeric cursor, yields nothing, so the line is tried as an
// event instead.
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
    // Only schema version 1 with a kind the event recognises passes. A readable line of version 2
    // is dropped.
    if (event.schemaVersion != 1 || !event.kind()) {
        return std::nullopt;
    }
    return event;
}

// The text that run ids are ordered by: the NFC form, whose UTF-8 bytes compare in code-point order.
std::string sortKey(const std::string& runID) {
    // ASCII text is already in NFC, so it skips ICU and is its own key.
    if (std::all_of(runID.begin(), runID.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        return runID;
    }
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    // If ICU cannot be had, the raw bytes serve as the key, so sorting still completes.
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

// Each key is computed once per event rather than once per comparison.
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
    // For example, a/seq 2, a/seq 1, b/seq 0 sorts as a/1, a/2, b/0. Two events with the same key
    // and sequence stay in export order because the sort is stable.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.key != b.key) {
            return a.key < b.key;
        }
        return a.sequence < b.sequence;
    });
    std::vector<ExperimentEvent> sorted;
    sorted.reserve(events.size());
    for (const Entry& entry : entries) {
        // Each index appears exactly once in entries, so each event is moved out exactly once.
        sorted.push_back(std::move(events[entry.index]));
    }
    return sorted;
}

} // namespace

ExperimentEventBatch parse(std::string_view text) {
    ExperimentEventBatch batch;
    std::vector<ExperimentEvent> events;
    forEachLine(text, [&](std::string_view piece) {
        if (piece.empty() || !isValidUtf8(piece)) {
            return;
        }
        const std::string_view line = trimmedView(piece, CharacterSet::whitespacesAndNewlines);
        if (line.empty()) {
            return;
        }
        try {
            const Json json = parseJson(line);
            if (auto cursor = cursorOf(json)) {
                // A later cursor line replaces an earlier one.
                batch.cursor = std::move(cursor);
                // Any recognised line proves that the agent ran, even a cursor with no events.
                batch.isAgentAvailable = true;
            } else if (auto event = acceptedEvent(json)) {
                events.push_back(std::move(*event));
                batch.isAgentAvailable = true;
            }
        } catch (const JsonError&) {
            // An unreadable line is dropped; the rest of the export still counts.
        } catch (const Json::exception&) {
        }
    });
    batch.events = sortedEvents(std::move(events));
    return batch;
}

} // namespace halvorin::ExperimentEventParser
