#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace halvorin {

// The longest cursor, in bytes, that is sent back to the agent.
inline constexpr std::size_t kMaxJournalCursorBytes = 128;

// The cursor as it may stand unquoted in the remote shell command: the text itself when it has 1 to 128 bytes,
// each an ASCII letter, digit, '-', ':' or '_', the first a letter or digit; otherwise "0", the cursor of a first
// fetch. A rejected cursor is replaced whole, never shortened or cleaned.
std::string sanitizedJournalCursor(std::optional<std::string_view> cursor);

// The remote command that runs the agent's JSON-lines export after `since`: the `halvorin-agent` command when the
// server has it, else the `halvorin.agent` module through python3 when it imports, else nothing with status 0.
// `since` is sanitised here (sanitising twice changes nothing), so no text from a server reaches the shell.
std::string agentExportCommand(std::optional<std::string_view> since);

} // namespace halvorin
