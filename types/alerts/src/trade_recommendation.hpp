// The verdict of an alert's evaluation.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "json.hpp"

namespace quillmere_types_alerts {

// Underlying values 0, 1 and 2 index TRADE_RECOMMENDATION_NAMES, so both lists must keep the same
// order.
enum class TradeRecommendation : std::uint8_t { Take, Caution, Pass };

inline constexpr std::array<std::string_view, 3> TRADE_RECOMMENDATION_NAMES{"TAKE", "CAUTION",
                                                                            "PASS"};

// "TAKE", "CAUTION" or "PASS".
constexpr std::string_view to_string(TradeRecommendation r) {
    // E.g. Pass has value 2 and gives "PASS".
    return TRADE_RECOMMENDATION_NAMES[static_cast<std::size_t>(r)];
}

// Defined in trade_recommendation.cpp with the same table.
quillmere_types_core::json::Status decode_into(quillmere_types_core::json::Value v,
                                               TradeRecommendation& out);

}  // namespace quillmere_types_alerts
