/*
 * Decodes a TradeRecommendation from JSON by matching its wire names through json::decode_enum.
 */
#include "trade_recommendation.hpp"

namespace quillmere_types_alerts {

namespace json = quillmere_types_core::json;

json::Status decode_into(json::Value v, TradeRecommendation& out) {
    return json::decode_enum(v, TRADE_RECOMMENDATION_NAMES, out);
}

}  // namespace quillmere_types_alerts
