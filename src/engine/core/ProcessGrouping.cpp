/*
 * Groups GPU process records into tasks and derives display names and short command summaries from
 * their command lines. Each record's command, or its process name when there is none, is split
 * into white-space tokens. A title is then taken from known options, then from a launcher module
 * or script, then from the executable name. Records sharing user, title, normalized command and
 * working directory form one group. Normalization replaces per-rank option values and
 * visible-devices tokens with "*", so commands that differ only there share a key; groups come out
 * ordered by size, then title, then key.
 */
#include "core/ProcessGrouping.h"

#include "core/Text.h"

#include <algorithm>
#include <map>
#include <utility>

namespace halvorin {

namespace {

using Tokens = std::vector<std::string>;

// Every name and key below reads this text, so a record without a command is judged by its process
// name alone.
const std::string& commandText(const GPUProcessRecord& process) {
    return process.command ? *process.command : process.processName;
}

// Decodes the whole text to code points and re-encodes each run between Unicode white space; runs
// of white space give no empty tokens, so "a  b " gives ["a", "b"].
Tokens splitTokens(std::string_view text) {
    Tokens result;
    std::u32string current;
    for (const char32_t codePoint : decodeUtf8(text)) {
        if (isMember(codePoint, CharacterSet::unicodeWhiteSpace)) {
            if (!current.empty()) {
                result.push_back(encodeUtf8(current));
                current.clear();
            }
        } else {
            current.push_back(codePoint);
        }
    }
    if (!current.empty()) {
        result.push_back(encodeUtf8(current));
    }
    return result;
}

// The token after the first one equal to `name`; nothing when the name is absent or the last token.
std::optional<std::string> option(std::string_view name, const Tokens& tokens) {
    // Only the first occurrence counts, and only the separate form: ["--seed"] gives none since no
    // value follows, and "--seed=3" is not matched.
    const auto it = std::find(tokens.begin(), tokens.end(), name);
    if (it == tokens.end() || std::next(it) == tokens.end()) {
        return std::nullopt;
    }
    return *std::next(it);
}

// As a file path: trailing slashes do not count, and a path of slashes only is "/".
std::string lastPathComponent(std::string_view path) {
    // Examples: "/a/b/" trims to "/a/b" and gives "b"; "///" gives "/"; "" gives "".
    const std::size_t end = path.find_last_not_of('/');
    if (end == std::string_view::npos) {
        return path.empty() ? std::string() : std::string("/");
    }
    const std::string_view trimmedPath = path.substr(0, end + 1);
    const std::size_t slash = trimmedPath.rfind('/');
    return std::string(slash == std::string_view::npos ? trimmedPath : trimmedPath.substr(slash + 1));
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string result;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            result += separator;
        }
        result += parts[i];
    }
    return result;
}

std::optional<std::string> nameFromOptions(const Tokens& tokens) {
    constexpr std::string_view kSeparator = " \u00B7 ";
    // An output root names the task only when it contains "/jobs/": "--output-root /x/jobs/run7/"
    // gives "run7". Otherwise dataset wins over campaign.
    if (const auto root = option("--output-root", tokens); root && root->find("/jobs/") != std::string::npos) {
        return lastPathComponent(*root);
    }
    if (const auto dataset = option("--dataset", tokens)) {
        // Example: "--dataset d --seed 3" gives "d · seed 3"; an absent model adds no part.
        std::vector<std::string> parts{*dataset};
        if (const auto model = option("--model", tokens)) {
            parts.push_back(*model);
        }
        if (const auto seed = option("--seed", tokens)) {
            parts.push_back("seed " + *seed);
        }
        return joined(parts, kSeparator);
    }
    if (const auto campaign = option("--campaign", tokens)) {
        std::vector<std::string> parts{*campaign};
        if (const auto stage = option("--stage", tokens)) {
            parts.push_back(*stage);
        }
        return joined(parts, kSeparator);
    }
    return std::nullopt;
}

