/*
 * Decodes an EvaluatedAlert from one flat JSON object by peeling records off in layers. The
 * EVALUATED record takes its own keys and keeps the rest. EnrichedAlert::from_members takes the
 * enrichment keys from those, and the remainder goes to Alert::from_members. Each layer returns
 * the first error it meets, so a fault in an evaluation field is reported before one in an
 * enrichment or alert field. from_json_bytes adds parsing and the trailing-data check, and the
 * byte-span overloads view their bytes as chars and forward to it.
 */
#include "evaluated_alert.hpp"

namespace quillmere_types_alerts {

namespace json = quillmere_types_core::json;

namespace {

using json::field;
using json::field_default;
using E = EnrichedAlert;
using V = EvaluatedAlert;

// One entry per EnrichedAlert member except alert, which is filled from the members this record
// leaves over.
constexpr auto ENRICHED = json::record(
    field("quality_tier", &E::quality_tier), field("company_name", &E::company_name),
    field("industry", &E::industry), field("sector", &E::sector),
    field("avg_volume", &E::avg_volume), field("gap_percent", &E::gap_percent),
    field("previous_close", &E::previous_close), field("session_open", &E::session_open),
    field("short_percent", &E::short_percent), field("market_cap", &E::market_cap),
    field("country", &E::country), field("float_shares", &E::float_shares),
    field("true_hod", &E::true_hod), field("watchlist_source", &E::watchlist_source),
    field("reverse_split_date", &E::reverse_split_date), field("is_etf", &E::is_etf),
    field("shortable_indicator", &E::shortable_indicator),
    field("shortable_shares", &E::shortable_shares), field("dollar_volume", &E::dollar_volume),
    field("has_breaking_news", &E::has_breaking_news),
    field("breaking_news_keywords", &E::breaking_news_keywords),
    field("news_sentiment", &E::news_sentiment), field("latest_news_ts", &E::latest_news_ts),
    field("news_headline", &E::news_headline), field("is_contract_news", &E::is_contract_news),
    field("subscription_type", &E::subscription_type));

constexpr auto EVALUATED = json::record(
    field("recommendation", &V::recommendation), field("confidence_score", &V::confidence_score),
    field_default("total_points", &V::total_points),
    field("historical_win_rate", &V::historical_win_rate), field("sample_size", &V::sample_size),
    field("reasoning", &V::reasoning), field("evaluation_latency_us", &V::evaluation_latency_us));

}  // namespace

json::Decoded<EnrichedAlert> EnrichedAlert::from_members(std::span<const json::Member> members) {
    EnrichedAlert enriched;
    std::vector<json::Member> left;
    left.reserve(members.size());
    // Members that ENRICHED does not claim are collected in left; reserving members.size() covers
    // the case where it claims none.
    if (auto s = ENRICHED.decode_members(members, enriched, &left); !s) {
        return std::unexpected(std::move(s.error()));
    }
    auto alert = Alert::from_members(left);
    if (!alert) {
        return std::unexpected(std::move(alert.error()));
    }
    enriched.alert = std::move(*alert);
    return enriched;
}

json::Decoded<EvaluatedAlert> EvaluatedAlert::from_json_value(json::Value v) {
    if (!v.is_object()) {
        return std::unexpected(json::invalid_type(v, "struct EvaluatedAlert"));
    }
    EvaluatedAlert evaluated;
    std::vector<json::Member> kept;
    kept.reserve(v.size());
    if (auto s = EVALUATED.decode_object(v, evaluated, &kept); !s) {
        return std::unexpected(std::move(s.error()));
    }
    // The enriched record, and the alert within it, decode only from the members that EVALUATED
    // did not claim.
    auto enriched = EnrichedAlert::from_members(kept);
    if (!enriched) {
        return std::unexpected(std::move(enriched.error()));
    }
    evaluated.enriched = std::move(*enriched);
    return evaluated;
}

json::Decoded<EvaluatedAlert> EvaluatedAlert::from_json_bytes(std::string_view bytes) {
    json::Document prefix;
    auto doc = json::Document::parse(bytes, &prefix);
    if (!doc) {
        // A bad or repeated value of the evaluation that stands before the syntax error is the
        // first fault of the document.
        EvaluatedAlert scratch;
        // One value is carried across all the take calls, so a key met twice among the completed
        // members is seen as a repeat.
        std::uint64_t seen = 0;
        // Only members whose value closed before the syntax error are checked; scratch is thrown
        // away, because only an error from take matters here.
        for (const json::Member& m : prefix.completed_root_members()) {
            if (auto taken = EVALUATED.take(scratch, seen, m.key, m.value); !taken) {
                return std::unexpected(std::move(taken.error()));
            }
        }
        return std::unexpected(std::move(doc.error()));
    }
    auto alert = from_json_value(doc->root());
    if (!alert) {
        return alert;
    }
    // Decoding runs before the trailing check, so a field error is reported ahead of trailing
    // characters.
    if (auto s = doc->check_trailing(); !s) {
        return std::unexpected(std::move(s.error()));
    }
    return alert;
}

json::Decoded<EvaluatedAlert> EvaluatedAlert::from_json_bytes(std::span<const std::uint8_t> b) {
    // A view over the same bytes with no copy; the std::byte overload below does the same.
    return from_json_bytes(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

json::Decoded<EvaluatedAlert> EvaluatedAlert::from_json_bytes(std::span<const std::byte> b) {
    return from_json_bytes(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

}  // namespace quillmere_types_alerts
