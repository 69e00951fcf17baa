/*
 * Runs one child to its end with its output in a temporary file, and turns cancellation, a passed
 * deadline or an oversized output into one stop reason that decides which error is thrown.
 * ProcessLifetime is shared by the stop callback and the wait loop: didStart records how to signal
 * the child, stop keeps the first reason and signals, and finish drops the signaller and reports
 * the reason. runRaw calls didStart before awaitExit and finish after it, so a stop that came
 * before the launch still reaches the child and one after finish reaches none. run adds UTF-8
 * repair on top of runRaw.
 */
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
#include <system_error>
#include <utility>

namespace halvorin {

void ProcessLifetime::didStart(std::function<void()> terminate) {
    // Held through a shared_ptr so that stop can copy it under the lock and call it after
    // unlocking, and finish cannot destroy it while a stop is still calling it.
    auto shared = std::make_shared<const std::function<void()>>(std::move(terminate));
    std::optional<StopReason> reason;
    {
        std::lock_guard lock(m_mutex);
        m_terminate = shared;
        m_started = true;
        // The reason is copied under the lock and acted on outside it, so a stop that arrived
        // before the launch terminates the child here.
        reason = m_reason;
    }
    if (reason) {
        (*shared)();
    }
}

void ProcessLifetime::stop(StopReason reason) noexcept {
    std::shared_ptr<const std::function<void()>> terminate;
    try {
        std::lock_guard lock(m_mutex);
        // Only the first reason counts: a cancellation followed by a time-out still reports
        // cancelled.
        if (!m_reason) {
            m_reason = reason;
        }
        // Before the launch the reason is only recorded; didStart acts on it.
        if (!m_started) {
            return;
        }
        // Copying the shared_ptr allocates nothing and keeps the function alive once the lock is
        // released.
        terminate = m_terminate;
    } catch (const std::system_error&) {
        // Only a broken mutex throws here.
        return;
    }
    try {
        (*terminate)();
    } catch (...) {
        // A termination request that fails leaves the time limit and the kill to end the child.
    }
}

std::optional<ProcessLifetime::StopReason> ProcessLifetime::finish() {
    std::shared_ptr<const std::function<void()>> released;
    std::lock_guard lock(m_mutex);
    // `released` is declared before the lock, so it is destroyed after the unlock, and with it the
    // function and the child it captures.
    released = std::move(m_terminate);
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

// A limit beyond a century is held to one; a limit that is not a number passes at once.
std::chrono::steady_clock::duration durationOf(double seconds) {
    using namespace std::chrono;
    // Negative values and NaN become 0, so the deadline is now; 1e12 seconds is cut to about
    // 3.15e9.
    const double bounded = std::isnan(seconds) ? 0.0 : std::clamp(seconds, 0.0, 100.0 * 365 * 24 * 3600);
    // Rounded up, so the wait is never shorter than the seconds asked for.
    return ceil<steady_clock::duration>(duration<double>(bounded));
}

std::chrono::steady_clock::time_point deadlineAfter(double seconds) {
    return std::chrono::steady_clock::now() + durationOf(seconds);
}

// Waits for the child's exit, turning a passed deadline or output limit into a stop request; the child reports each
// once.
void awaitExit(ChildProcess& child, const OutputFile& output, ProcessLifetime& lifetime,
               const ProcessRunOptions& options) {
    // Computed once, so every pass of the loop waits for the same deadline.
    const std::chrono::steady_clock::time_point deadline = deadlineAfter(options.timeLimitSeconds);
    ChildProcess::WaitPolicy policy;
    policy.killAfter = durationOf(options.killAfterSeconds);
    if (options.checkSizeOnEveryWrite) {
        // A zero pause makes the wait check the size after every write.
        policy.sizeCheckPause = std::chrono::steady_clock::duration::zero();
    }
    // The loop goes on after a stop request until the child exits.
    for (;;) {
        switch (child.wait(deadline, output, options.outputLimitBytes, policy)) {
        case ChildProcess::WaitResult::exited:
            return;
        case ChildProcess::WaitResult::deadlinePassed:
            lifetime.stop(StopReason::timedOut);
            break;
        case ChildProcess::WaitResult::outputLimitPassed:
            lifetime.stop(StopReason::outputTooLarge);
            break;
        }
    }
}

} // namespace

std::string ProcessRunner::run(const std::string& executable, const std::vector<std::string>& arguments,
                               std::stop_token stop, const ProcessRunOptions& options, std::string_view standardInput) {
    std::string output = runRaw(executable, arguments, std::move(stop), options, standardInput);
    // Valid output, the common case, is returned as read, without a copy.
    if (!isValidUtf8(output)) {
        output = repairUtf8(output);
    }
    return output;
}

std::string ProcessRunner::runRaw(const std::string& executable, const std::vector<std::string>& arguments,
                                  std::stop_token stop, const ProcessRunOptions& options,
                                  std::string_view standardInput) {
    ProcessLifetime lifetime;
    // If the token is already stopped, the callback runs here and records cancelled before the
    // launch, and didStart then terminates the child.
    std::stop_callback onStop(stop, [&lifetime] { lifetime.stop(StopReason::cancelled); });

    OutputFile output(outputPath(options));
    // Shared so that the terminate function keeps the child alive for as long as a stop request
    // might use it.
    auto child = std::make_shared<ChildProcess>(executable, arguments, output, standardInput);
    lifetime.didStart([child] { child->terminate(); });
    awaitExit(*child, output, lifetime, options);

    // A stop reason wins over the child's exit status.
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
    // The size is already known to be at most the limit here, so this reads the whole file.
    std::string bytes = output.read(static_cast<std::size_t>(options.outputLimitBytes));
    const ChildProcess::Termination termination = *child->termination();
    if (termination.exited && termination.status == 0) {
        return bytes;
    }
    // Reached for a non-zero status and for a child that did not exit normally.
    throw SSHCollectorError::commandFailed(termination.status, bytes);
}

} // namespace halvorin