std::optional<std::string> nameFromLauncher(std::string_view text, const Tokens& tokens) {
    // Searches the raw command text, not the tokens, so the quoted module name may hold spaces; an
    // unclosed quote falls through to "-m".
    constexpr std::string_view kModuleCall = "run_module(\"";
    if (const std::size_t call = text.find(kModuleCall); call != std::string_view::npos) {
        const std::size_t start = call + kModuleCall.size();
        if (const std::size_t close = text.find('"', start); close != std::string_view::npos) {
            return std::string(text.substr(start, close - start));
        }
    }
    if (const auto module = option("-m", tokens)) {
        return module;
    }
    // The first token ending in ".py" wins: "/opt/train.py" gives "train.py".
    const auto script =
        std::find_if(tokens.begin(), tokens.end(), [](const std::string& token) { return token.ends_with(".py"); });
    if (script != tokens.end()) {
        return lastPathComponent(*script);
    }
    return std::nullopt;
}

std::string nameFromProcessName(const std::string& processName) {
    const std::string name = lastPathComponent(processName);
    if (name == "nvidia-cuda-mps-server") {
        return "CUDA MPS Server";
    }
    // Case-insensitive for ASCII only; any executable whose name contains "python" gets the fixed
    // label.
    if (asciiLowercased(name).find("python") != std::string::npos) {
        return "Python 작업";
    }
    return name;
}

// The first source that yields a name wins: options, then launcher, then process name, which
// always yields a string.
std::string taskName(const GPUProcessRecord& process, const Tokens& tokens) {
    if (auto name = nameFromOptions(tokens)) {
        return std::move(*name);
    }
    if (auto name = nameFromLauncher(commandText(process), tokens)) {
        return std::move(*name);
    }
    return nameFromProcessName(process.processName);
}

bool isPerRankOption(std::string_view token) {
    const auto& options = GPUProcessGrouping::kPerRankOptions;
    return std::find(options.begin(), options.end(), token) != options.end();
}

// The per-rank option that `token` assigns in the joined form "--opt=value".
std::optional<std::string_view> joinedPerRankOption(std::string_view token) {
    for (const std::string_view name : GPUProcessGrouping::kPerRankOptions) {
        // Requires "=" right after the whole option name, so for a name N, "N=4" matches while
        // "Nx=4" does not.
        if (token.size() > name.size() && token.starts_with(name) && token[name.size()] == '=') {
            return name;
        }
    }
    return std::nullopt;
}

std::string groupKey(const GPUProcessRecord& process, const std::string& title) {
    // kMissingPart fills an absent user or folder, so the key always has its four "|"-separated
    // parts.
    const std::string user = process.user ? *process.user : std::string(GPUProcessGrouping::kMissingPart);
    const std::string folder =
        process.workingDirectory ? *process.workingDirectory : std::string(GPUProcessGrouping::kMissingPart);
    return user + "|" + title + "|" + GPUProcessGrouping::normalizedCommand(commandText(process)) + "|" + folder;
}

} // namespace

std::string displayTaskName(const GPUProcessRecord& process) {
    return taskName(process, splitTokens(commandText(process)));
}

// The task name, then each listed option that is present in this fixed order (not command order),
// joined by two spaces.
std::string conciseCommand(const GPUProcessRecord& process) {
    const Tokens commandTokens = splitTokens(commandText(process));
    std::vector<std::string> parts{taskName(process, commandTokens)};
    for (const std::string_view name : {"--stage", "--dataset", "--model", "--seed", "--campaign"}) {
        if (const auto value = option(name, commandTokens)) {
            parts.push_back(std::string(name) + " " + *value);
        }
    }
    return joined(parts, "  ");
}

GPUProcessGroup::GPUProcessGroup(std::string id, std::string title, std::vector<GPUProcessRecord> processes)
    : m_id(std::move(id))
    , m_title(std::move(title))
    , m_processes(std::move(processes)) {
    // Stable, so records with equal GPU index and pid keep their input order; representative()
    // therefore gives the lowest GPU index, then lowest pid.
    std::stable_sort(m_processes.begin(), m_processes.end(), [](const auto& a, const auto& b) {
        return std::pair(a.gpuIndex, a.pid) < std::pair(b.gpuIndex, b.pid);
    });
}

