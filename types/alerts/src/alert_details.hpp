// The per-kind measurements of an alert: one record shape per alert kind, tagged by "type".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "datetime.hpp"
#include "json.hpp"

namespace quillmere_types_alerts {

using quillmere_types_core::DateTime;

// The nine variants, reachable as AlertDetails::HodBreak and so on.
// A break above the high of the day.
struct HodBreakDetails {
    // Each member is decoded under the JSON key of the same name through the HOD_BREAK table in
    // alert_details.cpp.
    double previous_hod = 0;
    double percent_above_hod = 0;
    std::uint32_t break_count = 0;
    std::optional<DateTime> bar_timestamp;
    std::optional<DateTime> first_break_ts;
    std::optional<double> acceleration_ratio;
    std::optional<std::string> om_tier;
    bool operator==(const HodBreakDetails&) const = default;
};
// A break below the low of the day.
struct LodBreakDetails {
    // Decoded through LOD_BREAK, with the same key names as these members.
    double previous_lod = 0;
    double percent_below_lod = 0;
    std::uint32_t break_count = 0;
    std::optional<DateTime> bar_timestamp;
    std::optional<DateTime> first_break_ts;
    bool operator==(const LodBreakDetails&) const = default;
};
// Decoded through VOLUME_ACCELERATION; the three volume figures are signed 64-bit, and
// window_seconds is unsigned 32-bit.
struct VolumeAccelerationDetails {
    double acceleration_ratio = 0;
    std::int64_t early_volume_avg = 0;
    std::int64_t recent_volume_avg = 0;
    std::int64_t recent_volume_total = 0;
    std::uint32_t window_seconds = 0;
    // Bound with field_written in VOLUME_ACCELERATION, unlike the other members of this struct.
    std::optional<double> price_change_pct;
    std::optional<DateTime> bar_timestamp;
    bool operator==(const VolumeAccelerationDetails&) const = default;
};
struct TopReversalDetails {
    std::string tier;
    double gain_from_recent_low_pct = 0;
    double hod = 0;
    // std::size_t here and in BottomReversalDetails, while FadeEntryDetails keeps hod_breaks as
    // std::uint32_t; each struct has its own table.
    std::size_t hod_breaks = 0;
    std::vector<std::string> signals;
    // Bound with field_written, as in BottomReversalDetails; the rsi of FadeEntryDetails is bound
    // with plain field.
    std::optional<double> rsi;
    std::string message;
    bool operator==(const TopReversalDetails&) const = default;
};
struct BottomReversalDetails {
    std::string tier;
    double decline_from_recent_high_pct = 0;
    double lod = 0;
    std::size_t lod_breaks = 0;
    std::vector<std::string> signals;
    std::optional<double> rsi;
    std::string message;
    bool operator==(const BottomReversalDetails&) const = default;
};
struct SqueezeDetails {
    std::uint32_t apex_bars = 0;
    double apex_price = 0;
    double high_slope = 0;
    double low_slope = 0;
    double spread_pct = 0;
    double vwap = 0;
    double apex_vs_vwap_pct = 0;
    std::size_t candles_analyzed = 0;
    std::string shape;
    std::string message;
    std::optional<DateTime> bar_timestamp;
    bool operator==(const SqueezeDetails&) const = default;
};
// Shares its first eleven members with SqueezeDetails but has a separate table and alternative.
struct MicroSqueezeDetails {
    std::uint32_t apex_bars = 0;
    double apex_price = 0;
    double high_slope = 0;
    double low_slope = 0;
    double spread_pct = 0;
    double vwap = 0;
    double apex_vs_vwap_pct = 0;
    std::size_t candles_analyzed = 0;
    std::string shape;
    std::string message;
    std::optional<DateTime> bar_timestamp;
    // These four members are bound with field_default, the only such bindings among the nine
    // tables.
    double high_r_squared = 0;
    double low_r_squared = 0;
    double avg_volume = 0;
    std::uint32_t squeeze_count = 0;
    bool operator==(const MicroSqueezeDetails&) const = default;
};
struct OpenMomentumDetails {
    std::string tier;
    double previous_hod = 0;
    double percent_above_hod = 0;
    std::uint32_t break_count = 0;
    std::optional<DateTime> bar_timestamp;
    std::optional<std::int64_t> float_shares;
    bool operator==(const OpenMomentumDetails&) const = default;
};
// Decoded through FADE_ENTRY; wait_minutes is the only unsigned 64-bit member in the nine structs.
struct FadeEntryDetails {
    double gain_from_recent_low_pct = 0;
    double hod = 0;
    std::uint32_t hod_breaks = 0;
    std::uint64_t wait_minutes = 0;
    std::optional<std::int64_t> float_shares;
    std::optional<double> rsi;
    double red_candle_body_pct = 0;
    std::string message;
    bool operator==(const FadeEntryDetails&) const = default;
};

// A default AlertDetails holds a zeroed HodBreak, the variant's first alternative.
struct AlertDetails {
    using HodBreak = HodBreakDetails;
    using LodBreak = LodBreakDetails;
    using VolumeAcceleration = VolumeAccelerationDetails;
    using TopReversal = TopReversalDetails;
    using BottomReversal = BottomReversalDetails;
    using Squeeze = SqueezeDetails;
    using MicroSqueeze = MicroSqueezeDetails;
    using OpenMomentum = OpenMomentumDetails;
    using FadeEntry = FadeEntryDetails;

    // Alternatives in the order of AlertType: value.index() is the kind's position.
    using Variant = std::variant<HodBreak, LodBreak, VolumeAcceleration, TopReversal,
                                 BottomReversal, Squeeze, MicroSqueeze, OpenMomentum, FadeEntry>;
    // decode_into fills this through emplace, so the alternative it holds always matches the last
    // tag read, even when decoding failed.
    Variant value;

    // Defaulted equality on the variant compares the alternative index first, then the members;
    // double members use ==, so a NaN makes two values unequal.
    bool operator==(const AlertDetails&) const = default;
};

// Object form (tag "type" anywhere among the fields) or array form (tag first).
quillmere_types_core::json::Status decode_into(quillmere_types_core::json::Value v,
                                               AlertDetails& out);

}  // namespace quillmere_types_alerts
