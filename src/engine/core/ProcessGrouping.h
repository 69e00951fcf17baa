#pragma once

#include "core/Model.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvorin {

// Task names and jobs. A process's command text is its `command` when present (even empty), else its
// `processName`; its tokens are that text split at Unicode white space, with no quoting or escaping. An option's
// value is the token after the option's first occurrence; "--name=value" is not that option.

// The short name of what a process runs, from the first rule that applies: the last path component of an
// "--output-root" value inside ".../jobs/"; dataset · model · seed N; campaign · stage; the module of a
// `run_module("...")` call; the token after "-m"; the last path component of the first token ending in ".py";
// then, from the process name, "CUDA MPS Server", "Python 작업" or its last path component. Never fails.
std::string displayTaskName(const GPUProcessRecord& process);

// The task name, then "--stage", "--dataset", "--model", "--seed" and "--campaign" with their values where the
// command carries them, all joined with two blanks.
std::string conciseCommand(const GPUProcessRecord& process);

// One job: the processes of one snapshot that share user, task name, rank-independent command and working folder.
class GPUProcessGroup {
public:
    // Keeps the processes sorted by GPU index and then pid, stably.
    GPUProcessGroup(std::string id, std::string title, std::vector<GPUProcessRecord> processes);

    const std::string& id() const { return m_id; }       // the grouping key
    const std::string& title() const { return m_title; } // the task name its processes share
    const std::vector<GPUProcessRecord>& processes() const { return m_processes; }

    std::int64_t processCount() const { return static_cast<std::int64_t>(m_processes.size()); }
    double totalMemoryMiB() const;
    std::vector<std::int64_t> gpuIndices() const; // distinct, ascending
    std::vector<std::string> users() const;       // distinct known users, ascending by code point
    std::optional<std::int64_t> longestElapsedSeconds() const;
    const GPUProcessRecord* representative() const; // the first process; null for an empty job

    friend bool operator==(const GPUProcessGroup&, const GPUProcessGroup&) = default;

private:
    std::string m_id;
    std::string m_title;
    std::vector<GPUProcessRecord> m_processes;
};

namespace GPUProcessGrouping {

// Options that carry one rank's value; normalizedCommand masks them.
inline constexpr std::array<std::string_view, 10> kPerRankOptions{
    "--device",     "--gpu",        "--local-rank", "--local_rank", "--rank",
    "--world-size", "--world_size", "--manifest",   "--shard",      "--shard-root"};
inline constexpr std::string_view kVisibleDevicesPrefix = "CUDA_VISIBLE_DEVICES=";
// Stands for a missing user or working folder in a job's id.
inline constexpr std::string_view kMissingPart = "\u2014";

// The jobs of a list of processes, most processes first, then by title and id in code-point order. A job's id is
// user|task name|normalised command|working folder.
std::vector<GPUProcessGroup> groups(const std::vector<GPUProcessRecord>& processes);

// The command with every per-rank option's value, in either the "--opt value" or the "--opt=value" form, and every
// CUDA_VISIBLE_DEVICES assignment replaced by "*" ("--opt=*"), tokens joined by single blanks; so all ranks of one
// launch give one text.
std::string normalizedCommand(std::string_view command);

} // namespace GPUProcessGrouping

} // namespace halvorin

template <> struct std::hash<halvorin::GPUProcessGroup> {
    std::size_t operator()(const halvorin::GPUProcessGroup& group) const noexcept {
        return halvorin::hashFields(group.id(), group.title(), group.processes());
    }
};
