/*
 * Parses and writes RFC 3339 instants and splits a DateTime into calendar fields. parse_rfc3339
 * walks the text once with a Cursor, checking syntax before ranges. It then folds date, time and
 * offset into POSIX seconds through std::chrono's civil calendar. format_rfc3339 goes through
 * to_civil at offset zero, so its output is UTC. A leap second travels as nanos of at least one
 * second on the second before it, and each function here either turns that back into the second 60
 * or clamps it.
 */
#include "datetime.hpp"

#include <iterator>
#include <utility>

#include <fmt/format.h>

namespace quillmere_types_core {

namespace {

using namespace std::chrono;

// A read position in text. digits and literal advance it only on success, so after a failed step
// it still points at the offending byte, and at never passes text.size().
struct Cursor {
    std::string_view text;
    std::size_t at = 0;

    bool done() const { return at >= text.size(); }
    // Past the end it yields '\0', which no caller asks literal for, so literal fails there.
    char peek() const { return done() ? '\0' : text[at]; }

    // Reads exactly n decimal digits.
    bool digits(std::size_t n, int& out) {
        if (text.size() - at < n) {
            return false;
        }
        int value = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const char c = text[at + i];
            if (c < '0' || c > '9') {
                return false;
            }
            value = value * 10 + (c - '0');
        }
        at += n;
        out = value;
        return true;
    }
    bool literal(char c) {
        if (peek() != c) {
            return false;
        }
        ++at;
        return true;
    }
};

constexpr std::int64_t SECONDS_PER_DAY = 86400;

// Days since 1970-01-01 and the second of that day, for whole seconds since the epoch.
std::pair<std::int64_t, std::int64_t> split_days(std::int64_t seconds) {
    // Division truncates toward zero, so a negative remainder is moved into the previous day: -1
    // gives days -1 and in_day 86399, i.e. 1969-12-31 23:59:59.
    std::int64_t days = seconds / SECONDS_PER_DAY;
    std::int64_t in_day = seconds % SECONDS_PER_DAY;
    if (in_day < 0) {
        in_day += SECONDS_PER_DAY;
        --days;
    }
    return {days, in_day};
}

}  // namespace

std::expected<DateTime, std::string> parse_rfc3339(std::string_view text) {
    auto fail = [](std::string reason) { return std::unexpected(std::move(reason)); };
    Cursor c{text};
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (text.empty()) {
        return fail("premature end of input");
    }
    if (!c.digits(4, year) || !c.literal('-') || !c.digits(2, month) || !c.literal('-') ||
        !c.digits(2, day)) {
        // E.g. "2024-01" fails at the second '-' with the cursor at the end, so it is reported as
        // premature end rather than invalid date.
        return fail(c.done() ? "premature end of input" : "invalid date");
    }
    if (c.done()) {
        return fail("premature end of input");
    }
    if (!c.literal('T') && !c.literal('t')) {
        return fail("expected 'T' between date and time");
    }
    if (!c.digits(2, hour) || !c.literal(':') || !c.digits(2, minute) || !c.literal(':') ||
        !c.digits(2, second)) {
        return fail(c.done() ? "premature end of input" : "invalid time");
    }
    std::int64_t nanos = 0;
    if (c.literal('.')) {
        std::size_t count = 0;
        // Digits past the ninth are consumed but dropped, which truncates: ".1234567891" keeps
        // 123456789.
        while (!c.done() && c.peek() >= '0' && c.peek() <= '9') {
            if (count < 9) {
                nanos = nanos * 10 + (c.peek() - '0');
            }
            ++count;
            ++c.at;
        }
        if (count == 0) {
            return fail("expected digits after the decimal point");
        }
        // Scales to nanoseconds: ".5" reads 5 with count 1, then eight multiplications give
        // 500000000.
        for (std::size_t i = count; i < 9; ++i) {
            nanos *= 10;
        }
    }
    int offset_minutes = 0;
    if (c.done()) {
        return fail("missing offset");
    }
    if (c.literal('Z') || c.literal('z')) {
        offset_minutes = 0;
    } else if (c.peek() == '+' || c.peek() == '-') {
        const bool negative = c.peek() == '-';
        ++c.at;
        int oh = 0, om = 0;
        if (!c.digits(2, oh) || !c.literal(':') || !c.digits(2, om)) {
            return fail("invalid offset");
        }
        if (oh > 23 || om > 59) {
            return fail("offset out of range");
        }
        // E.g. "-05:30" gives -330 minutes.
        offset_minutes = (oh * 60 + om) * (negative ? -1 : 1);
    } else {
        return fail("invalid offset");
    }
    if (!c.done()) {
        return fail("trailing input");
    }

    // Ranges are checked only after the whole text has parsed, so a syntax fault is reported
    // before a range fault.
    if (month < 1 || month > 12) {
        return fail("month out of range");
    }
    const year_month_day ymd{std::chrono::year(year),
                             std::chrono::month(static_cast<unsigned>(month)),
                             std::chrono::day(static_cast<unsigned>(day))};
    // ok() also checks the day against the month's length, so 2023-02-29 fails and 2024-02-29
    // passes.
    if (day < 1 || !ymd.ok()) {
        return fail("day out of range");
    }
    // A leap second (:60) is held on the second before it, its nanoseconds past one second.
    if (hour > 23 || minute > 59 || second > 60) {
        return fail("time out of range");
    }
    const bool leap = second == 60;
    const std::int64_t days = sys_days(ymd).time_since_epoch().count();
    // Local time minus the offset is UTC: 10:00:00+02:00 subtracts 7200 seconds and lands on
    // 08:00:00Z.
    const std::int64_t seconds = days * SECONDS_PER_DAY + hour * 3600 + minute * 60 +
                                 (leap ? 59 : second) - std::int64_t{offset_minutes} * 60;
    // E.g. 23:59:60.5Z is held as 23:59:59 with nanos 1500000000.
    return DateTime::from_parts(seconds,
                                static_cast<std::uint32_t>(nanos) + (leap ? NANOS_PER_SECOND : 0));
}

