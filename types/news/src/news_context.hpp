// A symbol's news state as the news side of the pipeline reports it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datetime.hpp"
#include "json.hpp"

namespace quillmere_types_news {

using quillmere_types_core::DateTime;

// One entry of NewsContext::articles, decoded from either an object or a five-element array.
struct NewsContextArticle {
    std::string provider;
    std::string article_id;
    std::string headline;
    // Value-initialized, so two default-constructed articles compare equal.
    DateTime article_time{};
    std::vector<std::string> matched_keywords;

    // Compares every member, including matched_keywords element by element in order.
    bool operator==(const NewsContextArticle&) const = default;

    // Object form or array form of 5 elements.
    static quillmere_types_core::json::Decoded<NewsContextArticle> from_json_text(
        std::string_view text);
    static quillmere_types_core::json::Decoded<NewsContextArticle> from_json_value(
        quillmere_types_core::json::Value v);
};

struct NewsContext {
    std::string symbol;
    DateTime timestamp{};
    // Stays false unless the decoded input sets it.
    bool has_breaking_news = false;
    std::vector<NewsContextArticle> articles;
    std::uint32_t lookback_minutes = 0;
    std::vector<std::string> keywords;
    // std::nullopt means no sentiment value; equality on it is an exact float comparison.
    std::optional<float> news_sentiment;

    bool operator==(const NewsContext&) const = default;

    // Object form or array form of 7 elements.
    static quillmere_types_core::json::Decoded<NewsContext> from_json_text(std::string_view text);
    static quillmere_types_core::json::Decoded<NewsContext> from_json_value(
        quillmere_types_core::json::Value v);
};

// Free decode_into overloads in the types' own namespace; each accepts the object form or the
// array form and fails on anything else.
quillmere_types_core::json::Status decode_into(quillmere_types_core::json::Value v,
                                               NewsContextArticle& out);
quillmere_types_core::json::Status decode_into(quillmere_types_core::json::Value v,
                                               NewsContext& out);

}  // namespace quillmere_types_news
