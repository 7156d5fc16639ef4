/*
 * Tests EvaluatedAlert::from_json_bytes, which reads one flat JSON object into three nested
 * records: the alert, the enrichment around it (enriched) and the evaluation on top. minimal()
 * lists every required key of all three. Each test edits a copy with Obj's set, add and erase,
 * then compares either the decoded value or the error text. decode_both also parses the text into
 * a Document, decodes it with from_json_value and requires both paths to agree. Several tests fix
 * which fault is reported when more than one exists: by level, by document order, against syntax
 * errors and against trailing input.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "evaluated_alert.hpp"
#include "json_text.hpp"

using quillmere_types_alerts::AlertDetails;
using quillmere_types_alerts::AlertType;
using quillmere_types_alerts::EvaluatedAlert;
using quillmere_types_alerts::TradeRecommendation;
using quillmere_types_core::QualityTier;
using quillmere_types_core::TradingSession;
using types_test::Obj;
namespace json = quillmere_types_core::json;

namespace {

// Every required key of the three records, no optional one.
Obj minimal() {
    // details carries its own type tag and the fields of that variant. alert_type at the top level
    // is a separate field.
    return Obj{
        {"symbol", R"("NUVB")"},
        {"timestamp", R"("2024-01-15T09:41:00-05:00")"},
        {"alert_type", R"("hod_break")"},
        {"price", "3.98"},
        {"volume", "1500000"},
        {"volume_ratio", "6.2"},
        {"session", R"("regular")"},
        {"details",
         R"({"type":"hod_break","previous_hod":3.91,"percent_above_hod":1.79,"break_count":3})"},
        {"quality_tier", R"("A")"},
        {"recommendation", R"("TAKE")"},
        {"confidence_score", "0.78"},
        {"reasoning", R"(["fresh catalyst"])"},
        {"evaluation_latency_us", "412"},
    };
}

// The compared text carries no position. Tests that check the position read error().message()
// directly.
std::string error(const Obj& doc) {
    return types_test::error_message(EvaluatedAlert::from_json_bytes(doc.str()), doc.str());
}

// Records a failure but returns a default-constructed alert, so the test goes on and later
// comparisons fail too.
EvaluatedAlert ok(const Obj& doc) {
    auto r = EvaluatedAlert::from_json_bytes(doc.str());
    EXPECT_TRUE(r) << doc.str() << ": " << r.error().message();
    return r ? *r : EvaluatedAlert{};
}

// Optional fields absent from the document decode as empty. total_points, which may also be
// absent, defaults to 0 instead.
TEST(EvaluatedAlert, MinimalDocument) {
    auto a = ok(minimal());
    EXPECT_EQ(a.enriched.alert.symbol, "NUVB");
    EXPECT_EQ(a.enriched.alert.alert_type, AlertType::HodBreak);
    EXPECT_EQ(a.enriched.alert.session, TradingSession::Regular);
    EXPECT_EQ(a.enriched.alert.volume, 1500000);
    EXPECT_FALSE(a.enriched.alert.data_source);
    EXPECT_EQ(a.enriched.quality_tier, QualityTier::A);
    EXPECT_FALSE(a.enriched.company_name);
    EXPECT_FALSE(a.enriched.breaking_news_keywords);
    EXPECT_FALSE(a.enriched.subscription_type);
    EXPECT_EQ(a.recommendation, TradeRecommendation::Take);
    EXPECT_EQ(a.total_points, 0);
    EXPECT_FALSE(a.historical_win_rate);
    EXPECT_FALSE(a.sample_size);
    EXPECT_EQ(a.evaluation_latency_us, 412u);
}

TEST(EvaluatedAlert, KeyOrderDoesNotMatter) {
    Obj doc = minimal();
    doc.set("market_cap", "48250000").set("total_points", "7").set("data_source", R"("polygon")");
    const auto expected = ok(doc);
    // The fixed seed makes the twenty shuffles the same on every run. Each order, including the
    // optional keys added here, must give the same value as the original.
    std::mt19937 rng(7);
    for (int i = 0; i < 20; ++i) {
        std::shuffle(doc.members.begin(), doc.members.end(), rng);
        EXPECT_EQ(ok(doc), expected) << doc.str();
    }
}

// Unknown keys are skipped whatever their shape, even when repeated, and the same holds inside
// details. Duplicates are refused only for keys that are read.
TEST(EvaluatedAlert, UnknownKeysAreIgnoredAtEveryLevel) {
    Obj doc = minimal();
    const auto expected = ok(doc);
    doc.add("future_field", R"({"nested":[1,{"deep":null}]})").add("future_field", "[]");
    doc.set(
        "details",
        R"({"type":"hod_break","previous_hod":3.91,"extra":{"a":1},"percent_above_hod":1.79,"break_count":3})");
    EXPECT_EQ(ok(doc), expected);
}

// Well-formed numbers that no double holds, and neighbours that it does.
std::vector<std::string> far_numbers() {
    // A 400-digit integer, larger than any finite double.
    const std::string digits400 = "9" + std::string(399, '1');
    // The list mixes exponents far beyond double range in both directions, exponents too large for
    // a 32-bit count, and long integers.
    return {"1e400",
            "-1e400",
            "1e-400",
            "-1E+400",
            digits400,
            "-" + digits400,
            "1e2147483648",
            "-1.5e-99999999999",
            "18446744073709551616"};
}

// Decodes from text and from the already-read value; both must agree.
json::Decoded<EvaluatedAlert> decode_both(const std::string& text) {
    auto from_text = EvaluatedAlert::from_json_bytes(text);
    auto doc = json::Document::parse_complete(text);
    EXPECT_TRUE(doc) << text;
    if (doc) {
        auto from_value = EvaluatedAlert::from_json_value(doc->root());
        // Only agreement is checked here; whether decoding should succeed is left to the caller.
        EXPECT_EQ(from_text.has_value(), from_value.has_value()) << text;
        if (from_text && from_value) {
            EXPECT_EQ(*from_text, *from_value) << text;
        } else if (!from_text && !from_value) {
            EXPECT_EQ(from_text.error(), from_value.error()) << text;
        }
    }
    return from_text;
}

// Skipping an unknown value must not convert it. Numbers that would overflow if read must still
// leave the document decodable, whether they sit at the top level, inside arrays and objects, or
// inside details.
TEST(EvaluatedAlert, FarNumbersUnderUnknownKeysAreSkipped) {
    const auto expected = ok(minimal());
    for (const std::string& n : far_numbers()) {
        Obj top = minimal();
        top.add("future_score", n).add("future_list", "[1," + n + ",{\"x\":" + n + "}]");
        Obj details = minimal();
        details.set("details", R"({"type":"hod_break","previous_hod":3.91,"future":)" + n +
                                   R"(,"percent_above_hod":1.79,"break_count":3,"more":[)" + n +
                                   "]}");
        for (const Obj& doc : {top, details}) {
            auto r = decode_both(doc.str());
            ASSERT_TRUE(r) << doc.str() << ": " << r.error().message();
            EXPECT_EQ(*r, expected) << doc.str();
        }
    }
}

// Under keys that are read, the same numbers fail. A value beyond double range gives "number out
// of range", except where the field wants a string, date-time or tag; then the type mismatch is
// reported. The 31-digit integer fits a double, so u64 names it a floating point, while 401 nines
// overflow even the double.
TEST(EvaluatedAlert, FarNumbersUnderReadFieldsFail) {
    struct Case {
        const char* key;
        std::string raw;
        const char* error;
    };
    const std::string d =
        R"({"type":"hod_break","previous_hod":3.91,"percent_above_hod":1.79,"break_count":3,)";
    const Case cases[] = {
        {"confidence_score", "1e400", "number out of range"},
        {"confidence_score", "-1e2147483648", "number out of range"},
        {"total_points", "-1e400", "number out of range"},
        {"evaluation_latency_us", "1" + std::string(30, '0'),
         "invalid type: floating point `1000000000000000000000000000000`, expected u64"},
        {"market_cap", "1e400", "number out of range"},
        {"news_sentiment", "-1e400", "number out of range"},
        {"float_shares", "1e400", "number out of range"},
        {"price", "1e400", "number out of range"},
        {"volume", "9" + std::string(400, '9'), "number out of range"},
        {"symbol", "1e400", "invalid type: floating point `1e400`, expected a string"},
        {"details", d + R"("acceleration_ratio":1e400})", "number out of range"},
        {"details", d + R"("bar_timestamp":1e400})",
         "invalid type: floating point `1e400`, expected an RFC 3339 date-time string"},
        {"details", R"({"type":1e400})",
         "invalid type: floating point `1e400`, expected variant identifier"},
    };
    for (const auto& c : cases) {
        Obj doc = minimal();
        doc.set(c.key, c.raw);
        EXPECT_EQ(error(doc), c.error) << doc.str();
        // Only the agreement checks inside decode_both matter here; its result is dropped.
        decode_both(doc.str());
    }
    // The error points at the number.
    Obj doc = minimal();
    // Re-adding the key puts the number last, just before the closing brace. The expected column,
    // five from the end, is where the five characters of 1e400 begin.
    doc.erase("confidence_score").add("confidence_score", "1e400");
    auto r = EvaluatedAlert::from_json_bytes(doc.str());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "number out of range at line 1 column " + std::to_string(doc.str().size() - 5));
}

// The same extreme or leap instant goes into every date field, at the top level and in details,
// and all must hold that one instant. Offsets can carry it into year -0001 or +10000, and 18:59:60
// at -05:00 is the leap second 23:59:60 UTC.
TEST(EvaluatedAlert, FarAndLeapDateTimesDecode) {
    struct Case {
        const char* key;
        const char* raw;
        const char* utc;  // the instant, written back in UTC
    };
    const Case cases[] = {
        {"timestamp", R"("9999-12-31T00:00:00Z")", "9999-12-31T00:00:00+00:00"},
        {"timestamp", R"("0000-01-01T00:00:00Z")", "0000-01-01T00:00:00+00:00"},
        {"timestamp", R"("9999-12-31T23:59:59.999999999Z")", "9999-12-31T23:59:59.999999999+00:00"},
        {"timestamp", R"("2016-12-31T18:59:60-05:00")", "2016-12-31T23:59:60+00:00"},
        {"timestamp", R"("0000-01-01T00:00:00+01:00")", "-0001-12-31T23:00:00+00:00"},
        {"timestamp", R"("9999-12-31T23:00:00-01:00")", "+10000-01-01T00:00:00+00:00"},
    };
    for (const auto& c : cases) {
        Obj doc = minimal();
        doc.set(c.key, c.raw).set("reverse_split_date", c.raw).set("latest_news_ts", c.raw);
        doc.set(
            "details",
            std::string(
                R"({"type":"hod_break","previous_hod":3.91,"percent_above_hod":1.79,"break_count":3,"bar_timestamp":)") +
                c.raw + R"(,"first_break_ts":)" + c.raw + "}");
        auto r = decode_both(doc.str());
        ASSERT_TRUE(r) << doc.str() << ": " << r.error().message();
        const auto& e = r->enriched;
        EXPECT_EQ(quillmere_types_core::format_rfc3339(e.alert.timestamp), c.utc);
        EXPECT_EQ(e.reverse_split_date, e.alert.timestamp);
        EXPECT_EQ(e.latest_news_ts, e.alert.timestamp);
        // std::get throws if details holds another variant, so this line also checks that
        // hod_break was chosen.
        const auto& hod = std::get<AlertDetails::HodBreak>(e.alert.details.value);
        EXPECT_EQ(hod.bar_timestamp, e.alert.timestamp);
        EXPECT_EQ(hod.first_break_ts, e.alert.timestamp);
    }
}

// A nullptr raw value removes the key. total_points may be absent but not null. Integers satisfy
// float fields, never the reverse, and i64 refuses 9223372036854775808, one past its maximum.
// recommendation also accepts the map form with a null payload. is_etf and data_source take null,
// and an empty data_source string is accepted.
TEST(EvaluatedAlert, FieldRules) {
    struct Case {
        const char* key;
        const char* raw;    // nullptr: remove the key
        const char* error;  // nullptr: decodes
    };
    const Case cases[] = {
        {"total_points", "null", "invalid type: null, expected i32"},
        {"total_points", "2.5", "invalid type: floating point `2.5`, expected i32"},
        {"total_points", "-3", nullptr},
        {"evaluation_latency_us", "-1", "invalid value: integer `-1`, expected u64"},
        {"evaluation_latency_us", "0", nullptr},
        {"sample_size", "12.0", "invalid type: floating point `12.0`, expected i32"},
        {"sample_size", "12", nullptr},
        {"is_etf", "1", "invalid type: integer `1`, expected a boolean"},
        {"is_etf", "null", nullptr},
        {"avg_volume", "1234.5", "invalid type: floating point `1234.5`, expected i64"},
        {"float_shares", "1234.5", "invalid type: floating point `1234.5`, expected i64"},
        {"shortable_shares", "1234.5", "invalid type: floating point `1234.5`, expected i64"},
        {"avg_volume", "1234", nullptr},
        {"gap_percent", "1234.5", nullptr},
        {"market_cap", "1234", nullptr},
        {"market_cap", R"("1234")", "invalid type: string \"1234\", expected f64"},
        {"news_sentiment", "0.5", nullptr},
        {"reverse_split_date", R"("2023-11-20")",
         "invalid date-time \"2023-11-20\": premature end of input"},
        {"session", R"("closed")",
         "unknown variant `closed`, expected one of `premarket`, `regular`, `afterhours`, "
         "`unknown`"},
        {"session", R"("afterhours")", nullptr},
        {"volume", "1.5e6", "invalid type: floating point `1.5e6`, expected i64"},
        {"volume", "9223372036854775808",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"price", "3", nullptr},
        {"symbol", "null", "invalid type: null, expected a string"},
        {"recommendation", R"("take")",
         "unknown variant `take`, expected one of `TAKE`, `CAUTION`, `PASS`"},
        {"recommendation", R"({"PASS":null})", nullptr},
        {"reasoning", "[]", nullptr},
        {"reasoning", "null", "invalid type: null, expected a sequence"},
        {"details", "null", "invalid type: null, expected internally tagged enum AlertDetails"},
        {"data_source", R"("")", nullptr},
        {"total_points", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        Obj doc = minimal();
        if (c.raw) {
            doc.set(c.key, c.raw);
        } else {
            doc.erase(c.key);
        }
        if (c.error) {
            EXPECT_EQ(error(doc), c.error) << doc.str();
        } else {
            ok(doc);
        }
    }
}

// An empty keyword list stays present, unlike an absent one. An empty data_source string is kept,
// while null gives none.
TEST(EvaluatedAlert, OptionalValues) {
    Obj doc = minimal();
    doc.set("breaking_news_keywords", "[]").set("is_etf", "null").set("price", "3");
    doc.set("data_source", R"("")").set("news_sentiment", "1");
    auto a = ok(doc);
    ASSERT_TRUE(a.enriched.breaking_news_keywords);
    EXPECT_TRUE(a.enriched.breaking_news_keywords->empty());
    EXPECT_FALSE(a.enriched.is_etf);
    EXPECT_EQ(a.enriched.alert.price, 3.0);
    EXPECT_EQ(a.enriched.alert.data_source, "");
    EXPECT_EQ(a.enriched.news_sentiment, 1.0f);
    doc.set("data_source", "null");
    EXPECT_FALSE(ok(doc).enriched.alert.data_source);
}

// With keys missing at several levels, the evaluation's reasoning is reported first, then the
// enrichment's quality_tier, then the alert's symbol. A missing evaluation key also beats an
// enrichment key with a bad value.
TEST(EvaluatedAlert, MissingFieldsInLevelOrder) {
    Obj doc = minimal();
    doc.erase("reasoning").erase("quality_tier").erase("symbol");
    EXPECT_EQ(error(doc), "missing field `reasoning`");
    doc.set("reasoning", "[]");
    EXPECT_EQ(error(doc), "missing field `quality_tier`");
    doc.set("quality_tier", R"("B")");
    EXPECT_EQ(error(doc), "missing field `symbol`");

    Obj bad_tier = minimal();
    bad_tier.set("quality_tier", R"("Z")").erase("recommendation");
    EXPECT_EQ(error(bad_tier), "missing field `recommendation`");

    // Within the alert, symbol is reported before timestamp and session before details. Between
    // the two evaluation keys, confidence_score is reported.
    Obj alert_fields = minimal();
    alert_fields.erase("symbol").erase("timestamp");
    EXPECT_EQ(error(alert_fields), "missing field `symbol`");
    Obj late = minimal();
    late.erase("session").erase("details");
    EXPECT_EQ(error(late), "missing field `session`");
    Obj required_order = minimal();
    required_order.erase("evaluation_latency_us").erase("confidence_score");
    EXPECT_EQ(error(required_order), "missing field `confidence_score`");
}

TEST(EvaluatedAlert, ErrorsInLevelOrder) {
    // An evaluation fault wins over an enrichment fault wherever it stands.
    Obj doc = minimal();
    doc.set("market_cap", R"("x")").set("confidence_score", R"("y")");
    EXPECT_EQ(error(doc), "invalid type: string \"y\", expected f64");
    // An enrichment fault wins over an alert fault.
    Obj enriched_first = minimal();
    enriched_first.set("price", R"("p")").set("market_cap", R"("m")");
    EXPECT_EQ(error(enriched_first), "invalid type: string \"m\", expected f64");
    // Within one level the first fault in document order is reported.
    Obj within = minimal();
    // Volume is re-added ahead of price, so the bad volume comes first in the document and is the
    // one reported.
    within.erase("price").erase("volume").add("volume", R"("v")").add("price", R"("p")");
    EXPECT_EQ(error(within), "invalid type: string \"v\", expected i64");
    // Missing quality_tier comes before an alert fault.
    Obj tier = minimal();
    tier.erase("quality_tier").set("price", R"("p")");
    EXPECT_EQ(error(tier), "missing field `quality_tier`");
    // A details fault is an alert fault.
    Obj details = minimal();
    details.set("details", R"({"type":"nope"})").erase("symbol");
    EXPECT_NE(error(details).find("unknown variant `nope`"), std::string::npos);
}

// Columns count from 1 at the opening brace. In the first case the bad value starts at column 34
// and is reported before the parser reaches the missing value. In the second, column 34 is the
// value of the repeated total_points, before details breaks off.
TEST(EvaluatedAlert, SyntaxErrorsAgainstEarlierEvaluationFaults) {
    auto first = [](const std::string& text) {
        auto r = EvaluatedAlert::from_json_bytes(text);
        EXPECT_FALSE(r) << text;
        return r ? std::string() : r.error().message();
    };
    // The evaluation's bad value comes first in the document: it is reported.
    EXPECT_EQ(first(R"({"symbol":"A","confidence_score":"x","price":})"),
              "invalid type: string \"x\", expected f64 at line 1 column 34");
    EXPECT_EQ(first(R"({"total_points":1,"total_points":1,"details":{"type":)"),
              "duplicate field `total_points` at line 1 column 34");
    // The syntax error comes first, or the earlier faults are not the evaluation's own.
    EXPECT_EQ(first(R"({"confidence_score":1,"x":,"confidence_score":"x"})"),
              "expected value at line 1 column 27");
    EXPECT_EQ(first(R"({"price":"x","symbol":1,"reasoning":[1,)"),
              "EOF while parsing a value at line 1 column 40");
    EXPECT_EQ(first(R"({"reasoning":[1,)"), "EOF while parsing a value at line 1 column 17");
}

// Each known key is set once and added again, so it appears twice with the same value. Even a
// repeated null data_source is refused, at each of the three levels.
TEST(EvaluatedAlert, DuplicatesAtEveryLevel) {
    const std::pair<const char*, const char*> keys[] = {
        {"confidence_score", "1"},  {"total_points", "1"},   {"market_cap", "1"},
        {"company_name", R"("x")"}, {"symbol", R"("NUVB")"}, {"data_source", "null"},
    };
    for (const auto& [key, value] : keys) {
        Obj doc = minimal();
        doc.set(key, value).add(key, value);
        EXPECT_EQ(error(doc), std::string("duplicate field `") + key + "`") << doc.str();
    }
}

// alert_type and the details tag are decoded independently, so a squeeze alert can carry hod_break
// details.
TEST(EvaluatedAlert, KindsMayDisagreeWithTheDetailsTag) {
    Obj doc = minimal();
    doc.set("alert_type", R"("squeeze")");
    auto a = ok(doc);
    EXPECT_EQ(a.enriched.alert.alert_type, AlertType::Squeeze);
    EXPECT_TRUE(std::holds_alternative<AlertDetails::HodBreak>(a.enriched.alert.details.value));
}

// The top level must be an object. Whitespace around it is allowed, but anything after it fails as
// trailing characters. A missing field inside the object is reported before junk that follows it.
TEST(EvaluatedAlert, WholeDocumentRules) {
    EXPECT_EQ(EvaluatedAlert::from_json_bytes("[]").error().message(),
              "invalid type: sequence, expected struct EvaluatedAlert at line 1 column 1");
    EXPECT_FALSE(EvaluatedAlert::from_json_bytes(R"("x")"));
    EXPECT_FALSE(EvaluatedAlert::from_json_bytes(""));
    const std::string text = minimal().str();
    EXPECT_TRUE(EvaluatedAlert::from_json_bytes("\n " + text + " \r\n\t"));
    auto two = EvaluatedAlert::from_json_bytes(text + " {}");
    ASSERT_FALSE(two);
    EXPECT_EQ(two.error().message().rfind("trailing characters at line 1 column ", 0), 0u);
    // A decoding fault is reported before trailing data.
    Obj bad = minimal();
    bad.erase("symbol");
    auto both = EvaluatedAlert::from_json_bytes(bad.str() + " x");
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error().message().rfind("missing field `symbol`", 0), 0u);
    // Bytes in other buffer types.
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    EXPECT_TRUE(EvaluatedAlert::from_json_bytes(std::span<const std::uint8_t>(bytes)));
}

}  // namespace
