/*
 * Tests decoding JSON text into AlertDetails, a variant chosen by a "type" tag among nine
 * alternatives. Objects may carry the tag anywhere, as a name or an index, and unknown fields are
 * skipped; arrays put the tag first and the field values after it in order. The tests also pin the
 * exact error messages for bad tags, duplicate fields, wrong array lengths and out-of-range
 * integers. Further cases cover fields that default when absent but reject null, and timestamps
 * that compare equal once converted to UTC.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "alert_details.hpp"
#include "json_text.hpp"

namespace json = quillmere_types_core::json;
using quillmere_types_alerts::AlertDetails;

namespace {

// Decodes text as AlertDetails, giving either the value or an error.
json::Decoded<AlertDetails> decode(std::string_view text) {
    return json::decode_text<AlertDetails>(text);
}

// The error message, with the position cut off.
std::string error(std::string_view text) {
    return types_test::error_message(decode(text), text);
}

// The hod_break object with only its required fields.
constexpr const char* HOD =
    R"({"type":"hod_break","previous_hod":101.5,"percent_above_hod":0.8,"break_count":2})";

TEST(AlertDetails, HodBreakObjectWithTheTagAnywhere) {
    auto first = decode(HOD);
    ASSERT_TRUE(first) << first.error().message();
    const auto* hod = std::get_if<AlertDetails::HodBreak>(&first->value);
    ASSERT_NE(hod, nullptr);
    EXPECT_EQ(hod->previous_hod, 101.5);
    EXPECT_EQ(hod->percent_above_hod, 0.8);
    EXPECT_EQ(hod->break_count, 2u);
    // The optional fields left out decode as empty.
    EXPECT_FALSE(hod->bar_timestamp);
    EXPECT_FALSE(hod->first_break_ts);
    EXPECT_FALSE(hod->acceleration_ratio);
    EXPECT_FALSE(hod->om_tier);

    // The same object with the tag last must decode to an equal value.
    auto last = decode(
        R"({"previous_hod":101.5,"percent_above_hod":0.8,"break_count":2,"type":"hod_break"})");
    ASSERT_TRUE(last);
    EXPECT_EQ(*first, *last);
    // Array form: the tag, then field values in order; the trailing optional fields may be left
    // off, so three values suffice here.
    auto array = decode(R"(["hod_break",101.5,0.8,2])");
    ASSERT_TRUE(array) << array.error().message();
    EXPECT_EQ(*first, *array);
    // An integer tag selects the alternative by position; 0 is hod_break.
    auto by_index =
        decode(R"({"type":0,"previous_hod":101.5,"percent_above_hod":0.8,"break_count":2})");
    ASSERT_TRUE(by_index);
    EXPECT_EQ(*first, *by_index);
    // Unknown fields, including one that belongs to another alternative and nested values, are
    // skipped.
    auto foreign = decode(
        R"({"type":"hod_break","previous_lod":1,"signals":null,"previous_hod":101.5,"percent_above_hod":0.8,"break_count":2,"x":{"y":[1]}})");
    ASSERT_TRUE(foreign);
    EXPECT_EQ(*first, *foreign);
    // The integer 101 is accepted for a floating-point field and held as 101.0.
    auto hod101 = decode(
        R"({"type":"hod_break","previous_hod":101,"percent_above_hod":0.8,"break_count":2})");
    EXPECT_EQ(std::get<0>(hod101->value).previous_hod, 101.0);
}

TEST(AlertDetails, TagErrors) {
    struct Case {
        const char* text;
        const char* error;
    };
    // Each expected text is a prefix of the full message; for example "unknown variant `0`,
    // expected one of `hod_break`" checks only up to the first listed name.
    const Case cases[] = {
        {R"({"type":"HOD_BREAK"})",
         "unknown variant `HOD_BREAK`, expected one of `hod_break`, `lod_break`, "
         "`volume_acceleration`, `top_reversal`, `bottom_reversal`, `squeeze`, `micro_squeeze`, "
         "`open_momentum`, `fade_entry`"},
        {R"({"type":"0"})", "unknown variant `0`, expected one of `hod_break`"},
        {R"({"type":9})", "invalid value: integer `9`, expected variant index 0 <= i < 9"},
        {R"({"type":-1})", "invalid type: integer `-1`, expected variant identifier"},
        {R"({"type":1.0})", "invalid type: floating point `1.0`, expected variant identifier"},
        {R"({"type":null})", "invalid type: null, expected variant identifier"},
        {R"({"type":{"hod_break":null}})", "invalid type: map, expected variant identifier"},
        {R"({"type":true})", "invalid type: boolean `true`, expected variant identifier"},
        {"null", "invalid type: null, expected internally tagged enum AlertDetails"},
        {R"("hod_break")",
         "invalid type: string \"hod_break\", expected internally tagged enum AlertDetails"},
        {"{}", "missing field `type`"},
        {"[]", "missing field `type`"},
        {R"({"type":"lod_break"})", "missing field `previous_lod`"},
        {R"({"type":"hod_break","type":"hod_break","previous_hod":101.5,"percent_above_hod":0.8,"break_count":2})",
         "duplicate field `type`"},
        // The tag is judged before the fields, and a second tag before the fields' values.
        {R"({"previous_hod":"x","type":"nope"})", "unknown variant `nope`"},
        {R"({"type":"hod_break","previous_hod":"x","type":"lod_break"})", "duplicate field `type`"},
        {R"({"type":"hod_break","previous_hod":101.5,"percent_above_hod":0.8,"break_count":2.0})",
         "invalid type: floating point `2.0`, expected u32"},
        {R"({"type":"hod_break","previous_hod":101.5,"percent_above_hod":0.8,"break_count":2,"om_tier":"a","om_tier":"a"})",
         "duplicate field `om_tier`"},
    };
    for (const auto& c : cases) {
        // Only the first strlen(c.error) characters of the actual message are compared.
        EXPECT_EQ(error(c.text).substr(0, std::string(c.error).size()), c.error) << c.text;
    }
}

TEST(AlertDetails, TagIndexSelectsByPosition) {
    // Index 8 is the ninth alternative, fade_entry, followed by its eight values.
    auto fade = decode(R"([8, 35.6, 9.85, 4, 12, null, null, 60.2, "m"])");
    ASSERT_TRUE(fade) << fade.error().message();
    EXPECT_EQ(fade->value.index(), 8u);
}

TEST(AlertDetails, ArrayFormLengths) {
    struct Case {
        const char* text;
        const char* error;  // nullptr: decodes
    };
    // An "invalid length" message counts the values after the tag: ["hod_break",101.5,0.8] has 2,
    // one short of the three required fields.
    const Case cases[] = {
        {R"(["hod_break",101.5,0.8])",
         "invalid length 2, expected struct variant AlertDetails::HodBreak with 7 elements"},
        {R"(["hod_break",1,2,3,null,null,null,null,4])",
         "invalid length 8, expected 7 elements in sequence"},
        {R"(["hod_break",1,2,3,null,null,null,null])", nullptr},
        {R"(["lod_break",1,2,3])", nullptr},
        {R"(["volume_acceleration",1,2,3,4,5])",
         "invalid length 5, expected struct variant AlertDetails::VolumeAcceleration with 7 "
         "elements"},
        {R"(["volume_acceleration",1,2,3,4,5,null])", nullptr},
        {R"(["top_reversal","t",1,2,3,[],null])",
         "invalid length 6, expected struct variant AlertDetails::TopReversal with 7 elements"},
        {R"(["top_reversal","t",1,2,3,[]])",
         "invalid length 5, expected struct variant AlertDetails::TopReversal with 7 elements"},
        {R"(["bottom_reversal","t",1,2,3,[],null,"m"])", nullptr},
        {R"(["squeeze",1,2,3,4,5,6,7,8,"s","m"])", nullptr},
        {R"(["squeeze",1,2,3,4,5,6,7,8,"s"])",
         "invalid length 9, expected struct variant AlertDetails::Squeeze with 11 elements"},
        {R"(["micro_squeeze",1,2,3,4,5,6,7,8,"s","m"])", nullptr},
        {R"(["open_momentum","T1",1,2,3])", nullptr},
        {R"(["open_momentum","T1",1,2])",
         "invalid length 3, expected struct variant AlertDetails::OpenMomentum with 6 elements"},
        {R"(["fade_entry",1,2,3,4,5])",
         "invalid length 6, expected struct variant AlertDetails::FadeEntry with 8 elements"},
        {R"(["fade_entry",1,2,3,4])",
         "invalid length 6, expected struct variant AlertDetails::FadeEntry with 8 elements"},
        {R"(["fade_entry",1,2,3])",
         "invalid length 3, expected struct variant AlertDetails::FadeEntry with 8 elements"},
    };
    for (const auto& c : cases) {
        // A case with no expected error must decode; one with an error must match the whole
        // message, not just a prefix.
        if (c.error == nullptr) {
            auto r = decode(c.text);
            EXPECT_TRUE(r) << c.text << ": " << r.error().message();
        } else {
            EXPECT_EQ(error(c.text), c.error) << c.text;
        }
    }
}

TEST(AlertDetails, MicroSqueezeDefaults) {
    const std::string base =
        R"("type":"micro_squeeze","apex_bars":2,"apex_price":1.66,"high_slope":-0.004,"low_slope":0.006,"spread_pct":0.9,"vwap":1.61,"apex_vs_vwap_pct":3.1,"candles_analyzed":12,"shape":"wedge","message":"m")";
    // squeeze_count, the two r-squared fields, avg_volume and bar_timestamp are absent here.
    auto r = decode("{" + base + "}");
    ASSERT_TRUE(r) << r.error().message();
    const auto& m = std::get<AlertDetails::MicroSqueeze>(r->value);
    EXPECT_EQ(m.high_r_squared, 0.0);
    EXPECT_EQ(m.low_r_squared, 0.0);
    EXPECT_EQ(m.avg_volume, 0.0);
    EXPECT_EQ(m.squeeze_count, 0u);
    EXPECT_FALSE(m.bar_timestamp);
    // A field that defaults when absent still rejects an explicit null.
    EXPECT_EQ(error("{" + base + R"(,"squeeze_count":null})"), "invalid type: null, expected u32");
    // The array form with only the ten leading values equals the object form with defaults
    // applied.
    auto array = decode(R"(["micro_squeeze",2,1.66,-0.004,0.006,0.9,1.61,3.1,12,"wedge","m"])");
    ASSERT_TRUE(array) << array.error().message();
    EXPECT_EQ(*array, *r);
    auto full = decode("{" + base + R"(,"high_r_squared":0.9,"squeeze_count":3,"avg_volume":7})");
    ASSERT_TRUE(full);
    EXPECT_EQ(std::get<AlertDetails::MicroSqueeze>(full->value).squeeze_count, 3u);
    EXPECT_EQ(std::get<AlertDetails::MicroSqueeze>(full->value).avg_volume, 7.0);
}

TEST(AlertDetails, ReversalFieldKinds) {
    auto top = [](const std::string& extra) {
        return R"({"type":"top_reversal","tier":"strong","gain_from_recent_low_pct":42.5,"hod":11.8,"message":"m")" +
               extra + "}";
    };
    // 4294967296 is one past the largest 32-bit unsigned value, yet TopReversal's hod_breaks takes
    // it as a 64-bit unsigned.
    auto r = decode(top(R"(,"hod_breaks":4294967296,"signals":[])"));
    ASSERT_TRUE(r) << r.error().message();
    const auto& t = std::get<AlertDetails::TopReversal>(r->value);
    EXPECT_EQ(t.hod_breaks, 4294967296u);
    EXPECT_TRUE(t.signals.empty());
    EXPECT_FALSE(t.rsi);
    // An explicit null for rsi decodes like an absent rsi.
    auto with_null_rsi = decode(top(R"(,"hod_breaks":1,"signals":["a"],"rsi":null)"));
    ASSERT_TRUE(with_null_rsi);
    EXPECT_FALSE(std::get<AlertDetails::TopReversal>(with_null_rsi->value).rsi);
    // signals is required and must be an array; null and absence are both errors.
    EXPECT_EQ(error(top(R"(,"hod_breaks":1,"signals":null)")),
              "invalid type: null, expected a sequence");
    EXPECT_EQ(error(top(R"(,"hod_breaks":1)")), "missing field `signals`");
    EXPECT_EQ(error(top(R"(,"hod_breaks":-1,"signals":[])")),
              "invalid value: integer `-1`, expected u64");

    // FadeEntry's hod_breaks is 32-bit: 4294967295 is the largest accepted, 4294967296 and -1 are
    // rejected.
    auto fade = [](const std::string& breaks) {
        return R"({"type":"fade_entry","gain_from_recent_low_pct":1,"hod":2,"wait_minutes":3,"red_candle_body_pct":4,"message":"m","hod_breaks":)" +
               breaks + "}";
    };
    EXPECT_TRUE(decode(fade("4294967295")));
    EXPECT_EQ(error(fade("4294967296")), "invalid value: integer `4294967296`, expected u32");
    EXPECT_EQ(error(fade("-1")), "invalid value: integer `-1`, expected u32");
}

TEST(AlertDetails, DateTimesAreHeldInUtc) {
    // 09:30 at offset -05:00 is 14:30 UTC, so both decode to equal values.
    auto a = decode(
        R"({"type":"lod_break","previous_lod":5,"percent_below_lod":2,"break_count":1,"bar_timestamp":"2024-01-15T09:30:00-05:00"})");
    auto b = decode(
        R"({"type":"lod_break","previous_lod":5,"percent_below_lod":2,"break_count":1,"bar_timestamp":"2024-01-15T14:30:00Z"})");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    // A timestamp without an offset is rejected with a message that mentions the missing offset.
    EXPECT_NE(
        error(
            R"({"type":"lod_break","previous_lod":5,"percent_below_lod":2,"break_count":1,"bar_timestamp":"2024-01-15T14:30:00"})")
            .find("missing offset"),
        std::string::npos);
}

}  // namespace
