#pragma once

#include <cstdint>
#include <mutex>

namespace halvorin {

// Wall time and a monotonic time that keeps counting while the machine sleeps. Injected wherever time matters, so
// tests of delays, cool-downs and retention can move time by hand.
class Clock {
public:
    virtual ~Clock() = default;
    // Seconds since 1970-01-01 00:00:00 UTC.
    virtual double wallSeconds() const = 0;
    // Nanoseconds on CLOCK_BOOTTIME; only differences carry meaning.
    virtual std::int64_t monotonicNanoseconds() const = 0;
};

class SystemClock final : public Clock {
public:
    double wallSeconds() const override;
    std::int64_t monotonicNanoseconds() const override;
    // One shared instance for callers that take the default clock.
    static const SystemClock& shared();
};

// A clock that moves only when told to.
class ManualClock final : public Clock {
public:
    explicit ManualClock(double wallSeconds = 0, std::int64_t monotonicNanoseconds = 0);
    double wallSeconds() const override;
    std::int64_t monotonicNanoseconds() const override;
    void setWallSeconds(double seconds);
    // Moves both clocks forward.
    void advance(double seconds);

private:
    mutable std::mutex m_mutex;
    double m_wall;
    std::int64_t m_monotonic;
};

} // namespace halvorin
