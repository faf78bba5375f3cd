#pragma once

#include <compare>
#include <string>

namespace zd {

// A point in wall-clock time, kept as seconds since 2001-01-01 00:00:00 UTC: the form every
// JSON record stores.
struct Date {
    static constexpr double unixOffset = 978307200.0;

    double sinceReference = 0;

    static Date fromUnix(double unixSeconds) { return Date{unixSeconds - unixOffset}; }
    static Date fromReference(double seconds) { return Date{seconds}; }
    // The current wall-clock time (CLOCK_REALTIME).
    static Date now();

    double unix() const { return sinceReference + unixOffset; }
    Date adding(double seconds) const { return Date{sinceReference + seconds}; }
    // Seconds from other to this.
    double since(Date other) const { return sinceReference - other.sinceReference; }

    // "2026-12-15T03:23:47Z"; fractionalDigits > 0 adds ".123".
    std::string iso8601(int fractionalDigits = 0) const;

    friend auto operator<=>(const Date&, const Date&) = default;
    friend bool operator==(const Date&, const Date&) = default;
};

}  // namespace zd
