#pragma once

#include "core/ExperimentEvent.h"

#include <string_view>

namespace halvorin::ExperimentEventParser {

// The cursor line's "type".
inline constexpr std::string_view kCursorLineType = "export.cursor";

// Turns the agent's JSON-lines export into a batch. `text` is the export's raw bytes: lines end at any newline
// character (LF, VT, FF, CR, CR LF, U+0085, U+2028, U+2029) and are trimmed of white space. A line that is not
// valid UTF-8, not JSON, nested deeper than kMaxJsonDepth, not a readable event, of a schema version other than
// 1 or of a type outside ExperimentEventKind is dropped without a trace; the other lines still count. Events are
// sorted stably by run id (code-point order of the NFC form, so canonically equivalent ids sort as one) and then
// by sequence; duplicates are kept. Pure and thread-safe; never throws except on memory exhaustion.
ExperimentEventBatch parse(std::string_view text);

} // namespace halvorin::ExperimentEventParser
