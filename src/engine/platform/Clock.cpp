/*
 * Implements both clocks: SystemClock reads CLOCK_REALTIME for wall time and CLOCK_BOOTTIME for
 * monotonic time on every call, while ManualClock keeps both values behind one mutex, so a test
 * thread can move them while other threads read them.
 */
#include "platform/Clock.h"

#include <cmath>
#include <ctime>

namespace halvorin {

namespace {
timespec readClock(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return ts;
}
} // namespace

double SystemClock::wallSeconds() const {
    const timespec ts = readClock(CLOCK_REALTIME);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::int64_t SystemClock::monotonicNanoseconds() const {
    const timespec ts = readClock(CLOCK_BOOTTIME);
    // For 3 s and 250 ns this gives 3'000'000'250; an int64 count of nanoseconds holds about 292
    // years of uptime.
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

const SystemClock& SystemClock::shared() {
    // A function-local static is built once, on the first call, even when several threads make
    // that call at the same time.
    static const SystemClock clock;
    return clock;
}

ManualClock::ManualClock(double wallSeconds, std::int64_t monotonicNanoseconds)
    : m_wall(wallSeconds)
    , m_monotonic(monotonicNanoseconds) {}

double ManualClock::wallSeconds() const {
    std::lock_guard lock(m_mutex);
    return m_wall;
}

std::int64_t ManualClock::monotonicNanoseconds() const {
    std::lock_guard lock(m_mutex);
    return m_monotonic;
}

void ManualClock::setWallSeconds(double seconds) {
    std::lock_guard lock(m_mutex);
    m_wall = seconds;
}

void ManualClock::advance(double seconds) {
    std::lock_guard lock(m_mutex);
    m_wall += seconds;
    // The monotonic value is rounded to the nearest nanosecond, so advance(1.5) adds 1.5 to the
    // wall value and 1'500'000'000 to the monotonic one; a negative value moves both back.
    m_monotonic += static_cast<std::int64_t>(std::llround(seconds * 1e9));
}

} // namespace halvorin
