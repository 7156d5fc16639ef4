// One intraday event detected on one stock symbol.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "alert_details.hpp"
#include "alert_type.hpp"
#include "datetime.hpp"
#include "json.hpp"
#include "trading_session.hpp"

namespace quillmere_types_alerts {

using quillmere_types_core::TradingSession;

struct Alert {
    std::string symbol;
    DateTime timestamp{};
    AlertType alert_type = AlertType::HodBreak;
    double price = 0;
    std::int64_t volume = 0;
    double volume_ratio = 0;
    TradingSession session = TradingSession::Unknown;
    AlertDetails details;
    std::optional<std::string> data_source;

    bool operator==(const Alert&) const = default;

    // Decodes from the members an enclosing record kept: takes those whose key is one of the
    // alert's fields, appending every other member to `left` when given.
    static quillmere_types_core::json::Decoded<Alert> from_members(
        std::span<const quillmere_types_core::json::Member> members,
        std::vector<quillmere_types_core::json::Member>* left = nullptr);
};

}  // namespace quillmere_types_alerts
