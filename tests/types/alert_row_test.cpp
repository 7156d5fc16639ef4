/*
 * Checks how AlertRow is decoded from a JSON object. Each test starts from the 17-key row from
 * required(), edits one key with Obj's set, add or erase, turns it into text with str(), parses
 * that into a json::Document and passes the root to AlertRow::from_json_value. Every test runs
 * under the AlertRowJson fixture, whose member sets the local zone before the body runs, so the
 * offset stored beside each timestamp is predictable. Tests that change TZ themselves set the
 * fixture's zone back at the end. Failures are compared as message text, and successes by reading
 * fields of the decoded row.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>

#include "formatter.hpp"
#include "json_text.hpp"
#include "support/environment.hpp"

namespace json = quillmere_types_core::json;
using namespace std::chrono;
using tallyglass_core::formatter::AlertRow;
using tallyglass_core::formatter::LocalDateTime;
using types_test::Obj;

namespace {

// A fixed zone for every test of this suite (set before the first conversion).
class AlertRowJson : public ::testing::Test {
  private:
    // Constructed before each test body, so the zone is in force for the first conversion. The
    // tests below expect this rule to give -5h in January and -4h in July.
    test_support::ScopedTz tz_{"EST5EDT,M3.2.0,M11.1.0"};
};

// Holds exactly the keys a row cannot lack, each mapped to raw JSON text. Tests copy it and change
// one key, so any failure points at that key.
Obj required() {
    return Obj{
        {"timestamp", R"("2024-01-15T14:30:00Z")"},
        {"symbol", R"("NUVB")"},
        {"alert_type", R"("hod_break")"},
        {"alert_type_code", R"("H")"},
        {"alert_type_display", R"("HOD Break")"},
        {"price", "3.98"},
        {"move_amount", "0.07"},
        {"move_percent", "1.79"},
        {"volume", "1534200"},
        {"volume_display", R"("1.5M")"},
        {"volume_ratio", "6.2"},
        {"tier", R"("A")"},
        {"tier_display", R"("A")"},
        {"details", R"("Lvl: $3.91")"},
        {"recommendation", R"("TAKE")"},
        {"confidence_score", "0.78"},
        {"reasoning", R"(["r"])"},
    };
}

// Goes through a parsed Document rather than raw bytes, so only the tree decoder is exercised
// here.
json::Decoded<AlertRow> decode(const Obj& o) {
    const std::string text = o.str();
    auto doc = json::Document::parse_complete(text);
    EXPECT_TRUE(doc) << text;
    return AlertRow::from_json_value(doc->root());
}

// Messages taken through this helper are compared without the position suffix that messages read
// straight from error().message() carry, as in FixtureRowHasEveryField.
std::string error(const Obj& o) {
    return types_test::error_message(decode(o), o.str());
}

// When only required keys are given, optional fields come back absent, empty or false. Each
// required key, removed on its own, must be named in the error.
TEST_F(AlertRowJson, RequiredKeysOnly) {
    auto r = decode(required());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->alert_type_code, U'H');
    EXPECT_FALSE(r->bar_timestamp);
    EXPECT_FALSE(r->country);
    EXPECT_TRUE(r->reversal_signals.empty());
    EXPECT_TRUE(r->breaking_news_keywords.empty());
    EXPECT_FALSE(r->has_breaking_news);
    EXPECT_FALSE(r->break_count);
    EXPECT_EQ(r->reasoning, std::vector<std::string>{"r"});
    // Pins the count, so dropping a key from required() shows up here instead of silently
    // shrinking the loop below.
    EXPECT_EQ(required().members.size(), 17u);
    for (const auto& [key, value] : required().members) {
        Obj o = required();
        // A fresh copy for each key, so exactly one key is missing in each decode.
        o.erase(key);
        EXPECT_EQ(error(o), "missing field `" + key + "`");
    }
}

// The stored instant ignores the offset written in the text, and the stored offset is the local
// zone's at that instant. 14:30Z, 09:30-05:00 and 15:30+01:00 all become 14:30 UTC with offset
// -5h, which shows locally as 09:30.
TEST_F(AlertRowJson, TimestampsAreHeldWithTheLocalOffset) {
    auto z = decode(required().set("timestamp", R"("2024-01-15T14:30:00Z")"));
    auto est = decode(required().set("timestamp", R"("2024-01-15T09:30:00-05:00")"));
    auto cet = decode(required().set("timestamp", R"("2024-01-15T15:30:00+01:00")"));
    ASSERT_TRUE(z && est && cet);
    EXPECT_EQ(z->timestamp, est->timestamp);
    EXPECT_EQ(z->timestamp, cet->timestamp);
    EXPECT_EQ(z->timestamp.offset, hours(-5));
    EXPECT_EQ(z->timestamp.utc, sys_days(2024y / 1 / 15) + hours(14) + minutes(30));
    const auto local = z->timestamp.local();
    EXPECT_EQ(local.date, 2024y / 1 / 15);
    EXPECT_EQ(local.hour, 9);
    EXPECT_EQ(local.minute, 30);
    // A July instant falls in daylight saving, so the same zone gives -4h.
    auto summer = decode(required().set("bar_timestamp", R"("2024-07-01T12:00:00Z")"));
    ASSERT_TRUE(summer);
    EXPECT_EQ(summer->bar_timestamp->offset, hours(-4));
    // The reverse-split date stays in UTC.
    auto split = decode(required().set("reverse_split_date", R"("2023-11-20T00:00:00+02:00")"));
    // 00:00 at +02:00 is 22:00 UTC on the previous day, and no local offset is attached.
    EXPECT_EQ(*split->reverse_split_date, sys_days(2023y / 11 / 19) + hours(22));
    // Text with neither Z nor a numeric offset is refused rather than read as local time.
    EXPECT_NE(error(required().set("timestamp", R"("2024-01-15T14:30:00")")).find("missing offset"),
              std::string::npos);
}

// Changing TZ between calls changes the offset of the same 14:00 UTC instant, first to +9h and
// then back to -5h. The last setenv also restores the suite's zone.
TEST_F(AlertRowJson, FollowsAChangedZone) {
    const auto instant = sys_days(2024y / 1 / 15) + hours(14);
    setenv("TZ", "JST-9", 1);
    EXPECT_EQ(LocalDateTime::from_utc(instant).offset, hours(9));
    setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
    EXPECT_EQ(LocalDateTime::from_utc(instant).offset, hours(-5));
}

// The local form of instants across the whole range: zone rules, and a zone file's first type
// (local mean time) before its first transition.
TEST_F(AlertRowJson, FarDatesInTheLocalZone) {
    // One instant per row, with the zone to apply, the expected offset and the expected local
    // wall-clock fields.
    struct Case {
        const char* tz;
        const char* text;
        seconds offset;
        year_month_day date;
        int hour, minute, second;
    };
    // Applying the offset can move a date past either end of the four-digit years.
    // 9999-12-31T23:00Z at +9h becomes 10000-01-01 08:00, and 0000-01-01T00:00Z at -5h falls in
    // year -1. The New York file's earliest type is -17762s, which is 4h56m02s, so midnight UTC
    // reads 19:03:58 the day before. A leap second keeps 60 in the local seconds.
    const Case cases[] = {
        {"EST5EDT,M3.2.0,M11.1.0", "9999-12-31T23:59:59.999999999Z", -5h, 9999y / 12 / 31, 18, 59,
         59},
        {"EST5EDT,M3.2.0,M11.1.0", "9999-07-01T12:00:00Z", -4h, 9999y / 7 / 1, 8, 0, 0},
        // glibc applies a rule's daylight saving from 1970 on: standard time before.
        {"EST5EDT,M3.2.0,M11.1.0", "0000-07-01T12:00:00Z", -5h, 0y / 7 / 1, 7, 0, 0},
        {"EST5EDT,M3.2.0,M11.1.0", "0000-01-01T00:00:00Z", -5h, year(-1) / 12 / 31, 19, 0, 0},
        {"EST5EDT,M3.2.0,M11.1.0", "2016-12-31T23:59:60Z", -5h, 2016y / 12 / 31, 18, 59, 60},
        {"JST-9", "9999-12-31T23:00:00Z", 9h, year(10000) / 1 / 1, 8, 0, 0},
        {"America/New_York", "0000-01-01T00:00:00Z", -17762s, year(-1) / 12 / 31, 19, 3, 58},
        {"America/New_York", "9999-07-01T12:00:00Z", -4h, 9999y / 7 / 1, 8, 0, 0},
    };
    for (const auto& c : cases) {
        // Names containing '/' need a compiled zone file, while rule strings like the fixture's
        // are read from TZ alone. Only the former are skipped when the file is absent.
        if (c.tz[0] != '\0' && std::string_view(c.tz).find('/') != std::string_view::npos &&
            !std::ifstream(std::string("/usr/share/zoneinfo/") + c.tz)) {
            continue;  // no zone files on this machine
        }
        setenv("TZ", c.tz, 1);
        auto row = decode(required().set("timestamp", types_test::quote(c.text)));
        ASSERT_TRUE(row) << c.text << ": " << row.error().message();
        EXPECT_EQ(row->timestamp.offset, c.offset) << c.tz << " " << c.text;
        const auto local = row->timestamp.local();
        EXPECT_EQ(local.date, c.date) << c.tz << " " << c.text;
        EXPECT_EQ(local.hour, c.hour) << c.tz << " " << c.text;
        EXPECT_EQ(local.minute, c.minute) << c.tz << " " << c.text;
        EXPECT_EQ(local.second, c.second) << c.tz << " " << c.text;
    }
    // Puts back the suite's zone for later tests, since the loop leaves TZ at the last case's
    // zone.
    setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
}

// Each case overrides one key of the required row; a null error means the row must decode.
TEST_F(AlertRowJson, FieldRules) {
    struct Case {
        const char* key;
        const char* raw;
        const char* error;  // nullptr: decodes
    };
    // alert_type_code takes exactly one Unicode character, so multi-byte é or an emoji passes,
    // while two letters, an empty string or a number fail. Integers are accepted for float fields,
    // but floats are refused for integer fields. country accepts null, but has_breaking_news and
    // the two lists, which default when absent, refuse it. latest_news_ts is kept as plain text,
    // so it need not be a date.
    const Case cases[] = {
        {"alert_type_code", R"("HO")", "invalid value: string \"HO\", expected a character"},
        {"alert_type_code", R"("")", "invalid value: string \"\", expected a character"},
        {"alert_type_code", R"("\u00e9")", nullptr},
        {"alert_type_code", R"("😀")", nullptr},
        {"alert_type_code", "72", "invalid type: integer `72`, expected a character"},
        {"volume", "1500000.0", "invalid type: floating point `1500000.0`, expected i64"},
        {"price", "12", nullptr},
        {"country", "null", nullptr},
        {"has_breaking_news", "null", "invalid type: null, expected a boolean"},
        {"reversal_signals", "null", "invalid type: null, expected a sequence"},
        {"breaking_news_keywords", "null", "invalid type: null, expected a sequence"},
        {"latest_news_ts", R"("not a date")", nullptr},
        {"break_count", "-1", "invalid value: integer `-1`, expected u32"},
        {"tier", R"("D")", "unknown variant `D`, expected one of `A`, `B`, `C`"},
        {"sample_size", "3", nullptr},
    };
    for (const auto& c : cases) {
        Obj o = required();
        o.set(c.key, c.raw);
        if (c.error) {
            EXPECT_EQ(error(o), c.error) << o.str();
        } else {
            auto r = decode(o);
            EXPECT_TRUE(r) << o.str() << ": " << r.error().message();
        }
    }
    // The integer 12 given for a float field reads as exactly 12.0.
    EXPECT_EQ(decode(required().set("price", "12"))->price, 12.0);
    EXPECT_EQ(decode(required().set("alert_type_code", R"("\u00e9")"))->alert_type_code, U'\u00e9');
    EXPECT_EQ(decode(required().set("alert_type_code", R"("😀")"))->alert_type_code, U'\U0001F600');
    // A repeated known key is an error even when both values are valid. An unknown key of any
    // shape is ignored.
    EXPECT_EQ(error(required().add("symbol", R"("X")")), "duplicate field `symbol`");
    EXPECT_EQ(decode(required().add("extra", "{}"))->symbol, "NUVB");
}

// Reads the full stored row, whose 41 top-level keys cover the optional fields as well as the
// required ones.
TEST_F(AlertRowJson, FixtureRowHasEveryField) {
    const std::string text = types_test::read_fixture("alert_row.json");
    auto doc = json::Document::parse_complete(text);
    ASSERT_TRUE(doc);
    auto r = AlertRow::from_json_value(doc->root());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->break_count, 3u);
    // The news timestamp is kept verbatim, with its fraction and offset, not converted.
    EXPECT_EQ(r->latest_news_ts, "2024-01-15T13:58:12.250+00:00");
    EXPECT_EQ(r->float_display, "12.3M(15%)");
    EXPECT_TRUE(r->bar_timestamp);
    EXPECT_EQ(r->reasoning.size(), 3u);
    EXPECT_EQ(doc->root().size(), 41u);
    // With every key absent, the first required field, timestamp, is the one reported.
    EXPECT_EQ(error(Obj{}), "missing field `timestamp`");
    // A non-object top level fails at once. An error read straight from the result carries its
    // line and column.
    EXPECT_EQ(
        AlertRow::from_json_value(json::Document::parse_complete("[]")->root()).error().message(),
        "invalid type: sequence, expected struct AlertRow at line 1 column 1");
}

}  // namespace
