#pragma once

// The collection answer parser's steps, for the parser itself and for tests that check one step at a time; callers
// use NVIDIAOutputParser::parse. Each step is a pure function of valid UTF-8 text and one pass over it: ASCII bytes
// are judged in line, only the rare non-ASCII character is decoded, and nothing is copied until a value is stored.

#include "core/Model.h"
#include "core/Text.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace halvorin::nvidia {

// The sections in the order the collection command prints them. Text from the server can hold line ends, so a marker
// of a section earlier than the furthest one reached is an ordinary line, never a new section.
inline constexpr std::string_view kSectionOrder[] = {"HOST", "GPU", "PROCESSES", "PS", "CWD"};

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

// Views in the results point into the argument.
Sections splitSections(std::string_view text, std::string_view markerToken = {});
// The section name of a marker line, or none when `line` is no marker.
std::optional<std::string_view> markerName(std::string_view line, std::string_view markerToken);
std::vector<std::string> parseCSV(std::string_view line);
// A finite reading, or none: placeholders, other text and values that are not finite (nan, inf, 1e400) do not read.
std::optional<double> numeric(std::string_view field);
std::optional<GPUDevice> parseGPU(std::string_view line);
std::optional<PSRow> parsePS(std::string_view line);
std::optional<CWDRow> parseCWD(std::string_view line);

inline bool allMembers(std::string_view text, CharacterSet set) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (!memberAt(text, pos, set)) {
            return false;
        }
    }
    return true;
}

// Calls finish(field) for each comma-separated field of `line`, with its double quotes dropped; a comma between quotes
// is part of the field. `finish` may move from the field.
template <typename Finish> void forEachQuotedField(std::string_view line, Finish&& finish) {
    std::string field;
    bool inQuotes = false;
    for (const char c : line) {
        if (c == '"') {
            inQuotes = !inQuotes;
        } else if (c == ',' && !inQuotes) {
            finish(field);
            field.clear();
        } else {
            field.push_back(c);
        }
    }
    finish(field);
}

// The fields of one comma-separated line, as views. A line without a double quote is cut in place; one with a quote
// is rebuilt once into owned text, since dropping the quotes joins its pieces. Only the first `N` fields are kept,
// but all are counted.
template <std::size_t N> struct CSVLine {
    std::array<std::string_view, N> fields{};
    std::size_t count = 0;
    std::vector<std::string> owned;

    explicit CSVLine(std::string_view line) {
        if (line.find('"') == std::string_view::npos) {
            splitPlain(line);
        } else {
            splitQuoted(line);
        }
    }
    CSVLine(const CSVLine&) = delete;
    CSVLine& operator=(const CSVLine&) = delete;

private:
    void add(std::string_view field) {
        if (count < N) {
            fields[count] = trimmedView(field, CharacterSet::whitespaces);
        }
        ++count;
    }
    void splitPlain(std::string_view line) {
        std::size_t start = 0;
        for (std::size_t comma = line.find(','); comma != std::string_view::npos; comma = line.find(',', start)) {
            add(line.substr(start, comma - start));
            start = comma + 1;
        }
        add(line.substr(start));
    }
    void splitQuoted(std::string_view line) {
        // Reserved up front, so that the views into the owned fields stay valid.
        owned.reserve(N);
        forEachQuotedField(line, [&](std::string& field) {
            if (count < N) {
                owned.push_back(std::move(field));
                add(owned.back());
            } else {
                ++count;
            }
        });
    }
};

} // namespace halvorin::nvidia
