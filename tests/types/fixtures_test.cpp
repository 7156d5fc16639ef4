/*
 * Loads one evaluated-alert fixture for each name in ALERT_TYPE_NAMES, plus a news-context
 * fixture, then decodes each and checks a few fields. The alert loop relies on the i-th name, the
 * i-th AlertType value and the i-th alternative of details all lining up.
 */
#include <gtest/gtest.h>

#include <string>

#include "evaluated_alert.hpp"
#include "json_text.hpp"
#include "news_context.hpp"

using quillmere_types_alerts::AlertType;
using quillmere_types_alerts::EvaluatedAlert;
using quillmere_types_news::NewsContext;

namespace {

TEST(Fixtures, OneEvaluatedAlertPerKindDecodes) {
    for (std::size_t i = 0; i < quillmere_types_alerts::ALERT_TYPE_NAMES.size(); ++i) {
        const std::string kind(quillmere_types_alerts::ALERT_TYPE_NAMES[i]);
        const std::string text = types_test::read_fixture("evaluated_" + kind + ".json");
        ASSERT_FALSE(text.empty()) << kind;
        auto alert = EvaluatedAlert::from_json_bytes(text);
        // ASSERT ends the test here, so the dereferences below never touch a failed result.
        ASSERT_TRUE(alert) << kind << ": " << alert.error().message();
        EXPECT_EQ(alert->enriched.alert.alert_type, static_cast<AlertType>(i));
        EXPECT_EQ(alert->enriched.alert.details.value.index(), i) << kind;
        EXPECT_TRUE(alert->enriched.company_name);
        EXPECT_TRUE(alert->enriched.has_breaking_news.value_or(false));
        EXPECT_FALSE(alert->reasoning.empty());
    }
}

TEST(Fixtures, NewsContextDecodes) {
    auto news = NewsContext::from_json_text(types_test::read_fixture("news_context.json"));
    ASSERT_TRUE(news) << news.error().message();
    EXPECT_TRUE(news->has_breaking_news);
    EXPECT_EQ(news->articles.size(), 2u);
}

}  // namespace
