#include <gtest/gtest.h>

#include "datetime.hpp"

using namespace std::chrono;
using quillmere_types_core::DateTime;
using quillmere_types_core::format_rfc3339;
using quillmere_types_core::parse_rfc3339;

namespace {

DateTime utc(int y, unsigned m, unsigned d, int hh, int mm, int ss, std::int64_t ns = 0) {
    return sys_days(year(y) / month(m) / day(d)) + hours(hh) + minutes(mm) + seconds(ss) +
           nanoseconds(ns);
}

TEST(DateTime, ReadsRfc3339WithAnOffsetIntoUtc) {
    struct Case {
        const char* text;
        DateTime expected;
    };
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
    };
    for (const auto& c : cases) {
        auto r = parse_rfc3339(c.text);
        ASSERT_TRUE(r) << c.text << ": " << r.error();
        EXPECT_EQ(*r, c.expected) << c.text;
    }
}

TEST(DateTime, RefusesOtherForms) {
    struct Case {
        const char* text;
        const char* reason;
    };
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
        {"2024-01-15T23:59:60Z", "time out of range"},
        {"2024-01-15T14:30:00+24:00", "offset out of range"},
        {"2024-01-15T14:30:00+0200", "invalid offset"},
        {"2024-01-15T14:30:00Z ", "trailing input"},
        {"24-01-15T14:30:00Z", "invalid date"},
        {"2024-1-15T14:30:00Z", "invalid date"},
        {"9999-12-31T23:59:59Z", "date-time out of range"},
    };
    for (const auto& c : cases) {
        auto r = parse_rfc3339(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.reason) << c.text;
    }
}

TEST(DateTime, WritesUtcWithTheShortestFraction) {
    const auto t = utc(2024, 1, 15, 14, 30, 0);
    EXPECT_EQ(format_rfc3339(t), "2024-01-15T14:30:00+00:00");
    EXPECT_EQ(format_rfc3339(t + milliseconds(250)), "2024-01-15T14:30:00.250+00:00");
    EXPECT_EQ(format_rfc3339(t + microseconds(1)), "2024-01-15T14:30:00.000001+00:00");
    EXPECT_EQ(format_rfc3339(t + nanoseconds(1)), "2024-01-15T14:30:00.000000001+00:00");
    EXPECT_EQ(format_rfc3339(utc(1969, 12, 31, 23, 59, 59, 500000000)),
              "1969-12-31T23:59:59.500+00:00");
}

}  // namespace
