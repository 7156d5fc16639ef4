// An alert with its enrichment (EnrichedAlert) and with its evaluation (EvaluatedAlert). In JSON
// one flat object holds the keys of all three records side by side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "alert.hpp"
#include "datetime.hpp"
#include "json.hpp"
#include "quality_tier.hpp"
#include "trade_recommendation.hpp"

namespace quillmere_types_alerts {

using quillmere_types_core::QualityTier;

struct EnrichedAlert {
    Alert alert;
    QualityTier quality_tier = QualityTier::C;
    std::optional<std::string> company_name;
    std::optional<std::string> industry;
    std::optional<std::string> sector;
    std::optional<std::int64_t> avg_volume;
    std::optional<double> gap_percent;
    std::optional<double> previous_close;
    std::optional<double> session_open;
    std::optional<double> short_percent;
    std::optional<double> market_cap;
    std::optional<std::string> country;
    std::optional<std::int64_t> float_shares;
    std::optional<double> true_hod;
    std::optional<std::string> watchlist_source;
    std::optional<DateTime> reverse_split_date;
    std::optional<bool> is_etf;
    std::optional<double> shortable_indicator;
    std::optional<std::int64_t> shortable_shares;
    std::optional<double> dollar_volume;
    std::optional<bool> has_breaking_news;
    std::optional<std::vector<std::string>> breaking_news_keywords;
    std::optional<float> news_sentiment;
    std::optional<DateTime> latest_news_ts;
    std::optional<std::string> news_headline;
    std::optional<bool> is_contract_news;
    std::optional<std::string> subscription_type;

    bool operator==(const EnrichedAlert&) const = default;

    // Decodes from the members an evaluated alert kept (its own keys taken out).
    static quillmere_types_core::json::Decoded<EnrichedAlert> from_members(
        std::span<const quillmere_types_core::json::Member> members);
};

struct EvaluatedAlert {
    EnrichedAlert enriched;
    TradeRecommendation recommendation = TradeRecommendation::Caution;
    double confidence_score = 0;
    std::int32_t total_points = 0;
    std::optional<double> historical_win_rate;
    std::optional<std::int32_t> sample_size;
    std::vector<std::string> reasoning;
    std::uint64_t evaluation_latency_us = 0;

    bool operator==(const EvaluatedAlert&) const = default;

    // Decodes one document: exactly one JSON object, optionally surrounded by whitespace.
    static quillmere_types_core::json::Decoded<EvaluatedAlert> from_json_bytes(
        std::string_view bytes);
    static quillmere_types_core::json::Decoded<EvaluatedAlert> from_json_bytes(
        std::span<const std::uint8_t> bytes);
    static quillmere_types_core::json::Decoded<EvaluatedAlert> from_json_bytes(
        std::span<const std::byte> bytes);

    // Decodes from a value already read whole (no trailing-data check).
    static quillmere_types_core::json::Decoded<EvaluatedAlert> from_json_value(
        quillmere_types_core::json::Value v);
};

}  // namespace quillmere_types_alerts
