// Decoding of display rows as the alert servers send them.
#include <fmt/format.h>

#include "formatter.hpp"

namespace tallyglass_core::formatter {

namespace json = quillmere_types_core::json;

// Local date-times: read as UTC instants, held with the local offset.
json::Status decode_into(json::Value v, LocalDateTime& out) {
    // A failed decode returns its status unchanged and leaves `out` as it was.
    DateTime instant{};
    if (auto s = json::decode_into(v, instant); !s) {
        return s;
    }
    out = LocalDateTime::from_utc(instant);
    return {};
}

namespace {

// A one-character code: a string holding exactly one Unicode scalar value.
struct TypeCode {
    // The decoded scalar value; it stays 0 until a decode succeeds.
    char32_t value = 0;
};

// Worked example: "é" arrives as the bytes C3 A9, so the lead 0xC3 gives length 2, the mask leaves
// 0x03, and (0x03 << 6) | (0xA9 & 0x3F) = 0xE9, which is U+00E9.
json::Status decode_into(json::Value v, TypeCode& out) {
    if (!v.is_string()) {
        return std::unexpected(json::invalid_type(v, "a character"));
    }
    const std::string_view s = v.as_string();
    // The reader has checked the UTF-8, so the lead byte gives the length.
    const auto lead = static_cast<unsigned char>(s.empty() ? 0 : s[0]);
    // The length follows the lead byte: below 0x80 one byte, below 0xE0 two, below 0xF0 three,
    // otherwise four.
    const std::size_t length = s.empty()     ? 0
                               : lead < 0x80 ? 1
                               : lead < 0xE0 ? 2
                               : lead < 0xF0 ? 3
                                             : 4;
    // This check rejects both the empty string and any string of more than one character; for
    // example, "AB" has a one-byte lead but size 2, so it is an invalid value rather than just its
    // first letter.
    if (s.empty() || s.size() != length) {
        return std::unexpected(json::invalid_value(v, "a character"));
    }
    // Only the payload bits of the lead byte are kept (all 7, or the low 5, 4 or 3), so the prefix
    // marking the length is dropped.
    char32_t c = length == 1   ? lead
                 : length == 2 ? (lead & 0x1F)
                 : length == 3 ? (lead & 0x0F)
                               : (lead & 0x07);
    for (std::size_t i = 1; i < length; ++i) {
        // Each continuation byte adds its low six bits below what has been built so far.
        c = (c << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    }
    out.value = c;
    return {};
}

// The row with its code held as a TypeCode while decoding.
struct RowFields : AlertRow {
    // The "alert_type_code" key decodes into this member so that the one-character rule above
    // applies; `decode_into` for AlertRow copies it into `alert_type_code` afterwards.
    TypeCode code;
};

using json::field;
using json::field_default;
using R = RowFields;

// Each `&R::x` for an inherited member has type `T AlertRow::*`, so the static_casts turn them
// into `T RowFields::*`, which lets every entry, including `&R::code`, name the same class. The
// keys map one-to-one onto the members, and `field_default` is used only for the two signal lists
// and the breaking-news flag.
constexpr auto ROW = json::record(
    field("timestamp", static_cast<LocalDateTime R::*>(&R::timestamp)),
    field("bar_timestamp", static_cast<std::optional<LocalDateTime> R::*>(&R::bar_timestamp)),
    field("symbol", static_cast<std::string R::*>(&R::symbol)),
    field("alert_type", static_cast<AlertType R::*>(&R::alert_type)),
    field("alert_type_code", &R::code),
    field("alert_type_display", static_cast<std::string R::*>(&R::alert_type_display)),
    field("price", static_cast<double R::*>(&R::price)),
    field("move_amount", static_cast<double R::*>(&R::move_amount)),
    field("move_percent", static_cast<double R::*>(&R::move_percent)),
    field("volume", static_cast<std::int64_t R::*>(&R::volume)),
    field("volume_display", static_cast<std::string R::*>(&R::volume_display)),
    field("volume_ratio", static_cast<double R::*>(&R::volume_ratio)),
    field("tier", static_cast<QualityTier R::*>(&R::tier)),
    field("tier_display", static_cast<std::string R::*>(&R::tier_display)),
    field("details", static_cast<std::string R::*>(&R::details)),
    field("country", static_cast<std::optional<std::string> R::*>(&R::country)),
    field("float_display", static_cast<std::optional<std::string> R::*>(&R::float_display)),
    field("float_shares", static_cast<std::optional<std::int64_t> R::*>(&R::float_shares)),
    field("short_percent", static_cast<std::optional<double> R::*>(&R::short_percent)),
    field("reverse_split_date", static_cast<std::optional<DateTime> R::*>(&R::reverse_split_date)),
    field("market_cap_display",
          static_cast<std::optional<std::string> R::*>(&R::market_cap_display)),
    field("company_name", static_cast<std::optional<std::string> R::*>(&R::company_name)),
    field("sector", static_cast<std::optional<std::string> R::*>(&R::sector)),
    field("industry", static_cast<std::optional<std::string> R::*>(&R::industry)),
    field("data_source", static_cast<std::optional<std::string> R::*>(&R::data_source)),
    field("recommendation", static_cast<TradeRecommendation R::*>(&R::recommendation)),
    field("confidence_score", static_cast<double R::*>(&R::confidence_score)),
    field("historical_win_rate", static_cast<std::optional<double> R::*>(&R::historical_win_rate)),
    field("sample_size", static_cast<std::optional<std::int32_t> R::*>(&R::sample_size)),
    field("reasoning", static_cast<std::vector<std::string> R::*>(&R::reasoning)),
    field_default("reversal_signals",
                  static_cast<std::vector<std::string> R::*>(&R::reversal_signals)),
    field_default("breaking_news_keywords",
                  static_cast<std::vector<std::string> R::*>(&R::breaking_news_keywords)),
    field_default("has_breaking_news", static_cast<bool R::*>(&R::has_breaking_news)),
    field("news_sentiment", static_cast<std::optional<float> R::*>(&R::news_sentiment)),
    field("latest_news_ts", static_cast<std::optional<std::string> R::*>(&R::latest_news_ts)),
    field("news_headline", static_cast<std::optional<std::string> R::*>(&R::news_headline)),
    field("subscription_type", static_cast<std::optional<std::string> R::*>(&R::subscription_type)),
    field("break_count", static_cast<std::optional<std::uint32_t> R::*>(&R::break_count)),
    field("acceleration_ratio", static_cast<std::optional<double> R::*>(&R::acceleration_ratio)),
    field("break_velocity", static_cast<std::optional<double> R::*>(&R::break_velocity)),
    field("move_from_close", static_cast<std::optional<double> R::*>(&R::move_from_close)));

}  // namespace

// Any non-object fails before any field is read, and on any failure `out` is not modified.
json::Status decode_into(json::Value v, AlertRow& out) {
    if (!v.is_object()) {
        return std::unexpected(json::invalid_type(v, "struct AlertRow"));
    }
    // Decoding goes into a scratch RowFields, so a record that fails half-way never reaches `out`.
    RowFields row;
    if (auto s = ROW.decode_object(v, row); !s) {
        return s;
    }
    // The TypeCode is copied into the AlertRow member that the display code reads.
    row.alert_type_code = row.code.value;
    // Only the AlertRow base is moved out, and the helper `code` member is discarded with `row`.
    out = std::move(static_cast<AlertRow&>(row));
    return {};
}

// This is the public entry point; it returns the decoded row or the json error as a Decoded value.
json::Decoded<AlertRow> AlertRow::from_json_value(json::Value v) {
    return json::decode<AlertRow>(v);
}

}  // namespace tallyglass_core::formatter
