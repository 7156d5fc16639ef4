/*
 * Decodes NewsContextArticle and NewsContext from JSON. Each type has one constexpr record
 * descriptor that binds JSON keys to its members. Its decode_into accepts either a JSON object,
 * read through decode_object, or a JSON array, read through decode_array. It rejects any other
 * value with an invalid_type error. The static from_json_text and from_json_value members only
 * forward to json::decode_text and json::decode.
 */
#include "news_context.hpp"

namespace quillmere_types_news {

namespace json = quillmere_types_core::json;

namespace {

using json::field;

// These five fields must stay in step with the "5 elements" named in the array-form message of
// decode_into below, so adding or removing one means updating that text.
constexpr auto ARTICLE =
    json::record(field("provider", &NewsContextArticle::provider),
                 field("article_id", &NewsContextArticle::article_id),
                 field("headline", &NewsContextArticle::headline),
                 field("article_time", &NewsContextArticle::article_time),
                 field("matched_keywords", &NewsContextArticle::matched_keywords));

// Seven fields, matching the "7 elements" named in the array-form message of decode_into below;
// keep the two in step.
constexpr auto CONTEXT =
    json::record(field("symbol", &NewsContext::symbol), field("timestamp", &NewsContext::timestamp),
                 field("has_breaking_news", &NewsContext::has_breaking_news),
                 field("articles", &NewsContext::articles),
                 field("lookback_minutes", &NewsContext::lookback_minutes),
                 field("keywords", &NewsContext::keywords),
                 // In the array form the sentiment must be written, as null when there is none.
                 json::field_written("news_sentiment", &NewsContext::news_sentiment));

}  // namespace

json::Status decode_into(json::Value v, NewsContextArticle& out) {
    if (v.is_object()) {
        return ARTICLE.decode_object(v, out);
    }
    if (v.is_array()) {
        return ARTICLE.decode_array(v, out, "struct NewsContextArticle with 5 elements");
    }
    // Any value that is neither an object nor an array is an error, never a default-filled struct.
    return std::unexpected(json::invalid_type(v, "struct NewsContextArticle"));
}

json::Status decode_into(json::Value v, NewsContext& out) {
    if (v.is_object()) {
        return CONTEXT.decode_object(v, out);
    }
    if (v.is_array()) {
        return CONTEXT.decode_array(v, out, "struct NewsContext with 7 elements");
    }
    return std::unexpected(json::invalid_type(v, "struct NewsContext"));
}

json::Decoded<NewsContextArticle> NewsContextArticle::from_json_text(std::string_view text) {
    return json::decode_text<NewsContextArticle>(text);
}
json::Decoded<NewsContextArticle> NewsContextArticle::from_json_value(json::Value v) {
    return json::decode<NewsContextArticle>(v);
}
json::Decoded<NewsContext> NewsContext::from_json_text(std::string_view text) {
    return json::decode_text<NewsContext>(text);
}
json::Decoded<NewsContext> NewsContext::from_json_value(json::Value v) {
    return json::decode<NewsContext>(v);
}

}  // namespace quillmere_types_news
