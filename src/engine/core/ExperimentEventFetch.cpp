/*
 * Builds the remote shell command that asks a server's agent for its JSON-lines export. The cursor
 * is screened first, so only a short run of letters, digits, '-', ':' and '_' is pasted unquoted
 * into the command.
 */
#include "core/ExperimentEventFetch.h"

#include <algorithm>

namespace halvorin {

namespace {

bool isLetterOrDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// These are the bytes a cursor may hold after its first one. All are plain ASCII, and none of them
// is a shell metacharacter.
bool isCursorByte(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == ':' ||
           c == '_';
}

} // namespace

std::string sanitizedJournalCursor(std::optional<std::string_view> cursor) {
    // A leading "-" would reach the agent as an option.
    if (!cursor || cursor->empty() || cursor->size() > kMaxJournalCursorBytes || !isLetterOrDigit(cursor->front()) ||
        !std::all_of(cursor->begin(), cursor->end(), isCursorByte)) {
        // For example, "abc;rm" fails the byte check and a 129-byte cursor fails the length check.
        // Both become "0" and restart from the first fetch.
        return "0";
    }
    return std::string(*cursor);
}

std::string agentExportCommand(std::optional<std::string_view> since) {
    const std::string cursor = sanitizedJournalCursor(since);
    // The same screened cursor goes into both branches. When neither the command nor the module is
    // present, no branch runs and the command exits with status 0 and no output.
    return "if command -v halvorin-agent >/dev/null 2>&1; then halvorin-agent export --since " + cursor +
           " --format jsonl; elif python3 -c 'import halvorin' >/dev/null 2>&1; then python3 -m halvorin.agent "
           "export --since " +
           cursor + " --format jsonl; fi";
}

} // namespace halvorin
