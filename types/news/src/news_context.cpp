#include "news_context.hpp"

namespace quillmere_types_news {

namespace json = quillmere_types_core::json;

json::Status decode_into(json::Value, NewsContextArticle&) { return {}; }
json::Status decode_into(json::Value, NewsContext&) { return {}; }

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
