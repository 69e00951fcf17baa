#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>

#include <chrono>

namespace halvorin::testsupport {

// Runs the event loop until `condition` holds or `limit` has passed; returns whether it held.
template <typename Condition>
bool processEventsUntil(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > limit.count()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// Runs the event loop for at least `duration`: for checking that something did not happen.
inline void processEventsFor(std::chrono::milliseconds duration) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < duration.count()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
}

} // namespace halvorin::testsupport
