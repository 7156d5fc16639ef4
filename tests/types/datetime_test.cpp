/*
 * Exercises the DateTime value type and its helpers. parse_rfc3339 turns RFC 3339 text at any
 * offset into a UTC instant, format_rfc3339 writes one back with +00:00, and whole_seconds_between
 * and to_civil do arithmetic and local-calendar conversion on it. Instants are built through utc()
 * and leap() from whole seconds since the epoch plus nanoseconds, which reaches years 0 to 10000
 * and beyond. A leap second is stored as the preceding second with nanos of one second or more.
 * The tests check that this form parses, prints, orders and subtracts as 23:59:60.
 */
#include <gtest/gtest.h>

#include "datetime.hpp"

using namespace std::chrono;
using quillmere_types_core::DateTime;
using quillmere_types_core::format_rfc3339;
using quillmere_types_core::parse_rfc3339;

namespace {

// Whole seconds of a UTC wall-clock time plus nanoseconds, for every year (nanosecond time points
// end in 2262).
DateTime utc(int y, unsigned m, unsigned d, int hh, int mm, int ss, std::uint32_t ns = 0) {
    // Calendar arithmetic stays in whole seconds and only the sub-second part goes into nanos.
    // That is why year 9999 fits, where a nanosecond count would overflow.
    const sys_seconds s =
        sys_days(year(y) / month(m) / day(d)) + hours(hh) + minutes(mm) + seconds(ss);
    return DateTime::from_parts(s.time_since_epoch().count(), ns);
}

// The same second in a leap second (23:59:60 is held on 23:59:59 with one second added).
DateTime leap(int y, unsigned m, unsigned d, int hh, int mm, std::uint32_t ns = 0) {
    // Example: leap(2016, 12, 31, 23, 59, 250000000) holds second 23:59:59 with nanos 1250000000.
    // That value parses from, and prints as, 23:59:60.250.
    DateTime t = utc(y, m, d, hh, mm, 59, ns);
    t.nanos += quillmere_types_core::NANOS_PER_SECOND;
    return t;
}

// Each text must parse and equal the expected instant exactly, nanos included.
TEST(DateTime, ReadsRfc3339WithAnOffsetIntoUtc) {
    struct Case {
        const char* text;
        DateTime expected;
    };
    // The offset is subtracted from the wall time. 14:30 at +23:59 is 14:31 the day before, and
    // 23:30:00.5 at -23:59 on 9999-12-31 is 23:29:00.5 on 10000-01-01. Lowercase t and z are
    // accepted, and a fraction of more than nine digits keeps its first nine. The 1677 and 2262
    // pairs sit on either side of the limits of a signed 64-bit nanosecond count.
    const Case cases[] = {
        {"2024-01-15T14:30:00.123456789+02:00", utc(2024, 1, 15, 12, 30, 0, 123456789)},
        {"2024-01-15T09:30:00-05:00", utc(2024, 1, 15, 14, 30, 0)},
        {"2024-01-15T14:30:00Z", utc(2024, 1, 15, 14, 30, 0)},
        {"2024-01-15t14:30:00z", utc(2024, 1, 15, 14, 30, 0)},
        {"2024-01-15T14:30:00.5Z", utc(2024, 1, 15, 14, 30, 0, 500000000)},
        {"2024-01-15T14:30:00.1234567891234Z", utc(2024, 1, 15, 14, 30, 0, 123456789)},
        {"2024-02-29T23:59:59+00:00", utc(2024, 2, 29, 23, 59, 59)},
        {"2024-01-01T00:30:00+01:00", utc(2023, 12, 31, 23, 30, 0)},
        {"1969-12-31T23:59:59.25Z", utc(1969, 12, 31, 23, 59, 59, 250000000)},
        {"2024-01-15T14:30:00+23:59", utc(2024, 1, 14, 14, 31, 0)},
        // The whole range of four-digit years, also beyond what 64-bit nanoseconds hold.
        {"0000-01-01T00:00:00Z", utc(0, 1, 1, 0, 0, 0)},
        {"9999-12-31T23:59:59.999999999Z", utc(9999, 12, 31, 23, 59, 59, 999999999)},
        {"9999-12-31T00:00:00Z", utc(9999, 12, 31, 0, 0, 0)},
        {"1677-09-21T00:12:43.145224191Z", utc(1677, 9, 21, 0, 12, 43, 145224191)},
        {"1677-09-21T00:12:43.145224192Z", utc(1677, 9, 21, 0, 12, 43, 145224192)},
        {"2262-04-11T23:47:16.854775807Z", utc(2262, 4, 11, 23, 47, 16, 854775807)},
        {"2262-04-11T23:47:16.854775808Z", utc(2262, 4, 11, 23, 47, 16, 854775808)},
        {"1600-02-29T12:00:00Z", utc(1600, 2, 29, 12, 0, 0)},
        {"0000-02-29T00:00:00Z", utc(0, 2, 29, 0, 0, 0)},  // year 0 is a leap year
        // Offsets that move the instant across either end of the four-digit years.
        {"0000-01-01T00:00:00+00:01", utc(-1, 12, 31, 23, 59, 0)},
        {"0000-01-01T00:00:00+23:59", utc(-1, 12, 31, 0, 1, 0)},
        {"9999-12-31T23:59:59-00:01", utc(10000, 1, 1, 0, 0, 59)},
        {"9999-12-31T23:30:00.5-23:59", utc(10000, 1, 1, 23, 29, 0, 500000000)},
        // A leap second, at any offset, and its fraction.
        {"2016-12-31T23:59:60Z", leap(2016, 12, 31, 23, 59)},
        {"2016-12-31T23:59:60.25Z", leap(2016, 12, 31, 23, 59, 250000000)},
        {"2017-01-01T01:29:60+01:30", leap(2016, 12, 31, 23, 59)},
        {"9999-12-31T23:59:60.999999999Z", leap(9999, 12, 31, 23, 59, 999999999)},
        {"0000-01-01T00:00:60+00:01", leap(-1, 12, 31, 23, 59)},
    };
    for (const auto& c : cases) {
        auto r = parse_rfc3339(c.text);
        ASSERT_TRUE(r) << c.text << ": " << r.error();
        EXPECT_EQ(*r, c.expected) << c.text;
    }
}

// Each refusal must match its exact reason text.
TEST(DateTime, RefusesOtherForms) {
    struct Case {
        const char* text;
        const char* reason;
    };
    // The year must be exactly four unsigned digits, so 24, 10000 and -0001 are all invalid dates;
    // instants outside those years are reachable only through an offset. Seconds may be 60 but not
    // 61, and minute 60 and hour 24 are out. Offsets need a colon and must stay under 24 hours.
    // February 29 needs a leap year, and nothing may follow the offset, not even a space.
    const Case cases[] = {
        {"2024-01-15T14:30:00", "missing offset"},
        {"2024-01-15T14:30:00.", "expected digits after the decimal point"},
        {"2024-01-15", "premature end of input"},
        {"", "premature end of input"},
        {"2024-01-15 14:30:00Z", "expected 'T' between date and time"},
        {"2024-02-30T00:00:00Z", "day out of range"},
        {"2023-02-29T00:00:00Z", "day out of range"},
        {"2024-13-01T00:00:00Z", "month out of range"},
        {"2024-01-15T24:00:00Z", "time out of range"},
        {"2024-01-15T23:59:61Z", "time out of range"},
        {"2024-01-15T23:60:00Z", "time out of range"},
        {"2024-01-15T14:30:00+24:00", "offset out of range"},
        {"2024-01-15T14:30:00+0200", "invalid offset"},
        {"2024-01-15T14:30:00Z ", "trailing input"},
        {"24-01-15T14:30:00Z", "invalid date"},
        {"2024-1-15T14:30:00Z", "invalid date"},
        {"10000-01-01T00:00:00Z", "invalid date"},
        {"-0001-01-01T00:00:00Z", "invalid date"},
        {"0000-00-01T00:00:00Z", "month out of range"},
        {"0001-02-29T00:00:00Z", "day out of range"},
    };
    for (const auto& c : cases) {
        auto r = parse_rfc3339(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.reason) << c.text;
    }
}

TEST(DateTime, WritesUtcWithTheShortestFraction) {
    const struct {
        DateTime at;
        const char* text;
    } cases[] = {
        {utc(2024, 1, 15, 14, 30, 0), "2024-01-15T14:30:00+00:00"},
        {utc(2024, 1, 15, 14, 30, 0, 250000000), "2024-01-15T14:30:00.250+00:00"},
        {utc(2024, 1, 15, 14, 30, 0, 1000), "2024-01-15T14:30:00.000001+00:00"},
        {utc(2024, 1, 15, 14, 30, 0, 1), "2024-01-15T14:30:00.000000001+00:00"},
        {utc(1969, 12, 31, 23, 59, 59, 500000000), "1969-12-31T23:59:59.500+00:00"},
        {utc(0, 1, 1, 0, 0, 0), "0000-01-01T00:00:00+00:00"},
        {utc(9999, 12, 31, 23, 59, 59, 999999999), "9999-12-31T23:59:59.999999999+00:00"},
        {utc(1677, 9, 21, 0, 12, 43), "1677-09-21T00:12:43+00:00"},
        {utc(2262, 4, 12, 0, 0, 0), "2262-04-12T00:00:00+00:00"},
        {leap(2016, 12, 31, 23, 59), "2016-12-31T23:59:60+00:00"},
        {leap(2016, 12, 31, 23, 59, 250000000), "2016-12-31T23:59:60.250+00:00"},
        // Past either end of the four-digit years (an offset moved the instant there).
        {utc(-1, 12, 31, 0, 1, 0), "-0001-12-31T00:01:00+00:00"},
        {utc(10000, 1, 1, 23, 59, 59), "+10000-01-01T23:59:59+00:00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_rfc3339(c.at), c.text);
    }
}

// A time point of any precision, or a bare duration since the epoch, converts without loss. A
// negative instant keeps a positive nanos, so one nanosecond after -1s is 23:59:59.000000001 on
// 1969-12-31.
TEST(DateTime, TimePointsConvertExactly) {
    EXPECT_EQ(DateTime(sys_days(2024y / 1 / 15) + 14h + 30min + 250ms),
              utc(2024, 1, 15, 14, 30, 0, 250000000));
    EXPECT_EQ(DateTime(sys_seconds(-1s) + 1ns), utc(1969, 12, 31, 23, 59, 59, 1));
    EXPECT_EQ(DateTime(seconds(86400)), utc(1970, 1, 2, 0, 0, 0));
}

// A leap instant sorts after the last nanosecond of 23:59:59 and before midnight. Instants outside
// the four-digit years still compare by time.
TEST(DateTime, OrdersLeapSecondsBetweenTheirNeighbours) {
    const DateTime last = utc(2016, 12, 31, 23, 59, 59, 999999999);
    const DateTime in_leap = leap(2016, 12, 31, 23, 59, 500000000);
    const DateTime next = utc(2017, 1, 1, 0, 0, 0);
    EXPECT_LT(last, leap(2016, 12, 31, 23, 59));
    EXPECT_LT(leap(2016, 12, 31, 23, 59), in_leap);
    EXPECT_LT(in_leap, next);
    EXPECT_LT(utc(0, 1, 1, 0, 0, 0), utc(9999, 12, 31, 23, 59, 59));
    EXPECT_LT(utc(-1, 12, 31, 0, 1, 0), utc(0, 1, 1, 0, 0, 0));
}

TEST(DateTime, WholeSecondsBetweenTruncateTowardZero) {
    // From 0000-01-01T00:00 to 9999-12-31T23:59:59 is 3652425 days, or 315569520000 seconds, less
    // one. A leap instant counts as the last moment of 23:59:59. So 23:59:58 to 23:59:60.9 spans
    // under two seconds and gives 1, and 23:59:60.5 to midnight gives 0.
    const struct {
        DateTime from;
        DateTime to;
        std::int64_t seconds;
    } cases[] = {
        {utc(2024, 1, 15, 14, 28, 30), utc(2024, 1, 15, 14, 30, 0), 90},
        {utc(2024, 1, 15, 14, 30, 0, 1), utc(2024, 1, 15, 14, 30, 1), 0},
        {utc(2024, 1, 15, 14, 30, 1), utc(2024, 1, 15, 14, 30, 0, 1), 0},
        {utc(2024, 1, 15, 14, 30, 2, 500000000), utc(2024, 1, 15, 14, 30, 0), -2},
        {utc(2024, 1, 15, 14, 30, 0), utc(2024, 1, 15, 14, 30, 2, 500000000), 2},
        // Across the whole range, far beyond 64-bit nanoseconds.
        {utc(0, 1, 1, 0, 0, 0), utc(9999, 12, 31, 23, 59, 59), 315569519999},
        {utc(9999, 12, 31, 23, 59, 59), utc(0, 1, 1, 0, 0, 0), -315569519999},
        // A leap second counts as the end of the second it is held on.
        {leap(2016, 12, 31, 23, 59, 500000000), utc(2017, 1, 1, 0, 0, 0), 0},
        {leap(2016, 12, 31, 23, 59), utc(2017, 1, 1, 0, 0, 1), 1},
        {utc(2016, 12, 31, 23, 59, 58), leap(2016, 12, 31, 23, 59, 900000000), 1},
    };
    // Partial seconds are cut toward zero in both directions. -2.5 s gives -2, and a gap just
    // under one second gives 0 whichever way round it is taken.
    for (const auto& c : cases) {
        EXPECT_EQ(quillmere_types_core::whole_seconds_between(c.from, c.to).count(), c.seconds)
            << format_rfc3339(c.from) << " to " << format_rfc3339(c.to);
    }
}

TEST(DateTime, CivilTimeAtAnOffset) {
    using quillmere_types_core::to_civil;
    // to_civil applies the offset before splitting the instant into date and time. 02:00 on
    // 0000-01-01 at -5h is 21:00 on -0001-12-31.
    const auto c = to_civil(utc(0, 1, 1, 2, 0, 0), -5h);
    EXPECT_EQ(c.date, year(-1) / 12 / 31);
    EXPECT_EQ(c.hour, 21);
    // A leap instant with 7 ns reads 18:59:60 at -5h, with the 7 ns kept apart from the leap
    // second.
    const auto l = to_civil(leap(2016, 12, 31, 23, 59, 7), -5h);
    EXPECT_EQ(l.date, 2016y / 12 / 31);
    EXPECT_EQ(l.hour, 18);
    EXPECT_EQ(l.minute, 59);
    EXPECT_EQ(l.second, 60);
    EXPECT_EQ(l.nanos, 7u);
    // Moving forward can also leave the four-digit years: 23:00 on 9999-12-31 at +1h is midnight
    // of 10000-01-01.
    const auto f = to_civil(utc(9999, 12, 31, 23, 0, 0), 1h);
    EXPECT_EQ(f.date, year(10000) / 1 / 1);
    EXPECT_EQ(f.hour, 0);
}

}  // namespace
