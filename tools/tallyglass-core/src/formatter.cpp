/*
 * Turns alerts into AlertRow display records. from_enriched copies the alert's common fields,
 * looks up the kind's label, lets apply_details fill the fields that depend on the alert's details
 * variant, and adds text forms of volume, float, market cap and news time. It sets the evaluation
 * fields to neutral values, and from_evaluated builds on from_enriched by overwriting them with
 * the evaluation's recommendation, score, win rate, sample size and reasoning. format_float and
 * format_market_cap are the shared number abbreviations.
 */
#include "formatter.hpp"

#include <fmt/format.h>

namespace tallyglass_core::formatter {
namespace {

using namespace quillmere_types_alerts;

// Holds the name and the one-character code shown for an alert kind.
struct Label {
    std::string_view display;
    char32_t code;
};

// Indexed by AlertType.
constexpr Label LABELS[] = {
    {"HOD Break", U'H'},     {"LOD Break", U'L'},       {"Volume Accel", U'V'},
    {"Top Reversal", U'T'},  {"Bottom Reversal", U'B'}, {"Squeeze", U'S'},
    {"Micro Squeeze", U'M'}, {"Open Momentum", U'O'},   {"Fade Entry", U'F'},
};

// Converts an optional UTC time to local time; an absent time stays absent.
std::optional<LocalDateTime> local(const std::optional<DateTime>& t) {
    if (!t) {
        return std::nullopt;
    }
    return LocalDateTime::from_utc(*t);
}

// Breaks per minute since the first break; absent unless at least a whole second has passed.
std::optional<double> break_velocity(std::uint32_t break_count,
                                     const std::optional<DateTime>& first_break_ts,
                                     DateTime timestamp) {
    // A single break has no rate. For example, 6 breaks with the first one 90 seconds before the
    // alert give 6 / 1.5 = 4.0 breaks per minute.
    if (break_count <= 1 || !first_break_ts) {
        return std::nullopt;
    }
    const auto seconds = quillmere_types_core::whole_seconds_between(*first_break_ts, timestamp);
    const double minutes = static_cast<double>(seconds.count()) / 60.0;
    // A span of zero minutes, or a negative one, yields nothing instead of a division by zero or a
    // negative rate.
    if (!(minutes > 0)) {
        return std::nullopt;
    }
    return static_cast<double>(break_count) / minutes;
}

std::optional<double> move_from_close(double price, const std::optional<double>& previous_close) {
    // A missing, zero or negative previous close yields nothing. For example, a price of 11
    // against a close of 10 gives 10 percent.
    if (!previous_close || !(*previous_close > 0)) {
        return std::nullopt;
    }
    return (price - *previous_close) / *previous_close * 100;
}

std::string volume_text(std::int64_t volume) {
    // The thresholds use >, so 999999 goes to the K branch and prints as "1000K". 1240000 prints
    // as "1.2M" and 45600 as "46K".
    if (volume > 999999) {
        return fmt::format("{:.1f}M", static_cast<double>(volume) / 1000000);
    }
    if (volume > 999) {
        return fmt::format("{:.0f}K", static_cast<double>(volume) / 1000);
    }
    return fmt::format("{}", volume);
}

// The per-kind fields: move, details text and the kind's extra values.
void apply_details(const EnrichedAlert& enriched, AlertRow& row) {
    const Alert& alert = enriched.alert;
    const double price = alert.price;
    // std::visit runs on the details variant, and each if constexpr branch is compiled only for
    // its alternative. Row fields that a branch does not touch are left as they were.
    std::visit(
        [&](const auto& d) {
            using D = std::decay_t<decltype(d)>;
            if constexpr (std::is_same_v<D, HodBreakDetails>) {
                // HOD moves are measured from the previous high. Only this branch sets
                // acceleration_ratio, and the OM tier appears in the details only when present.
                row.move_amount = price - d.previous_hod;
                row.move_percent = d.percent_above_hod;
                row.details = d.om_tier
                                  ? fmt::format("Lvl: ${:.2f} OM:{}", d.previous_hod, *d.om_tier)
                                  : fmt::format("Lvl: ${:.2f}", d.previous_hod);
                row.bar_timestamp = local(d.bar_timestamp);
                row.break_count = d.break_count;
                row.acceleration_ratio = d.acceleration_ratio;
                row.break_velocity =
                    break_velocity(d.break_count, d.first_break_ts, alert.timestamp);
                row.move_from_close = move_from_close(price, enriched.previous_close);
            } else if constexpr (std::is_same_v<D, LodBreakDetails>) {
                // Negated difference: a price at the level gives negative zero.
                row.move_amount = -(d.previous_lod - price);
                // The percent is stored negated, so a break below the low reads as a negative
                // move.
                row.move_percent = -d.percent_below_lod;
                row.details = fmt::format("Lvl: ${:.2f}", d.previous_lod);
                row.bar_timestamp = local(d.bar_timestamp);
                row.break_count = d.break_count;
                row.break_velocity =
                    break_velocity(d.break_count, d.first_break_ts, alert.timestamp);
                row.move_from_close = move_from_close(price, enriched.previous_close);
            } else if constexpr (std::is_same_v<D, VolumeAccelerationDetails>) {
                // Volume acceleration has no price level, so the move amount is zero and a missing
                // price change counts as 0 percent.
                row.move_amount = 0;
                row.move_percent = d.price_change_pct.value_or(0);
                row.details = fmt::format("{:.1f}x accel", d.acceleration_ratio);
                row.bar_timestamp = local(d.bar_timestamp);
            } else if constexpr (std::is_same_v<D, TopReversalDetails>) {
                // Reversals carry no bar timestamp. The details text is just the number of
                // signals, and the signals themselves are copied whole.
                row.move_amount = price - d.hod;
                row.move_percent = d.gain_from_recent_low_pct;
                row.details = fmt::format("{} signals", d.signals.size());
                row.reversal_signals = d.signals;
            } else if constexpr (std::is_same_v<D, BottomReversalDetails>) {
                // This takes the low minus the price, the opposite order from the LOD branch,
                // which yields price minus the level.
                row.move_amount = d.lod - price;
                row.move_percent = -d.decline_from_recent_high_pct;
                row.details = fmt::format("{} signals", d.signals.size());
                row.reversal_signals = d.signals;
            } else if constexpr (std::is_same_v<D, SqueezeDetails> ||
                                 std::is_same_v<D, MicroSqueezeDetails>) {
                // Squeeze and micro squeeze share this branch, so both detail types must provide
                // the same member names. The move is the apex price minus the current price.
                row.move_amount = d.apex_price - price;
                row.move_percent = d.apex_vs_vwap_pct;
                row.details = fmt::format("apex {}b, {:.1f}% spread", d.apex_bars, d.spread_pct);
                row.bar_timestamp = local(d.bar_timestamp);
            } else if constexpr (std::is_same_v<D, OpenMomentumDetails>) {
                row.move_amount = price - d.previous_hod;
                row.move_percent = d.percent_above_hod;
                row.details = fmt::format("OM:{} Lvl: ${:.2f}", d.tier, d.previous_hod);
                row.bar_timestamp = local(d.bar_timestamp);
                row.break_count = d.break_count;
            } else {
                // Any other alternative fails to compile here, so a kind added to the variant
                // needs its own branch above.
                static_assert(std::is_same_v<D, FadeEntryDetails>);
                row.move_amount = 0;
                row.move_percent = d.gain_from_recent_low_pct;
                row.details =
                    fmt::format("+{:.0f}% ext, {}min wait, {:.0f}% body",
                                d.gain_from_recent_low_pct, d.wait_minutes, d.red_candle_body_pct);
            }
        },
        alert.details.value);
}

}  // namespace

// Works like volume_text with an added billions step. For example, 2500000000 gives "2.5B" and
// 12300000 gives "12.3M".
std::string format_float(std::int64_t count) {
    const auto value = static_cast<double>(count);
    if (count > 999999999) {
        return fmt::format("{:.1f}B", value / 1000000000);
    }
    if (count > 999999) {
        return fmt::format("{:.1f}M", value / 1000000);
    }
    if (count > 999) {
        return fmt::format("{:.0f}K", value / 1000);
    }
    return fmt::format("{}", count);
}

std::string format_market_cap(double amount) {
    // Uses >= thresholds, so exactly 1000000 gives "$1M". For example, 12345678900 gives "$12.3B"
    // and 2340000 gives "$2M".
    if (amount >= 1000000000) {
        return fmt::format("${:.1f}B", amount / 1000000000);
    }
    if (amount >= 1000000) {
        return fmt::format("${:.0f}M", amount / 1000000);
    }
    if (amount >= 1000) {
        return fmt::format("${:.0f}K", amount / 1000);
    }
    return fmt::format("${:.0f}", amount);
}

AlertRow AlertRow::from_enriched(const EnrichedAlert& enriched) {
    const Alert& alert = enriched.alert;
    AlertRow row;
    row.timestamp = LocalDateTime::from_utc(alert.timestamp);
    row.symbol = alert.symbol;
    row.alert_type = alert.alert_type;
    // The enum value indexes LABELS directly, so LABELS must list one entry per AlertType in
    // enumerator order.
    const Label& label = LABELS[static_cast<std::size_t>(alert.alert_type)];
    row.alert_type_code = label.code;
    row.alert_type_display = std::string(label.display);
    row.price = alert.price;
    row.volume = alert.volume;
    row.volume_display = volume_text(alert.volume);
    row.volume_ratio = alert.volume_ratio;
    row.data_source = alert.data_source;
    // Runs after the common fields are set and before the enrichment fields are copied.
    apply_details(enriched, row);

    row.tier = enriched.quality_tier;
    row.tier_display = std::string(quillmere_types_core::to_string(enriched.quality_tier));
    row.float_shares = enriched.float_shares;
    row.short_percent = enriched.short_percent;
    // Short interest is shown only alongside a float. For example, a float of 12300000 with a
    // short percent of 15.2 gives "12.3M(15%)".
    if (enriched.float_shares) {
        std::string text = format_float(*enriched.float_shares);
        if (enriched.short_percent) {
            text = fmt::format("{}({:.0f}%)", text, *enriched.short_percent);
        }
        row.float_display = std::move(text);
    }
    if (enriched.market_cap) {
        row.market_cap_display = format_market_cap(*enriched.market_cap);
    }
    row.country = enriched.country;
    row.company_name = enriched.company_name;
    row.sector = enriched.sector;
    row.industry = enriched.industry;
    row.reverse_split_date = enriched.reverse_split_date;

    // Absent news data reads as no keywords and no breaking news.
    row.breaking_news_keywords =
        enriched.breaking_news_keywords.value_or(std::vector<std::string>{});
    row.has_breaking_news = enriched.has_breaking_news.value_or(false);
    row.news_sentiment = enriched.news_sentiment;
    row.news_headline = enriched.news_headline;
    row.subscription_type = enriched.subscription_type;
    if (enriched.latest_news_ts) {
        // The news time is kept as RFC 3339 text, not converted to local time like the alert
        // timestamps.
        row.latest_news_ts = quillmere_types_core::format_rfc3339(*enriched.latest_news_ts);
    }

    // These are neutral evaluation values for an alert that has no evaluation; from_evaluated
    // replaces all five.
    row.recommendation = TradeRecommendation::Caution;
    row.confidence_score = 0;
    row.historical_win_rate.reset();
    row.sample_size.reset();
    row.reasoning.clear();
    return row;
}

AlertRow AlertRow::from_evaluated(const EvaluatedAlert& evaluated) {
    // Starts from the enriched row, so only the evaluation fields differ.
    AlertRow row = from_enriched(evaluated.enriched);
    row.recommendation = evaluated.recommendation;
    row.confidence_score = evaluated.confidence_score;
    row.historical_win_rate = evaluated.historical_win_rate;
    row.sample_size = evaluated.sample_size;
    row.reasoning = evaluated.reasoning;
    return row;
}

}  // namespace tallyglass_core::formatter
