// The market session in which an alert fired.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "json.hpp"

namespace quillmere_types_core {

enum class TradingSession : std::uint8_t { Premarket, Regular, Afterhours, Unknown };

inline constexpr std::array<std::string_view, 4> TRADING_SESSION_NAMES{"premarket", "regular",
                                                                       "afterhours", "unknown"};

// "premarket", "regular", "afterhours" or "unknown".
constexpr std::string_view to_string(TradingSession session) {
    return TRADING_SESSION_NAMES[static_cast<std::size_t>(session)];
}

json::Status decode_into(json::Value v, TradingSession& out);

}  // namespace quillmere_types_core
