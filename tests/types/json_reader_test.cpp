/*
 * Tests the JSON reader in two layers. Document::parse_complete turns text into a tree whose root
 * Value is walked through members() and elements(). json::decode<T> or decode_text<T> then maps a
 * Value or text onto a C++ type. Errors carry messages ending in " at line L column C", and
 * several tests compare them verbatim. parse_ok and parse_error record a failure when the outcome
 * is wrong, but still return a default Document or an empty string, so a loop goes on to its next
 * case.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "json.hpp"
#include "quality_tier.hpp"
#include "trading_session.hpp"

namespace json = quillmere_types_core::json;
using quillmere_types_core::QualityTier;
using quillmere_types_core::TradingSession;

namespace {

// Returns the parsed document; on failure it records a test failure and returns an empty default
// Document, so the caller's later checks still run.
json::Document parse_ok(std::string_view text) {
    auto doc = json::Document::parse_complete(text);
    EXPECT_TRUE(doc) << text << ": " << doc.error().message();
    return doc ? std::move(*doc) : json::Document{};
}

// Returns the error message, or an empty string after recording a failure when the text parsed.
// Many callers ignore the result and rely only on that recorded failure.
std::string parse_error(std::string_view text) {
    auto doc = json::Document::parse_complete(text);
    EXPECT_FALSE(doc) << text;
    return doc ? std::string() : doc.error().message();
}

// The second "b" appears as its own member rather than replacing the first, so the reader keeps
// duplicates and leaves them to the decoders.
TEST(JsonReader, KeepsMembersInDocumentOrderWithDuplicates) {
    auto doc = parse_ok(R"({"b":1,"a":{"x":[1,2]},"b":2,"c":"z"})");
    std::vector<std::string> keys;
    for (auto m : doc.root().members()) {
        keys.emplace_back(m.key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "b", "c"}));
    // Walks the member iterator by hand: after one step it sits on "a", whose value is the nested
    // object holding the two-element array.
    auto it = doc.root().members().begin();
    ++it;
    auto nested = (*it).value;
    ASSERT_TRUE(nested.is_object());
    auto arr = (*nested.members().begin()).value;
    ASSERT_EQ(arr.size(), 2u);
    ++it;
    EXPECT_EQ((*it).value.as_int(), 2);  // iteration skips the nested object whole
    ++it;
    EXPECT_EQ((*it).value.as_string(), "z");
}

// Integers are Int while they fit int64_t, then UInt up to the uint64_t maximum, and Double past
// that. Any fraction or exponent, even "7.0" or "7e0", gives Double, and "-0" stays Int while
// "-0.0" is Double.
TEST(JsonReader, DistinguishesIntegersFromFloats) {
    struct Case {
        const char* text;
        json::Kind kind;
    };
    const Case cases[] = {
        {"7", json::Kind::Int},
        {"-9223372036854775808", json::Kind::Int},
        {"9223372036854775808", json::Kind::UInt},
        {"18446744073709551615", json::Kind::UInt},
        {"18446744073709551616", json::Kind::Double},  // beyond 64 bits: a float
        {"7.0", json::Kind::Double},
        {"7e0", json::Kind::Double},
        {"-0", json::Kind::Int},
        {"-0.0", json::Kind::Double},
    };
    for (const auto& c : cases) {
        auto doc = parse_ok(c.text);
        EXPECT_EQ(doc.root().kind(), c.kind) << c.text;
    }
}

// Each expected double comes from std::from_chars, which rounds to nearest, so the reader must
// agree with it bit for bit, including on texts with far more digits than a double holds.
TEST(JsonReader, FloatsAreRoundedCorrectly) {
    const char* texts[] = {
        "0.1",
        "2.2250738585072011e-308",
        "1.00000000000000011102230246251565404236316680908203125",
        "1.00000000000000011102230246251565404236316680908203126",
        "9007199254740993.0",
        "0.30000000000000004440892098500626161694526672363281250001",
        "1.7976931348623157e308",
        "4.9406564584124654e-324",
        "123456789012345678901234567890",
    };
    for (const char* t : texts) {
        auto doc = parse_ok(t);
        double expected = 0;
        std::string_view sv(t);
        // The result of from_chars is not checked; every text here is in range, so it always fills
        // expected.
        std::from_chars(sv.data(), sv.data() + sv.size(), expected);
        EXPECT_EQ(doc.root().as_double(), expected) << t;
    }
}

// Numbers beyond the double range are well-formed JSON: they parse, and fail only where a
// number field reads them.
TEST(JsonReader, NumbersBeyondTheDoubleRangeFailOnlyWhereRead) {
    // 400 digits are far past the double range as an integer, yet with e-400 appended the value is
    // about 0.1777. The reader therefore has to weigh digits and exponent together rather than
    // judge each alone.
    const std::string digits400 = "1" + std::string(399, '7');
    struct Case {
        std::string text;
        std::optional<double> value;  // nothing: beyond the range
    };
    const Case cases[] = {
        {"1e400", std::nullopt},
        {"-1e400", std::nullopt},
        {"1E+400", std::nullopt},
        {"1e-400", 0.0},
        {"-1e-400", -0.0},
        {"4.9e-325", 0.0},
        {digits400, std::nullopt},
        {"-" + digits400, std::nullopt},
        {digits400 + "e-400", 0.17777777777777778},
        // Exponents beyond the parser's own int range.
        {"1e2147483648", std::nullopt},
        {"-1E+99999999999999999999", std::nullopt},
        {"1.5e-2147483648", 0.0},
        {"0e2147483648", 0.0},
        {"0.0e00000000000000000001", 0.0},
        {"123456789012345678901234567890e2147483647", std::nullopt},
    };
    for (const auto& c : cases) {
        auto doc = parse_ok(c.text);
        // Even out-of-range texts parse and classify as Double; the range check happens only in
        // decode.
        ASSERT_EQ(doc.root().kind(), json::Kind::Double) << c.text;
        auto d = json::decode<double>(doc.root());
        if (c.value) {
            ASSERT_TRUE(d) << c.text << ": " << d.error().message();
            EXPECT_EQ(*d, *c.value) << c.text;
            // -0.0 and 0.0 compare equal, so the sign bit is checked separately to show that
            // -1e-400 underflows to negative zero.
            EXPECT_EQ(std::signbit(*d), std::signbit(*c.value)) << c.text;
            continue;
        }
        // Every numeric target reports the same out-of-range error at the value's own position,
        // instead of a type or value error.
        ASSERT_FALSE(d) << c.text;
        EXPECT_EQ(d.error().message(), "number out of range at line 1 column 1") << c.text;
        EXPECT_EQ(json::decode<float>(doc.root()).error().message(),
                  "number out of range at line 1 column 1");
        EXPECT_EQ(json::decode<std::int64_t>(doc.root()).error().message(),
                  "number out of range at line 1 column 1");
        EXPECT_EQ(json::decode<std::uint32_t>(doc.root()).error().message(),
                  "number out of range at line 1 column 1");
        // Other kinds name the number as it was written.
        EXPECT_EQ(
            json::decode<std::string>(doc.root()).error().message(),
            "invalid type: floating point `" + c.text + "`, expected a string at line 1 column 1");
    }
    // A single beyond its range but a double within it keeps the single's own error.
    EXPECT_EQ(json::decode_text<float>("1e39").error().message(),
              "invalid value: floating point `1e39`, expected f32 at line 1 column 1");
}

TEST(JsonReader, HugeExponentsKeepTheirNeighboursAndPositions) {
    const std::string text =
        "{\"a\": [1e2147483648, \"x1e99999999999\", 2.5e-99999999999],\n \"b\": true, \"c\": x}";
    const std::string error = parse_error(text);
    EXPECT_EQ(error, "expected value at line 2 column 18");
    // Dropping the last 9 characters, `, "c": x}`, and closing the brace leaves a valid document
    // that ends at "b": true.
    const std::string complete = text.substr(0, text.size() - 9) + "}";
    auto doc = parse_ok(complete);
    auto a = (*doc.root().members().begin()).value;
    std::vector<json::Value> elements(a.elements().begin(), a.elements().end());
    ASSERT_EQ(elements.size(), 3u);
    // Column 8 is where 1e2147483648 starts, after `{"a": [`. The number keeps its position even
    // though it only fails when decoded.
    EXPECT_EQ(json::decode<double>(elements[0]).error().message(),
              "number out of range at line 1 column 8");
    EXPECT_EQ(elements[1].as_string(), "x1e99999999999");
    // 2.5e-99999999999 underflows to 0.0, while number_text still returns the text as written.
    EXPECT_EQ(json::decode<double>(elements[2]).value(), 0.0);
    EXPECT_EQ(elements[2].number_text(), "2.5e-99999999999");
    auto b = (*++doc.root().members().begin()).value;
    EXPECT_EQ(json::decode<std::string>(b).error().message(),
              "invalid type: boolean `true`, expected a string at line 2 column 7");
}

TEST(JsonReader, RejectsInvalidUnicode) {
    const char* bad[] = {
        "\"\xff\"",          // not UTF-8
        "\"\xc3\"",          // truncated sequence
        "\"\xed\xa0\x80\"",  // encoded surrogate
        R"("\ud800")",       // lone leading surrogate
        R"("\udc00")",       // lone trailing surrogate
        R"("\ud800x")",
        "{\"\xff\":1}",  // keys too
    };
    for (const char* t : bad) {
        parse_error(t);
    }
    auto pair = parse_ok(R"("\ud83d\ude00 \u00e9")");
    EXPECT_EQ(pair.root().as_string(), "\xF0\x9F\x98\x80 \xC3\xA9");
}

TEST(JsonReader, ReportsSyntaxErrorsWithTheirPosition) {
    EXPECT_EQ(parse_error("{\n  \"a\": x\n}"), "expected value at line 2 column 8");
    EXPECT_NE(parse_error("").find("EOF while parsing a value"), std::string::npos);
    // Six characters and then end of input: the error points one past the last character, at
    // column 7.
    EXPECT_NE(parse_error("{\"a\":1").find("line 1 column 7"), std::string::npos);
    // Trailing commas, missing separators, single quotes, cut literals, a missing colon and
    // comments are all rejected; only the failure itself is checked.
    parse_error("{\"a\":1,}");
    parse_error("[1 2]");
    parse_error("'a'");
    parse_error("nul");
    parse_error("{\"a\" 1}");
    parse_error("// comment\n{}");
}

TEST(JsonReader, AllowsOnlyWhitespaceAfterTheValue) {
    parse_ok("  {\"a\":1} \r\n\t ");
    // The reported position is the first non-whitespace character after the value, for example
    // column 9 after `{"a":1} `.
    EXPECT_EQ(parse_error("{\"a\":1} x"), "trailing characters at line 1 column 9");
    EXPECT_EQ(parse_error("{}{}"), "trailing characters at line 1 column 3");
    EXPECT_EQ(parse_error("1\n2"), "trailing characters at line 2 column 1");
}

// 200 levels must parse, while MAX_DEPTH plus 10 must fail with a message naming the recursion
// limit.
TEST(JsonReader, AcceptsDeepNestingUpToItsLimit) {
    std::string deep(200, '[');
    deep += std::string(200, ']');
    parse_ok(deep);
    std::string too_deep(json::MAX_DEPTH + 10, '[');
    too_deep += std::string(json::MAX_DEPTH + 10, ']');
    EXPECT_NE(parse_error(too_deep).find("recursion limit exceeded"), std::string::npos);
}

TEST(JsonReader, AcceptsValuesUpToItsBound) {
    // Each shape holds at most MAX_VALUES values, then one unit more; keys are not values.
    struct Shape {
        std::string_view open, unit, close;
        std::size_t values_per_unit;
    };
    const Shape shapes[] = {
        {"[", "0", "]", 1}, {"[", "[0]", "]", 2}, {"[", "{}", "]", 1}, {"{", "\"k\":0", "}", 1}};
    for (const Shape& shape : shapes) {
        // The outer container counts as one value, and the units fill the rest. With the 100000 of
        // the expected message, "0" gives 99999 units and 100000 values in all. "[0]" counts 2 per
        // unit, giving 49999 units and 99999 values, and one more unit reaches 100001.
        const std::size_t units = (json::MAX_VALUES - 1) / shape.values_per_unit;
        auto text = [&](std::size_t n) {
            std::string out(shape.open);
            for (std::size_t i = 0; i < n; ++i) {
                out += i == 0 ? "" : ",";
                out += shape.unit;
            }
            return out + std::string(shape.close);
        };
        // size() counts the root's elements or members, so it equals the unit count.
        EXPECT_EQ(parse_ok(text(units)).root().size(), units) << shape.unit;
        const std::string error = parse_error(text(units + 1));
        // Only the prefix is compared, so the column of the failing value is left open.
        EXPECT_TRUE(error.starts_with("more than 100000 values in one document at line 1 column "))
            << shape.unit << ": " << error;
    }
}

// Each written string appears both as a key and as an array element. The cases cover escapes at
// the start, middle and end, and the empty string. The 2.50 element checks that number_text keeps
// trailing zeros.
TEST(JsonReader, StringsWithAndWithoutEscapesReadBack) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"("plain")", "plain"},       {R"("")", ""},
        {R"("a\nb")", "a\nb"},         {R"("\u00e9x")", "\xC3\xA9x"},
        {R"("x\u00e9")", "x\xC3\xA9"}, {R"("\"")", "\""},
    };
    for (const auto& [written, read] : cases) {
        std::string text = "{";
        // Builds {S:[S,2.50]} from the written form S.
        text.append(written).append(":[").append(written).append(",2.50]}");
        auto doc = parse_ok(text);
        const json::Member member = *doc.root().members().begin();
        EXPECT_EQ(member.key, read) << written;
        auto elements = member.value.elements().begin();
        EXPECT_EQ((*elements).as_string(), read) << written;
        EXPECT_EQ((*++elements).number_text(), "2.50") << written;
    }
}

// Decodes one value of kind T from text.
template <class T>
json::Decoded<T> value_of(std::string_view text) {
    return json::decode_text<T>(text);
}

template <class T>
std::string error_of(std::string_view text) {
    // Returns the message of an expected failure, or an empty string after recording a failure if
    // decoding succeeded.
    auto r = value_of<T>(text);
    EXPECT_FALSE(r) << text;
    return r ? std::string() : r.error().message();
}

// Floating targets accept integers. Integer targets reject any float text, even 7.0, as an invalid
// type, and reject integers outside their range as an invalid value. Messages name the targets
// f64, f32, i32, u32, i64 and u64.
TEST(JsonKinds, NumbersFollowTheirKind) {
    EXPECT_EQ(*value_of<double>("7"), 7.0);
    EXPECT_EQ(*value_of<double>("-2.5e1"), -25.0);
    EXPECT_EQ(*value_of<double>("18446744073709551615"), 18446744073709551615.0);
    EXPECT_EQ(*value_of<float>("1"), 1.0f);
    EXPECT_EQ(*value_of<float>("0.1"), 0.1f);
    EXPECT_EQ(*value_of<std::int32_t>("-2147483648"), INT32_MIN);
    EXPECT_EQ(*value_of<std::int32_t>("2147483647"), INT32_MAX);
    EXPECT_EQ(*value_of<std::uint32_t>("4294967295"), UINT32_MAX);
    EXPECT_EQ(*value_of<std::uint64_t>("0"), 0u);
    EXPECT_EQ(*value_of<std::uint64_t>("18446744073709551615"), UINT64_MAX);
    EXPECT_EQ(*value_of<std::int64_t>("-9223372036854775808"), INT64_MIN);

    EXPECT_EQ(error_of<double>(R"("1")"),
              R"(invalid type: string "1", expected f64 at line 1 column 1)");
    EXPECT_EQ(error_of<std::int32_t>("7.0"),
              "invalid type: floating point `7.0`, expected i32 at line 1 column 1");
    // 2147483648 is one past INT32_MAX, so it fails with the integer echoed back.
    EXPECT_EQ(error_of<std::int32_t>("2147483648"),
              "invalid value: integer `2147483648`, expected i32 at line 1 column 1");
    EXPECT_EQ(error_of<std::uint64_t>("-1"),
              "invalid value: integer `-1`, expected u64 at line 1 column 1");
    EXPECT_EQ(error_of<std::uint32_t>("4294967296"),
              "invalid value: integer `4294967296`, expected u32 at line 1 column 1");
    EXPECT_EQ(error_of<std::int64_t>("9223372036854775808"),
              "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 1");
    // These only need to fail; their messages are not pinned.
    error_of<std::int64_t>("1.5e6");
    error_of<std::int64_t>("18446744073709551616");
    error_of<float>("1e39");
    error_of<double>("true");
    error_of<double>("null");
}

// There is no coercion between kinds: 1 is not a boolean, and null or a number is not a string.
TEST(JsonKinds, NoConversionBetweenJsonKinds) {
    EXPECT_EQ(*value_of<bool>("true"), true);
    EXPECT_EQ(error_of<bool>("1"),
              "invalid type: integer `1`, expected a boolean at line 1 column 1");
    EXPECT_EQ(error_of<std::string>("null"),
              "invalid type: null, expected a string at line 1 column 1");
    EXPECT_EQ(error_of<std::string>("12"),
              "invalid type: integer `12`, expected a string at line 1 column 1");
    EXPECT_EQ(*value_of<std::string>(R"("a\"b\\c\n")"), "a\"b\\c\n");
    EXPECT_EQ(*value_of<std::string>(R"("")"), "");
}

// An optional takes null as empty and otherwise decodes its inner type, so a string still fails
// for optional<double>. A list does not treat null as empty.
TEST(JsonKinds, OptionalsAndLists) {
    EXPECT_EQ(*value_of<std::optional<double>>("null"), std::nullopt);
    EXPECT_EQ(*value_of<std::optional<double>>("2"), 2.0);
    error_of<std::optional<double>>(R"("2")");
    EXPECT_EQ(*value_of<std::vector<std::string>>("[]"), std::vector<std::string>{});
    EXPECT_EQ(*value_of<std::vector<std::string>>(R"(["a","b"])"),
              (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(error_of<std::vector<std::string>>("null"),
              "invalid type: null, expected a sequence at line 1 column 1");
    // The error points at the bad element, column 7 in `["a", 1]`, not at the list.
    EXPECT_EQ(error_of<std::vector<std::string>>(R"(["a", 1])"),
              "invalid type: integer `1`, expected a string at line 1 column 7");
}

TEST(JsonKinds, PositionsFollowLinesAndColumns) {
    auto r = json::decode_text<std::vector<std::int32_t>>("[1,\n  2,\n  2.5]");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "invalid type: floating point `2.5`, expected i32 at line 3 column 3");
}

// Strings quoted in messages are escaped again, so the quote and newline appear as \" and \n.
TEST(JsonKinds, ErrorTextsEscapeStrings) {
    EXPECT_EQ(error_of<double>(R"("a\"\n")"),
              R"(invalid type: string "a\"\n", expected f64 at line 1 column 1)");
}

// Enumerations take either the variant name as a string, or an object with exactly one key whose
// value is null. Names match exactly, with no case folding or trimming. Other object lengths,
// non-null values and other kinds fail.
TEST(Enumerations, StringsAndSingleKeyObjects) {
    struct Case {
        const char* text;
        std::optional<QualityTier> tier;
        const char* error;
    };
    const Case cases[] = {
        {R"("A")", QualityTier::A, nullptr},
        {R"("C")", QualityTier::C, nullptr},
        {R"({"B":null})", QualityTier::B, nullptr},
        {R"("a")", std::nullopt, "unknown variant `a`, expected one of `A`, `B`, `C`"},
        {R"(" A")", std::nullopt, "unknown variant ` A`, expected one of `A`, `B`, `C`"},
        {R"({"D":null})", std::nullopt, "unknown variant `D`, expected one of `A`, `B`, `C`"},
        {R"({"B":1})", std::nullopt, "invalid type: integer `1`, expected unit variant"},
        {R"({"A":null,"B":null})", std::nullopt, "invalid length 2"},
        {R"({})", std::nullopt, "invalid length 0"},
        {"1", std::nullopt, "invalid type: integer `1`"},
        {"null", std::nullopt, "invalid type: null"},
    };
    for (const auto& c : cases) {
        auto r = json::decode_text<QualityTier>(c.text);
        if (c.tier) {
            ASSERT_TRUE(r) << c.text << ": " << r.error().message();
            EXPECT_EQ(*r, *c.tier);
        } else {
            ASSERT_FALSE(r) << c.text;
            // find is used because the full message carries more text than the part checked, such
            // as the position suffix.
            EXPECT_NE(r.error().message().find(c.error), std::string::npos)
                << c.text << ": " << r.error().message();
        }
    }
}

// Names are lowercase and exact: "Unknown" fails with a message listing all four accepted names,
// and "closed" is not among them.
TEST(Enumerations, TradingSessionIsExact) {
    EXPECT_EQ(*json::decode_text<TradingSession>(R"("unknown")"), TradingSession::Unknown);
    EXPECT_EQ(*json::decode_text<TradingSession>(R"("afterhours")"), TradingSession::Afterhours);
    auto r = json::decode_text<TradingSession>(R"("Unknown")");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "unknown variant `Unknown`, expected one of `premarket`, `regular`, `afterhours`, "
              "`unknown` at line 1 column 1");
    EXPECT_FALSE(json::decode_text<TradingSession>(R"("closed")"));
}

// Scoped enumerations compare by underlying value, so A < B < C follows their declaration order.
TEST(Enumerations, TiersRankByDeclarationOrder) {
    EXPECT_LT(QualityTier::A, QualityTier::B);
    EXPECT_LT(QualityTier::B, QualityTier::C);
    EXPECT_EQ(quillmere_types_core::to_string(QualityTier::B), "B");
}

}  // namespace
