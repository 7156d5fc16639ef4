/*
 * Decodes the tagged AlertDetails from JSON in two shapes: an object whose "type" member names the
 * kind, or an array whose first element is the tag and whose other elements hold the fields.
 * decode_into finds and checks the tag with read_tag, gathers the remaining entries without
 * copying them to the heap when there are few, and passes them to decode_by_index. decode_by_index
 * picks the field table for that position and emplaces the matching alternative in out.value
 * before filling it. The position of a name in ALERT_TYPE_NAMES is also the variant's alternative
 * index.
 */
#include "alert_details.hpp"

#include <array>

#include "alert_type.hpp"

namespace quillmere_types_alerts {

namespace json = quillmere_types_core::json;

namespace {

using json::field;
using json::field_default;
using json::field_written;

using D = AlertDetails;

// One table per alternative, each binding JSON keys to members; the element counts in
// ARRAY_EXPECTING match these tables, seven here for HodBreak.
constexpr auto HOD_BREAK =
    json::record(field("previous_hod", &D::HodBreak::previous_hod),
                 field("percent_above_hod", &D::HodBreak::percent_above_hod),
                 field("break_count", &D::HodBreak::break_count),
                 field("bar_timestamp", &D::HodBreak::bar_timestamp),
                 field("first_break_ts", &D::HodBreak::first_break_ts),
                 field("acceleration_ratio", &D::HodBreak::acceleration_ratio),
                 field("om_tier", &D::HodBreak::om_tier));

constexpr auto LOD_BREAK = json::record(field("previous_lod", &D::LodBreak::previous_lod),
                                        field("percent_below_lod", &D::LodBreak::percent_below_lod),
                                        field("break_count", &D::LodBreak::break_count),
                                        field("bar_timestamp", &D::LodBreak::bar_timestamp),
                                        field("first_break_ts", &D::LodBreak::first_break_ts));

constexpr auto VOLUME_ACCELERATION =
    json::record(field("acceleration_ratio", &D::VolumeAcceleration::acceleration_ratio),
                 field("early_volume_avg", &D::VolumeAcceleration::early_volume_avg),
                 field("recent_volume_avg", &D::VolumeAcceleration::recent_volume_avg),
                 field("recent_volume_total", &D::VolumeAcceleration::recent_volume_total),
                 field("window_seconds", &D::VolumeAcceleration::window_seconds),
                 field_written("price_change_pct", &D::VolumeAcceleration::price_change_pct),
                 field("bar_timestamp", &D::VolumeAcceleration::bar_timestamp));

constexpr auto TOP_REVERSAL = json::record(
    field("tier", &D::TopReversal::tier),
    field("gain_from_recent_low_pct", &D::TopReversal::gain_from_recent_low_pct),
    field("hod", &D::TopReversal::hod), field("hod_breaks", &D::TopReversal::hod_breaks),
    field("signals", &D::TopReversal::signals), field_written("rsi", &D::TopReversal::rsi),
    field("message", &D::TopReversal::message));

constexpr auto BOTTOM_REVERSAL = json::record(
    field("tier", &D::BottomReversal::tier),
    field("decline_from_recent_high_pct", &D::BottomReversal::decline_from_recent_high_pct),
    field("lod", &D::BottomReversal::lod), field("lod_breaks", &D::BottomReversal::lod_breaks),
    field("signals", &D::BottomReversal::signals), field_written("rsi", &D::BottomReversal::rsi),
    field("message", &D::BottomReversal::message));

constexpr auto SQUEEZE = json::record(
    field("apex_bars", &D::Squeeze::apex_bars), field("apex_price", &D::Squeeze::apex_price),
    field("high_slope", &D::Squeeze::high_slope), field("low_slope", &D::Squeeze::low_slope),
    field("spread_pct", &D::Squeeze::spread_pct), field("vwap", &D::Squeeze::vwap),
    field("apex_vs_vwap_pct", &D::Squeeze::apex_vs_vwap_pct),
    field("candles_analyzed", &D::Squeeze::candles_analyzed), field("shape", &D::Squeeze::shape),
    field("message", &D::Squeeze::message), field("bar_timestamp", &D::Squeeze::bar_timestamp));

constexpr auto MICRO_SQUEEZE = json::record(
    field("apex_bars", &D::MicroSqueeze::apex_bars),
    field("apex_price", &D::MicroSqueeze::apex_price),
    field("high_slope", &D::MicroSqueeze::high_slope),
    field("low_slope", &D::MicroSqueeze::low_slope),
    field("spread_pct", &D::MicroSqueeze::spread_pct), field("vwap", &D::MicroSqueeze::vwap),
    field("apex_vs_vwap_pct", &D::MicroSqueeze::apex_vs_vwap_pct),
    field("candles_analyzed", &D::MicroSqueeze::candles_analyzed),
    field("shape", &D::MicroSqueeze::shape), field("message", &D::MicroSqueeze::message),
    field("bar_timestamp", &D::MicroSqueeze::bar_timestamp),
    field_default("high_r_squared", &D::MicroSqueeze::high_r_squared),
    field_default("low_r_squared", &D::MicroSqueeze::low_r_squared),
    field_default("avg_volume", &D::MicroSqueeze::avg_volume),
    field_default("squeeze_count", &D::MicroSqueeze::squeeze_count));

constexpr auto OPEN_MOMENTUM = json::record(
    field("tier", &D::OpenMomentum::tier), field("previous_hod", &D::OpenMomentum::previous_hod),
    field("percent_above_hod", &D::OpenMomentum::percent_above_hod),
    field("break_count", &D::OpenMomentum::break_count),
    field("bar_timestamp", &D::OpenMomentum::bar_timestamp),
    field("float_shares", &D::OpenMomentum::float_shares));

constexpr auto FADE_ENTRY = json::record(
    field("gain_from_recent_low_pct", &D::FadeEntry::gain_from_recent_low_pct),
    field("hod", &D::FadeEntry::hod), field("hod_breaks", &D::FadeEntry::hod_breaks),
    field("wait_minutes", &D::FadeEntry::wait_minutes),
    field("float_shares", &D::FadeEntry::float_shares), field("rsi", &D::FadeEntry::rsi),
    field("red_candle_body_pct", &D::FadeEntry::red_candle_body_pct),
    field("message", &D::FadeEntry::message));

// Indexed by alternative position; the entry is passed to decode_elements as the description of
// what an array of that kind should hold.
constexpr std::array<std::string_view, 9> ARRAY_EXPECTING{
    "struct variant AlertDetails::HodBreak with 7 elements",
    "struct variant AlertDetails::LodBreak with 5 elements",
    "struct variant AlertDetails::VolumeAcceleration with 7 elements",
    "struct variant AlertDetails::TopReversal with 7 elements",
    "struct variant AlertDetails::BottomReversal with 7 elements",
    "struct variant AlertDetails::Squeeze with 11 elements",
    "struct variant AlertDetails::MicroSqueeze with 15 elements",
    "struct variant AlertDetails::OpenMomentum with 6 elements",
    "struct variant AlertDetails::FadeEntry with 8 elements",
};

// The tag: one of the nine strings, or the position 0..8 as an integer.
json::Decoded<std::size_t> read_tag(json::Value v) {
    // A string tag is matched by a linear search over the names; an unknown name yields an error
    // built from the full list of names.
    if (v.is_string()) {
        const auto s = v.as_string();
        for (std::size_t i = 0; i < ALERT_TYPE_NAMES.size(); ++i) {
            if (ALERT_TYPE_NAMES[i] == s) {
                return i;
            }
        }
        return std::unexpected(json::unknown_variant(s, ALERT_TYPE_NAMES, v));
    }
    // Integer tags are positions: 3 selects TopReversal, while 9 is refused as out of range. A
    // negative Int fails this test and, not being UInt, ends as an invalid-type error.
    if (v.kind() == json::Kind::Int && v.as_int() >= 0) {
        if (v.as_int() < 9) {
            return static_cast<std::size_t>(v.as_int());
        }
        return std::unexpected(json::invalid_value(v, "variant index 0 <= i < 9"));
    }
    // A tag of kind UInt is refused as out of range without its value being read.
    if (v.kind() == json::Kind::UInt) {
        return std::unexpected(json::invalid_value(v, "variant index 0 <= i < 9"));
    }
    return std::unexpected(json::invalid_type(v, "variant identifier"));
}

// Decodes the variant at `index`, with `Source` either the set-aside members (object form) or
// the elements after the tag (array form).
template <std::size_t I, class Reader>
json::Status decode_variant(const Reader& reader, AlertDetails& out,
                            std::span<const json::Member> members, json::Value object) {
    // emplace replaces whatever alternative out held, so after a failed decode out holds a fresh,
    // partly filled alternative I.
    auto& variant = out.value.emplace<I>();
    // One seen value covers the whole record: it goes to every take and then to finish.
    std::uint64_t seen = 0;
    // Stops at the first member the table refuses; later members are not looked at.
    for (const auto& m : members) {
        auto taken = reader.take(variant, seen, m.key, m.value);
        if (!taken) {
            return std::unexpected(std::move(taken.error()));
        }
    }
    return reader.finish(variant, seen, object);
}

template <std::size_t I, class Reader>
json::Status decode_variant(const Reader& reader, AlertDetails& out,
                            std::span<const json::Value> elements, json::Value array) {
    // Array form: the elements after the tag go to the table together with the expectation text
    // for this position.
    auto& variant = out.value.emplace<I>();
    return reader.decode_elements(elements, variant, ARRAY_EXPECTING[I], array);
}

// Source is either a span of members or a span of values, and that type picks the decode_variant
// overload. The default branch handles position 8.
template <class Source>
json::Status decode_by_index(std::size_t index, AlertDetails& out, Source source, json::Value at) {
    switch (index) {
        case 0:
            return decode_variant<0>(HOD_BREAK, out, source, at);
        case 1:
            return decode_variant<1>(LOD_BREAK, out, source, at);
        case 2:
            return decode_variant<2>(VOLUME_ACCELERATION, out, source, at);
        case 3:
            return decode_variant<3>(TOP_REVERSAL, out, source, at);
        case 4:
            return decode_variant<4>(BOTTOM_REVERSAL, out, source, at);
        case 5:
            return decode_variant<5>(SQUEEZE, out, source, at);
        case 6:
            return decode_variant<6>(MICRO_SQUEEZE, out, source, at);
        case 7:
            return decode_variant<7>(OPEN_MOMENTUM, out, source, at);
        default:
            return decode_variant<8>(FADE_ENTRY, out, source, at);
    }
}

}  // namespace

// Object form checks the tag in the same pass that gathers the other members, so a bad tag is
// reported before any field error. A second "type" is refused even when the first was valid.
json::Status decode_into(json::Value v, AlertDetails& out) {
    if (v.is_object()) {
        // First pass: the tag (and a second tag) before any other entry is looked at.
        std::optional<std::size_t> tag;
        // Up to 16 non-tag members stay on the stack. fits counts the tag too: an object of 17
        // members, one of them "type", uses the vector.
        std::array<json::Member, 16> small;
        std::vector<json::Member> large;
        std::size_t count = 0;
        const bool fits = v.size() <= small.size();
        if (!fits) {
            large.reserve(v.size());
        }
        for (json::Member m : v.members()) {
            if (m.key == "type") {
                if (tag) {
                    return std::unexpected(json::duplicate_field("type", m.value));
                }
                auto t = read_tag(m.value);
                if (!t) {
                    return std::unexpected(std::move(t.error()));
                }
                tag = *t;
            } else if (fits) {
                small[count++] = m;
            } else {
                large.push_back(m);
            }
        }
        // Reached only after every member was scanned without a "type" key.
        if (!tag) {
            return std::unexpected(json::missing_field("type", v));
        }
        // The gathered members, without the tag, in their original order.
        std::span<const json::Member> rest =
            fits ? std::span<const json::Member>(small.data(), count) : std::span(large);
        return decode_by_index(*tag, out, rest, v);
    }
    if (v.is_array()) {
        // An empty array has no tag, so it reports "type" as missing.
        if (v.size() == 0) {
            return std::unexpected(json::missing_field("type", v));
        }
        // Seventeen slots hold a tag and up to 16 fields; longer arrays are copied into the
        // reserved vector.
        std::array<json::Value, 17> small;
        std::vector<json::Value> large;
        std::size_t count = 0;
        const bool fits = v.size() <= small.size();
        if (!fits) {
            large.reserve(v.size());
        }
        for (json::Value e : v.elements()) {
            if (fits) {
                small[count++] = e;
            } else {
                large.push_back(e);
            }
        }
        std::span<const json::Value> all =
            fits ? std::span<const json::Value>(small.data(), count) : std::span(large);
        // The first element is the tag; subspan(1) passes the rest in order.
        auto tag = read_tag(all[0]);
        if (!tag) {
            return std::unexpected(std::move(tag.error()));
        }
        return decode_by_index(*tag, out, all.subspan(1), v);
    }
    // Neither object nor array: refused by type before any tag is read.
    return std::unexpected(json::invalid_type(v, "internally tagged enum AlertDetails"));
}

}  // namespace quillmere_types_alerts
