/*
 * Maps a news context to the view's news update, carrying its symbol, keywords and sentiment; only
 * breaking news yields one, and the first listed article supplies the headline and an RFC 3339
 * time.
 */
#include "event_loop.hpp"

#include "datetime.hpp"

namespace tallyglass_tui::event_loop {

std::optional<NewsUpdate> news_update(const quillmere_types_news::NewsContext& news) {
    if (!news.has_breaking_news) {
        return std::nullopt;
    }
    NewsUpdate u;
    u.symbol = news.symbol;
    if (news.articles.empty()) {
        u.headline = "Breaking news available";
    } else {
        u.headline = news.articles.front().headline;
        u.time = quillmere_types_core::format_rfc3339(news.articles.front().article_time);
    }
    u.keywords = news.keywords;
    u.sentiment = news.news_sentiment;
    return u;
}

}  // namespace tallyglass_tui::event_loop
