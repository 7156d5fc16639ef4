#include "datetime.hpp"

#include <fmt/format.h>

namespace quillmere_types_core {

namespace {

using namespace std::chrono;

struct Cursor {
    std::string_view text;
    std::size_t at = 0;

    bool done() const { return at >= text.size(); }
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

// Earliest and latest instants a nanosecond count since the epoch can hold, in whole seconds.
constexpr std::int64_t MIN_SECONDS = -9223372036LL + 1;
constexpr std::int64_t MAX_SECONDS = 9223372036LL - 1;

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
        offset_minutes = (oh * 60 + om) * (negative ? -1 : 1);
    } else {
        return fail("invalid offset");
    }
    if (!c.done()) {
        return fail("trailing input");
    }

    if (month < 1 || month > 12) {
        return fail("month out of range");
    }
    const year_month_day ymd{std::chrono::year(year),
                             std::chrono::month(static_cast<unsigned>(month)),
                             std::chrono::day(static_cast<unsigned>(day))};
    if (day < 1 || !ymd.ok()) {
        return fail("day out of range");
    }
    if (hour > 23 || minute > 59 || second > 59) {
        return fail("time out of range");
    }
    const std::int64_t days = sys_days(ymd).time_since_epoch().count();
    const std::int64_t seconds =
        days * 86400 + hour * 3600 + minute * 60 + second - std::int64_t{offset_minutes} * 60;
    if (seconds < MIN_SECONDS || seconds > MAX_SECONDS) {
        return fail("date-time out of range");
    }
    return DateTime(nanoseconds(seconds * 1'000'000'000LL + nanos));
}

std::string format_rfc3339(DateTime instant) {
    const auto day_point = floor<days>(instant);
    const year_month_day ymd(day_point);
    const auto in_day = instant - day_point;
    const auto secs = duration_cast<seconds>(in_day);
    const std::int64_t nanos = (in_day - secs).count();
    const std::int64_t total = secs.count();
    std::string out =
        fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                    static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                    total / 3600, (total / 60) % 60, total % 60);
    if (nanos != 0) {
        if (nanos % 1'000'000 == 0) {
            out += fmt::format(".{:03}", nanos / 1'000'000);
        } else if (nanos % 1'000 == 0) {
            out += fmt::format(".{:06}", nanos / 1'000);
        } else {
            out += fmt::format(".{:09}", nanos);
        }
    }
    out += "+00:00";
    return out;
}

}  // namespace quillmere_types_core
