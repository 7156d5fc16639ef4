// Instants of the alert pipeline: RFC 3339 text with an offset, held in UTC with nanoseconds.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>

namespace quillmere_types_core {

inline constexpr std::uint32_t NANOS_PER_SECOND = 1'000'000'000;

// An instant in UTC with nanosecond precision, for every instant an RFC 3339 text can name
// (years 0000 to 9999 at any offset, so UTC from the last day of year -1 to the first of 10000).
//
// Held as whole seconds since 1970-01-01T00:00:00Z, counted as POSIX time does (without leap
// seconds), and the nanoseconds into that second. A leap second (23:59:60.f) is held on the
// second before it with 1,000,000,000 added to its nanoseconds: it sorts after 23:59:59.999999999
// and before the next minute, and it is written back with the second 60.
struct DateTime {
    std::int64_t epoch_seconds = 0;
    std::uint32_t nanos = 0;  // below NANOS_PER_SECOND, or below twice that in a leap second

    constexpr DateTime() = default;

    // A system-clock time point (any integer duration).
    template <class Rep, class Period>
    requires std::is_integral_v<Rep>
    constexpr DateTime(  // NOLINT: implicit, as a time point is an instant
        std::chrono::time_point<std::chrono::system_clock, std::chrono::duration<Rep, Period>> t)
        : DateTime(t.time_since_epoch()) {}

    // The instant this long after 1970-01-01T00:00:00Z.
    template <class Rep, class Period>
    requires std::is_integral_v<Rep>
    constexpr explicit DateTime(std::chrono::duration<Rep, Period> since_epoch) {
        const auto whole = std::chrono::floor<std::chrono::seconds>(since_epoch);
        epoch_seconds = whole.count();
        nanos = static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - whole).count());
    }

    // Whole seconds and nanoseconds as held (nanos up to twice NANOS_PER_SECOND for a leap
    // second).
    static constexpr DateTime from_parts(std::int64_t epoch_seconds, std::uint32_t nanos) {
        DateTime t;
        t.epoch_seconds = epoch_seconds;
        t.nanos = nanos;
        return t;
    }

    constexpr bool is_leap_second() const { return nanos >= NANOS_PER_SECOND; }

    friend constexpr auto operator<=>(const DateTime&, const DateTime&) = default;
};

// The whole seconds from `from` to `to`, truncated toward zero (negative when `to` is earlier).
// A leap second counts as the last nanosecond of the second it is held on.
std::chrono::seconds whole_seconds_between(DateTime from, DateTime to);

// The calendar date and the time of day of an instant on a clock `offset` east of UTC.
struct CivilTime {
    std::chrono::year_month_day date{};
    int hour = 0;
    int minute = 0;
    int second = 0;           // 60 in a leap second
    std::uint32_t nanos = 0;  // below NANOS_PER_SECOND
};

CivilTime to_civil(DateTime instant, std::chrono::seconds offset = std::chrono::seconds{0});

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)" ("t" and "z" also accepted) and
// converts it to UTC. Every year 0000 to 9999 and the leap second :60 are accepted; a fraction
// beyond nanoseconds is truncated. On failure the error is the reason, e.g. "missing offset".
std::expected<DateTime, std::string> parse_rfc3339(std::string_view text);

// Writes the instant in UTC as "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]+00:00": the fraction
// only when not zero, with 3, 6 or 9 digits as the value needs, and the second 60 in a leap
// second. A year before 0000 or after 9999 (an offset at either end of the range moved it there)
// is written with its sign: "-0001-12-31T…", "+10000-01-01T…".
std::string format_rfc3339(DateTime instant);

}  // namespace quillmere_types_core
