// Display rows: one alert as the terminal view shows it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "alert_type.hpp"
#include "datetime.hpp"
#include "evaluated_alert.hpp"
#include "json.hpp"
#include "quality_tier.hpp"
#include "trade_recommendation.hpp"

namespace tallyglass_core::formatter {

using quillmere_types_alerts::AlertType;
using quillmere_types_alerts::EnrichedAlert;
using quillmere_types_alerts::EvaluatedAlert;
using quillmere_types_alerts::TradeRecommendation;
using quillmere_types_core::DateTime;
using quillmere_types_core::QualityTier;

// An instant together with the offset of the local time zone (TZ or the system's) at that
// instant. Two values naming the same instant compare equal.
struct LocalDateTime {
    DateTime utc{};                  // the instant
    std::chrono::seconds offset{0};  // local offset east of UTC at the instant

    // The instant with the local zone's offset (localtime_r, which follows TZ).
    static LocalDateTime from_utc(DateTime instant);

    // The date and wall-clock time in the local zone (the second is 60 in a leap second).
    quillmere_types_core::CivilTime local() const {
        return quillmere_types_core::to_civil(utc, offset);
    }

    bool operator==(const LocalDateTime&) const = default;
};

struct AlertRow {
    LocalDateTime timestamp;
    std::optional<LocalDateTime> bar_timestamp;
    std::string symbol;
    AlertType alert_type = AlertType::HodBreak;
    char32_t alert_type_code = U'H';  // one Unicode scalar value
    std::string alert_type_display;
    double price = 0;
    double move_amount = 0;
    double move_percent = 0;
    std::int64_t volume = 0;
    std::string volume_display;
    double volume_ratio = 0;
    QualityTier tier = QualityTier::C;
    std::string tier_display;
    std::string details;
    std::optional<std::string> country;
    std::optional<std::string> float_display;
    std::optional<std::int64_t> float_shares;
    std::optional<double> short_percent;
    std::optional<DateTime> reverse_split_date;  // held in UTC
    std::optional<std::string> market_cap_display;
    std::optional<std::string> company_name;
    std::optional<std::string> sector;
    std::optional<std::string> industry;
    std::optional<std::string> data_source;
    TradeRecommendation recommendation = TradeRecommendation::Caution;
    double confidence_score = 0;
    std::optional<double> historical_win_rate;
    std::optional<std::int32_t> sample_size;
    std::vector<std::string> reasoning;
    std::vector<std::string> reversal_signals;
    std::vector<std::string> breaking_news_keywords;
    bool has_breaking_news = false;
    std::optional<float> news_sentiment;
    std::optional<std::string> latest_news_ts;  // RFC 3339 text, kept as text
    std::optional<std::string> news_headline;
    std::optional<std::string> subscription_type;
    std::optional<std::uint32_t> break_count;
    std::optional<double> acceleration_ratio;
    std::optional<double> break_velocity;
    std::optional<double> move_from_close;

    bool operator==(const AlertRow&) const = default;

    // Builds the row of an enriched alert (evaluation fields at their fixed values).
    static AlertRow from_enriched(const EnrichedAlert& alert);
    // Builds the row of an evaluated alert.
    static AlertRow from_evaluated(const EvaluatedAlert& alert);

    // Decodes a row from a JSON object (the alert servers send rows ready-made).
    static quillmere_types_core::json::Decoded<AlertRow> from_json_value(
        quillmere_types_core::json::Value v);
};

quillmere_types_core::json::Status decode_into(quillmere_types_core::json::Value v, AlertRow& out);
// A date-time text (RFC 3339 with an offset) read as a local date-time.
quillmere_types_core::json::Status decode_into(quillmere_types_core::json::Value v,
                                               LocalDateTime& out);

// A share count in short form: 1.2B, 12.3M, 5K, 999.
std::string format_float(std::int64_t count);
// A dollar amount in short form: $1.2B, $4M, $1K, $999.
std::string format_market_cap(double amount);

}  // namespace tallyglass_core::formatter
