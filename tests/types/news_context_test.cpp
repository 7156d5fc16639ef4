/*
 * Tests NewsContext and NewsContextArticle decoding. decode_both runs every text through
 * from_json_text and, when the text parses, through Document::parse_complete and from_json_value,
 * and requires both paths to agree on success, value and error. Documents are built from context()
 * with Obj's set, add, erase and reverse. They are then checked in object, positional-array and
 * mixed forms, against field rules, with out-of-range numbers in ignored members, with far
 * timestamps and with wrong array lengths.
 */
#include <gtest/gtest.h>

#include <string>

#include "json_text.hpp"
#include "news_context.hpp"

namespace json = quillmere_types_core::json;
using quillmere_types_news::NewsContext;
using quillmere_types_news::NewsContextArticle;
using types_test::Obj;

namespace {

// ARTICLE and ARTICLE_ARRAY describe the same article. 08:58:12-05:00 is the same instant as
// 13:58:12Z, so they decode equal.
const char* ARTICLE =
    R"({"provider":"benzinga","article_id":"bz-1","headline":"FDA approval","article_time":"2024-01-15T13:58:12Z","matched_keywords":["FDA"]})";
const char* ARTICLE_ARRAY =
    R"(["benzinga","bz-1","FDA approval","2024-01-15T08:58:12-05:00",["FDA"]])";

// A valid document whose members follow the order of the positional array form used below.
Obj context() {
    return Obj{
        {"symbol", R"("NUVB")"},       {"timestamp", R"("2024-01-15T09:40:00-05:00")"},
        {"has_breaking_news", "true"}, {"articles", std::string("[") + ARTICLE + "]"},
        {"lookback_minutes", "60"},    {"keywords", R"(["FDA","approval"])"},
        {"news_sentiment", "0.5"},
    };
}

// Decodes through both paths and checks they agree.
json::Decoded<NewsContext> decode_both(const std::string& text) {
    auto from_text = NewsContext::from_json_text(text);
    auto doc = json::Document::parse_complete(text);
    // Text that does not parse has no tree, so only from_json_text is checked for it.
    if (doc) {
        auto from_value = NewsContext::from_json_value(doc->root());
        EXPECT_EQ(from_text.has_value(), from_value.has_value()) << text;
        if (from_text && from_value) {
            EXPECT_EQ(*from_text, *from_value);
        } else if (!from_text && !from_value) {
            // Errors must match in full, position included.
            EXPECT_EQ(from_text.error(), from_value.error());
        }
    }
    return from_text;
}

// Returns the message of a failing decode without its position part.
std::string error(const std::string& text) {
    return types_test::error_message(decode_both(text), text);
}

TEST(NewsContext, ObjectArrayAndMixedFormsAgree) {
    auto base = decode_both(context().str());
    ASSERT_TRUE(base) << base.error().message();
    EXPECT_EQ(base->symbol, "NUVB");
    ASSERT_EQ(base->articles.size(), 1u);
    EXPECT_EQ(base->articles[0].matched_keywords, std::vector<std::string>{"FDA"});
    EXPECT_EQ(base->news_sentiment, 0.5f);

    // Reversed member order, the article in array form and the whole context in array form all
    // decode equal to base. In the array form, 14:40:00Z is the same instant as 09:40:00-05:00.
    EXPECT_EQ(*decode_both(context().reverse().str()), *base);
    EXPECT_EQ(*decode_both(context().set("articles", std::string("[") + ARTICLE_ARRAY + "]").str()),
              *base);
    const std::string array_form = std::string(R"(["NUVB","2024-01-15T14:40:00Z",true,[)") +
                                   ARTICLE_ARRAY + R"(],60,["FDA","approval"],0.5])";
    EXPECT_EQ(*decode_both(array_form), *base);
    // Unknown keys are skipped whatever their value, even when repeated; only known fields are
    // checked for duplicates.
    EXPECT_EQ(*decode_both(context().add("unknown", R"({"a":[1]})").add("unknown", "1").str()),
              *base);
}

TEST(NewsContext, FieldRules) {
    struct Case {
        const char* key;
        const char* raw;    // nullptr: remove the key
        const char* error;  // nullptr: decodes
    };
    // Each case starts from context() and replaces or removes one key. news_sentiment may be
    // missing, null or an integer. lookback_minutes takes exactly the u32 range 0 to 4294967295.
    // The timestamp needs an offset, an article array needs five elements, and symbol, keywords
    // and matched_keywords are required.
    const Case cases[] = {
        {"articles", "[]", nullptr},
        {"news_sentiment", nullptr, nullptr},
        {"news_sentiment", "null", nullptr},
        {"news_sentiment", "1", nullptr},
        {"lookback_minutes", "4294967296", "invalid value: integer `4294967296`, expected u32"},
        {"lookback_minutes", "-5", "invalid value: integer `-5`, expected u32"},
        {"lookback_minutes", "15.0", "invalid type: floating point `15.0`, expected u32"},
        {"lookback_minutes", "0", nullptr},
        {"lookback_minutes", "4294967295", nullptr},
        {"timestamp", R"("2024-01-15T09:40:00")",
         "invalid date-time \"2024-01-15T09:40:00\": missing offset"},
        {"articles",
         R"([{"provider":"p","article_id":"a","headline":"h","article_time":"2024-01-15T13:58:12Z"}])",
         "missing field `matched_keywords`"},
        {"articles", R"(["x"])", "invalid type: string \"x\", expected struct NewsContextArticle"},
        {"articles", R"([["p","a","h","2024-01-15T13:58:12Z"]])",
         "invalid length 4, expected struct NewsContextArticle with 5 elements"},
        {"has_breaking_news", "1", "invalid type: integer `1`, expected a boolean"},
        {"keywords", nullptr, "missing field `keywords`"},
        {"symbol", nullptr, "missing field `symbol`"},
        {"symbol", R"("A")", nullptr},
    };
    for (const auto& c : cases) {
        Obj doc = context();
        if (c.raw) {
            doc.set(c.key, c.raw);
        } else {
            doc.erase(c.key);
        }
        if (c.error) {
            EXPECT_EQ(error(doc.str()), c.error) << doc.str();
        } else {
            auto r = decode_both(doc.str());
            EXPECT_TRUE(r) << doc.str() << ": " << r.error().message();
        }
    }
    // A missing news_sentiment and a null one give the same empty value.
    auto no_sentiment = decode_both(context().erase("news_sentiment").str());
    auto null_sentiment = decode_both(context().set("news_sentiment", "null").str());
    EXPECT_EQ(*no_sentiment, *null_sentiment);
    EXPECT_FALSE(no_sentiment->news_sentiment);
    EXPECT_EQ(decode_both(context().set("news_sentiment", "1").str())->news_sentiment, 1.0f);
    EXPECT_EQ(error(context().add("symbol", R"("B")").str()), "duplicate field `symbol`");
    // With both fields missing, timestamp is reported, since it comes before keywords in field
    // order.
    EXPECT_EQ(error(context().erase("timestamp").erase("keywords").str()),
              "missing field `timestamp`");
}

// Out-of-range numbers under unknown keys, at the top level or inside an article, are skipped
// without error. The same numbers fail with "number out of range" once a field reads them, as with
// news_sentiment, lookback_minutes or the seventh array position.
TEST(NewsContext, FarNumbersAreSkippedUnlessRead) {
    const auto base = decode_both(context().str());
    ASSERT_TRUE(base);
    // 400 eights with a minus sign: an integer far past both the 64-bit and the double range.
    const std::string huge = "-" + std::string(400, '8');
    for (const std::string n : {"1e400", "-1e400", "1e-400", "1e2147483648", huge.c_str()}) {
        const std::string article =
            R"({"provider":"benzinga","future":)" + n +
            R"(,"article_id":"bz-1","headline":"FDA approval","article_time":"2024-01-15T13:58:12Z","matched_keywords":["FDA"],"more":[)" +
            n + "]}";
        Obj doc = context();
        doc.add("future", n).set("articles", "[" + article + "]");
        auto r = decode_both(doc.str());
        ASSERT_TRUE(r) << doc.str() << ": " << r.error().message();
        EXPECT_EQ(*r, *base) << doc.str();
    }
    EXPECT_EQ(error(context().set("news_sentiment", "1e400").str()), "number out of range");
    EXPECT_EQ(error(context().set("lookback_minutes", "-1e400").str()), "number out of range");
    EXPECT_EQ(error(R"(["NUVB","2024-01-15T14:40:00Z",true,[],60,["FDA"],1e400])"),
              "number out of range");
}

// The offset is applied: 23:59:60.5 at -23:59 becomes 23:58:60.5 UTC on the next day. That rolls
// the year over to 10000, which is printed with a leading +. The leap second and the year 0000 are
// both accepted.
TEST(NewsContext, FarAndLeapTimes) {
    const std::string article =
        R"({"provider":"p","article_id":"a","headline":"h","article_time":"0000-01-01T00:00:00Z","matched_keywords":[]})";
    auto r = decode_both(context()
                             .set("timestamp", R"("9999-12-31T23:59:60.5-23:59")")
                             .set("articles", "[" + article + "]")
                             .str());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(quillmere_types_core::format_rfc3339(r->timestamp),
              "+10000-01-01T23:58:60.500+00:00");
    EXPECT_EQ(quillmere_types_core::format_rfc3339(r->articles[0].article_time),
              "0000-01-01T00:00:00+00:00");
}

// The positional form needs all seven elements even though the last is optional. A trailing null
// gives an empty news_sentiment, and an eighth element fails with a different message.
TEST(NewsContext, ArrayFormLength) {
    const std::string six = R"(["NUVB","2024-01-15T14:40:00Z",true,[],60,["FDA"])";
    EXPECT_EQ(error(six + "]"), "invalid length 6, expected struct NewsContext with 7 elements");
    auto seven = decode_both(six + ",null]");
    ASSERT_TRUE(seven) << seven.error().message();
    EXPECT_FALSE(seven->news_sentiment);
    EXPECT_EQ(error(six + ",null,1]"), "invalid length 8, expected 7 elements in sequence");
    EXPECT_EQ(error("[]"), "invalid length 0, expected struct NewsContext with 7 elements");
    // Positions are typed: the second element must be a date-time string.
    EXPECT_EQ(error(R"(["NUVB",1])"),
              "invalid type: integer `1`, expected an RFC 3339 date-time string");
}

// Only objects and arrays decode, and text after the document fails with a message starting with
// "trailing characters".
TEST(NewsContext, OtherKindsFail) {
    EXPECT_EQ(error("null"), "invalid type: null, expected struct NewsContext");
    EXPECT_EQ(error(R"("x")"), "invalid type: string \"x\", expected struct NewsContext");
    auto trailing = NewsContext::from_json_text(context().str() + " 1");
    ASSERT_FALSE(trailing);
    EXPECT_EQ(trailing.error().message().rfind("trailing characters", 0), 0u);
}

// The object and array forms of an article decode equal, and the value path agrees with the text
// path. An integer fails with its position kept.
TEST(NewsContextArticle, BothPaths) {
    auto a = NewsContextArticle::from_json_text(ARTICLE);
    auto b = NewsContextArticle::from_json_text(ARTICLE_ARRAY);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    auto doc = json::Document::parse_complete(ARTICLE);
    EXPECT_EQ(*NewsContextArticle::from_json_value(doc->root()), *a);
    EXPECT_EQ(NewsContextArticle::from_json_text("3").error().message(),
              "invalid type: integer `3`, expected struct NewsContextArticle at line 1 column 1");
}

}  // namespace
