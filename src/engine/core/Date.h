#pragma once

#include <compare>

namespace halvorin {

// A point in time: seconds since 1970-01-01 00:00:00 UTC. Stored and compared as the double it was built from,
// so a time read from the database is written back bit for bit.
struct Date {
    // Seconds from 1970 to the reference date 2001-01-01 00:00:00 UTC, the epoch of the program's JSON.
    static constexpr double kReferenceOffset = 978307200.0;

    double secondsSince1970 = 0;

    static constexpr Date fromSecondsSince1970(double seconds) { return Date{seconds}; }
    static constexpr Date fromReferenceSeconds(double seconds) { return Date{seconds + kReferenceOffset}; }
    constexpr double referenceSeconds() const { return secondsSince1970 - kReferenceOffset; }

    constexpr Date adding(double seconds) const { return Date{secondsSince1970 + seconds}; }
    constexpr double secondsSince(Date earlier) const { return secondsSince1970 - earlier.secondsSince1970; }

    friend constexpr bool operator==(Date a, Date b) { return a.secondsSince1970 == b.secondsSince1970; }
    friend constexpr std::partial_ordering operator<=>(Date a, Date b) {
        return a.secondsSince1970 <=> b.secondsSince1970;
    }
};

} // namespace halvorin
