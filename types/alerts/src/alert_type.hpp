// The nine kinds of alert.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "json.hpp"

namespace quillmere_types_alerts {

// to_string indexes ALERT_TYPE_NAMES by the enumerator's underlying value, so the order here and
// the table's order must stay the same.
enum class AlertType : std::uint8_t {
    HodBreak,
    LodBreak,
    VolumeAcceleration,
    TopReversal,
    BottomReversal,
    Squeeze,
    MicroSqueeze,
    OpenMomentum,
    FadeEntry,
};

// One wire name for each of the nine enumerators, in declaration order.
inline constexpr std::array<std::string_view, 9> ALERT_TYPE_NAMES{
    "hod_break", "lod_break",     "volume_acceleration", "top_reversal", "bottom_reversal",
    "squeeze",   "micro_squeeze", "open_momentum",       "fade_entry"};

// The wire string, e.g. "hod_break".
constexpr std::string_view to_string(AlertType type) {
    return ALERT_TYPE_NAMES[static_cast<std::size_t>(type)];
}

// Defined in alert_type.cpp, where it passes the value and ALERT_TYPE_NAMES to json::decode_enum.
quillmere_types_core::json::Status decode_into(quillmere_types_core::json::Value v, AlertType& out);

}  // namespace quillmere_types_alerts
