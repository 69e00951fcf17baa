/*
 * Turns SIGINT, SIGTERM and SIGHUP into a quit of the Qt event loop through a self-pipe: the
 * handler writes one byte, a socket notifier on the read end wakes the loop, and its slot drains
 * the pipe and calls quit.
 */
#include "QuitOnSignals.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <array>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace halvorin {
namespace {

// The self-pipe: the handler may only write a byte; the event loop reads it.
int gSignalPipe[2] = {-1, -1};

// errno is restored because the handler can interrupt code between a failing call and its errno
// check.
extern "C" void onQuitSignal(int) {
    const int savedErrno = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(gSignalPipe[1], &byte, 1);
    errno = savedErrno;
}

} // namespace

QuitOnSignals::QuitOnSignals(QObject* parent)
    : QObject(parent) {
    // Non-blocking ends let a full pipe drop the handler's byte instead of blocking it, and let
    // the drain loop stop once the pipe is empty.
    if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::runtime_error("cannot create the signal pipe");
    }
    m_notifier = std::make_unique<QSocketNotifier>(gSignalPipe[0], QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, [] {
        std::array<char, 64> drain{};
        while (::read(gSignalPipe[0], drain.data(), drain.size()) > 0) {
        }
        QCoreApplication::quit();
    });
    struct sigaction action {};
    action.sa_handler = onQuitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
        ::sigaction(signalNumber, &action, nullptr);
    }
}

// Handlers return to the default before the pipe closes, so a late signal never writes to a closed
// descriptor.
QuitOnSignals::~QuitOnSignals() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
        ::sigaction(signalNumber, &action, nullptr);
    }
    m_notifier.reset();
    ::close(gSignalPipe[0]);
    ::close(gSignalPipe[1]);
    gSignalPipe[0] = gSignalPipe[1] = -1;
}

} // namespace halvorin
