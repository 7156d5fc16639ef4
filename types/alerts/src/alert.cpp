/*
 * Decodes an Alert from the JSON members of an enclosing record through a field table built at
 * compile time, which pairs each JSON key with one Alert member. from_members passes all matching,
 * conversion and leftover handling to that table's decode_members.
 */
#include "alert.hpp"

namespace quillmere_types_alerts {

namespace json = quillmere_types_core::json;

namespace {

using json::field;

constexpr auto ALERT =
    json::record(field("symbol", &Alert::symbol), field("timestamp", &Alert::timestamp),
                 field("alert_type", &Alert::alert_type), field("price", &Alert::price),
                 field("volume", &Alert::volume), field("volume_ratio", &Alert::volume_ratio),
                 field("session", &Alert::session), field("details", &Alert::details),
                 field("data_source", &Alert::data_source));

}  // namespace

json::Decoded<Alert> Alert::from_members(std::span<const json::Member> members,
                                         std::vector<json::Member>* left) {
    Alert alert;
    // On failure the partly filled alert is dropped and only the error is returned.
    if (auto s = ALERT.decode_members(members, alert, left); !s) {
        return std::unexpected(std::move(s.error()));
    }
    return alert;
}

}  // namespace quillmere_types_alerts