// A plain sum over members; each record adds its memory even when records repeat.
double GPUProcessGroup::totalMemoryMiB() const {
    double total = 0;
    for (const auto& process : m_processes) {
        total += process.usedMemoryMiB;
    }
    return total;
}

std::vector<std::int64_t> GPUProcessGroup::gpuIndices() const {
    std::vector<std::int64_t> indices;
    for (const auto& process : m_processes) {
        indices.push_back(process.gpuIndex);
    }
    std::sort(indices.begin(), indices.end());
    // Sorting first lets unique drop every duplicate, leaving distinct indices in ascending order.
    indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
    return indices;
}

std::vector<std::string> GPUProcessGroup::users() const {
    std::vector<std::string> names;
    for (const auto& process : m_processes) {
        if (process.user) {
            names.push_back(*process.user);
        }
    }
    // UTF-8 bytes compare in code-point order.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

// None when no member has an elapsed time; members without one are ignored.
std::optional<std::int64_t> GPUProcessGroup::longestElapsedSeconds() const {
    std::optional<std::int64_t> longest;
    for (const auto& process : m_processes) {
        if (process.elapsedSeconds && (!longest || *process.elapsedSeconds > *longest)) {
            longest = process.elapsedSeconds;
        }
    }
    return longest;
}

const GPUProcessRecord* GPUProcessGroup::representative() const {
    // Null only for an empty group; groups() never builds one, since each group starts from a
    // record.
    return m_processes.empty() ? nullptr : &m_processes.front();
}

namespace GPUProcessGrouping {

std::string normalizedCommand(std::string_view command) {
    const Tokens input = splitTokens(command);
    std::vector<std::string> output;
    for (std::size_t i = 0; i < input.size(); ++i) {
        const std::string& token = input[i];
        if (isPerRankOption(token)) {
            // Skips the value token; when the option is the last token, i passes the end and the
            // loop stops. Example: "--x 3" becomes "--x=*".
            output.push_back(token + "=*");
            ++i; // the option's value
        } else if (const auto joinedOption = joinedPerRankOption(token)) {
            output.push_back(std::string(*joinedOption) + "=*");
        } else if (token.starts_with(kVisibleDevicesPrefix)) {
            output.push_back(std::string(kVisibleDevicesPrefix) + "*");
        } else {
            output.push_back(token);
        }
    }
    return joined(output, " ");
}

std::vector<GPUProcessGroup> groups(const std::vector<GPUProcessRecord>& processes) {
    // Maps each key to its position in members, so groups are first built in first-seen order;
    // titles runs parallel to members by index.
    std::map<std::string, std::size_t> indexOfKey;
    std::vector<std::pair<std::string, std::vector<GPUProcessRecord>>> members;
    std::vector<std::string> titles;
    for (const auto& process : processes) {
        std::string title = displayTaskName(process);
        std::string key = groupKey(process, title);
        // An existing key keeps its index, and it->second then points at that group whatever isNew
        // says.
        const auto [it, isNew] = indexOfKey.try_emplace(key, members.size());
        if (isNew) {
            members.emplace_back(std::move(key), std::vector<GPUProcessRecord>{});
            titles.push_back(std::move(title));
        }
        members[it->second].second.push_back(process);
    }
    std::vector<GPUProcessGroup> result;
    result.reserve(members.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
        result.emplace_back(std::move(members[i].first), std::move(titles[i]), std::move(members[i].second));
    }
    // std::sort is not stable, but keys are unique through indexOfKey, so the id comparison makes
    // the order fully determined.
    std::sort(result.begin(), result.end(), [](const GPUProcessGroup& a, const GPUProcessGroup& b) {
        if (a.processCount() != b.processCount()) {
            return a.processCount() > b.processCount();
        }
        if (a.title() != b.title()) {
            return a.title() < b.title();
        }
        return a.id() < b.id();
    });
    return result;
}

} // namespace GPUProcessGrouping

} // namespace halvorin
