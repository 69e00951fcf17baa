#pragma once

#include "support/TemporaryFolder.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace halvorin::testsupport {

// What one test's server holds: the exact lines its fake nvidia-smi prints for the GPU query and for the
// compute-process query (gpu_uuid, pid, process_name, used_gpu_memory), and, when installed, the fake experiment
// agent with its journal. Lives in a folder of the test's own, whose `bin` the fake host's sessions put first on PATH
// and whose `python` they put on PYTHONPATH.
class FakeGpuState {
public:
    // How the agent is installed: the `halvorin-agent` command, or the `halvorin` package for `python3 -m`.
    enum class AgentInstall { command, pythonModule };

    explicit FakeGpuState(std::filesystem::path folder);

    void setGpuRows(const std::vector<std::string>& rows) const;
    void setComputeAppRows(const std::vector<std::string>& rows) const;

    void installAgent(AgentInstall install) const;
    // The agent's journal, one event per line; the agent exports each line byte for byte. Its cursor "journal:N"
    // stands after the first N lines.
    void setJournalLines(const std::vector<std::string>& lines) const;
    // The cursor of each export the agent ran, in order.
    std::vector<std::string> agentCursors() const;

    // From now on, every run of the fake nvidia-smi records the arguments of every process on the machine, as any user
    // of a server can read them in /proc; recordedCommandLines() gives them, one argument a line.
    void recordCommandLines() const;
    std::string recordedCommandLines() const;

    const std::filesystem::path& folder() const { return m_folder; }

    // The fake nvidia-smi, to run the collection command locally: put this folder first on PATH and set
    // kStateVariable to folder().
    static std::filesystem::path fakeToolsFolder();
    static constexpr const char* kStateVariable = "HALVORIN_FAKE_GPU_STATE";

private:
    std::filesystem::path m_folder;
};

// The private sshd on 127.0.0.1 that plays a GPU server (testing/fake-gpu-host). The client reaches it as
// kHostAlias on its own port; "ssh" in its folder runs /usr/bin/ssh with the host's client configuration.
class FakeGpuHost {
public:
    static constexpr const char* kHostAlias = "fake-gpu-host";
    // Set by the CTest fixture that started the host for the whole run.
    static constexpr const char* kFolderVariable = "HALVORIN_FAKE_GPU_HOST";

    // Starts a host with its state in `folder`; it is stopped by its pid when the object ends.
    static std::unique_ptr<FakeGpuHost> start(const std::filesystem::path& folder);
    // The host of this process: the fixture's when kFolderVariable is set, else one started now and stopped by its
    // pid when the process exits.
    static const FakeGpuHost& shared();

    ~FakeGpuHost();
    FakeGpuHost(const FakeGpuHost&) = delete;
    FakeGpuHost& operator=(const FakeGpuHost&) = delete;

    const std::filesystem::path& folder() const { return m_folder; }
    std::filesystem::path sshWrapper() const { return m_folder / "ssh"; }
    std::int64_t port() const { return m_port; }

    // An ssh executable that sends `state` along, so the host's nvidia-smi answers from it. Written into the
    // state's folder.
    std::filesystem::path sshExecutableFor(const FakeGpuState& state) const;

private:
    FakeGpuHost(std::filesystem::path folder, bool owned);

    std::filesystem::path m_folder;
    bool m_owned;
    std::int64_t m_port = 0;
};

} // namespace halvorin::testsupport