std::chrono::seconds whole_seconds_between(DateTime from, DateTime to) {
    auto clamp = [](std::uint32_t n) -> std::int64_t {
        return n < NANOS_PER_SECOND ? n : NANOS_PER_SECOND - 1;
    };
    // E.g. from 10.8 s to 12.3 s: secs is 2 and nanos is -500000000, so the result is 1 whole
    // second; the reverse turns -2 into -1.
    std::int64_t secs = to.epoch_seconds - from.epoch_seconds;
    const std::int64_t nanos = clamp(to.nanos) - clamp(from.nanos);
    // Truncation toward zero of secs + nanos / 1e9, with |nanos| below one second.
    if (secs > 0 && nanos < 0) {
        --secs;
    } else if (secs < 0 && nanos > 0) {
        ++secs;
    }
    return std::chrono::seconds(secs);
}

CivilTime to_civil(DateTime instant, std::chrono::seconds offset) {
    // The offset is added before splitting, so the fields are those of the local clock; split_days
    // keeps in_day in 0..86399 for instants before the epoch.
    const auto [days, in_day] = split_days(instant.epoch_seconds + offset.count());
    CivilTime out;
    out.date = year_month_day(sys_days(std::chrono::days(days)));
    out.hour = static_cast<int>(in_day / 3600);
    out.minute = static_cast<int>(in_day / 60 % 60);
    // A leap second is held on second 59, so adding one writes it back as 60.
    out.second = static_cast<int>(in_day % 60) + (instant.is_leap_second() ? 1 : 0);
    // The modulo drops the extra second that a leap second carries in nanos.
    out.nanos = instant.nanos % NANOS_PER_SECOND;
    return out;
}

std::string format_rfc3339(DateTime instant) {
    // Always at offset zero, which is why "+00:00" is appended unconditionally below.
    const CivilTime c = to_civil(instant);
    const int year = static_cast<int>(c.date.year());
    std::string out;
    if (year < 0) {
        out = fmt::format("-{:04}", -year);
    } else if (year > 9999) {
        out = fmt::format("+{}", year);
    } else {
        out = fmt::format("{:04}", year);
    }
    fmt::format_to(std::back_inserter(out), "-{:02}-{:02}T{:02}:{:02}:{:02}",
                   static_cast<unsigned>(c.date.month()), static_cast<unsigned>(c.date.day()),
                   c.hour, c.minute, c.second);
    const std::uint32_t nanos = c.nanos;
    // The shortest of 3, 6 or 9 digits that loses nothing: 500000000 gives ".500", 120000 gives
    // ".000120", 1500 gives ".000001500".
    if (nanos != 0) {
        if (nanos % 1'000'000 == 0) {
            fmt::format_to(std::back_inserter(out), ".{:03}", nanos / 1'000'000);
        } else if (nanos % 1'000 == 0) {
            fmt::format_to(std::back_inserter(out), ".{:06}", nanos / 1'000);
        } else {
            fmt::format_to(std::back_inserter(out), ".{:09}", nanos);
        }
    }
    out += "+00:00";
    return out;
}

}  // namespace quillmere_types_core
