#include "core/ProcessRunner.h"

#include "core/Cancellation.h"
#include "core/SSHCollectorError.h"
#include "core/Text.h"
#include "core/UUID.h"
#include "platform/AppPaths.h"
#include "platform/ChildProcess.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <utility>

namespace halvorin {

void ProcessLifetime::didStart(std::function<void()> terminate) {
    std::optional<StopReason> reason;
    {
        std::lock_guard lock(m_mutex);
        m_terminate = terminate;
        m_started = true;
        reason = m_reason;
    }
    if (reason) {
        terminate();
    }
}

void ProcessLifetime::stop(StopReason reason) {
    std::function<void()> terminate;
    {
        std::lock_guard lock(m_mutex);
        if (!m_reason) {
            m_reason = reason;
        }
        if (!m_started) {
            return;
        }
        terminate = m_terminate;
    }
    terminate();
}

std::optional<ProcessLifetime::StopReason> ProcessLifetime::finish() {
    std::lock_guard lock(m_mutex);
    m_terminate = nullptr;
    m_started = false;
    return m_reason;
}

namespace {

using StopReason = ProcessLifetime::StopReason;

std::string outputPath(const ProcessRunOptions& options) {
    const std::filesystem::path folder = options.temporaryFolder.empty()
                                             ? AppPaths::fromProcessEnvironment().temporaryFolder()
                                             : options.temporaryFolder;
    return (folder / ("Halvorin-" + UUID::random().uuidString() + ".log")).string();
}

std::chrono::steady_clock::time_point deadlineAfter(double seconds) {
    using namespace std::chrono;
    // A limit beyond a century is held to one; a limit that is not a number passes at once.
    const double bounded = std::isnan(seconds) ? 0.0 : std::clamp(seconds, 0.0, 100.0 * 365 * 24 * 3600);
    return steady_clock::now() + ceil<steady_clock::duration>(duration<double>(bounded));
}

// Waits for the child's exit, turning a passed deadline or output limit into a stop request once each.
void awaitExit(ChildProcess& child, const OutputFile& output, ProcessLifetime& lifetime,
               const ProcessRunOptions& options) {
    std::optional<std::chrono::steady_clock::time_point> deadline = deadlineAfter(options.timeLimitSeconds);
    std::optional<std::uint64_t> outputLimit = options.outputLimitBytes;
    for (;;) {
        switch (child.wait(deadline, output, outputLimit)) {
        case ChildProcess::WaitResult::exited:
            return;
        case ChildProcess::WaitResult::deadlinePassed:
            deadline.reset();
            lifetime.stop(StopReason::timedOut);
            break;
        case ChildProcess::WaitResult::outputLimitPassed:
            outputLimit.reset();
            lifetime.stop(StopReason::outputTooLarge);
            break;
        }
    }
}

} // namespace

std::string ProcessRunner::run(const std::string& executable, const std::vector<std::string>& arguments,
                               std::stop_token stop, const ProcessRunOptions& options) {
    std::string output = runRaw(executable, arguments, std::move(stop), options);
    // Valid output, the common case, is returned as read, without a copy.
    if (!isValidUtf8(output)) {
        output = repairUtf8(output);
    }
    return output;
}

std::string ProcessRunner::runRaw(const std::string& executable, const std::vector<std::string>& arguments,
                                  std::stop_token stop, const ProcessRunOptions& options) {
    ProcessLifetime lifetime;
    std::stop_callback onStop(stop, [&lifetime] { lifetime.stop(StopReason::cancelled); });

    OutputFile output(outputPath(options));
    auto child = std::make_shared<ChildProcess>(executable, arguments, output);
    lifetime.didStart([child] { child->terminate(); });
    awaitExit(*child, output, lifetime, options);

    if (const std::optional<StopReason> reason = lifetime.finish()) {
        switch (*reason) {
        case StopReason::cancelled:
            throw CancellationError();
        case StopReason::timedOut:
            throw SSHCollectorError::timedOut(options.timeLimitSeconds);
        case StopReason::outputTooLarge:
            throw SSHCollectorError::outputTooLarge(options.outputLimitBytes);
        }
    }
    // The child may have written past the limit between the last look and its exit.
    if (output.size() > options.outputLimitBytes) {
        throw SSHCollectorError::outputTooLarge(options.outputLimitBytes);
    }
    std::string bytes = output.read(static_cast<std::size_t>(options.outputLimitBytes));
    const ChildProcess::Termination termination = *child->termination();
    if (termination.exited && termination.status == 0) {
        return bytes;
    }
    throw SSHCollectorError::commandFailed(termination.status, repairUtf8(bytes));
}

} // namespace halvorin
