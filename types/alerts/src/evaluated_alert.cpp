#include "evaluated_alert.hpp"

namespace quillmere_types_alerts {

namespace json = quillmere_types_core::json;

json::Decoded<EnrichedAlert> EnrichedAlert::from_members(std::span<const json::Member>) {
    return EnrichedAlert{};
}
json::Decoded<EvaluatedAlert> EvaluatedAlert::from_json_bytes(std::string_view) {
    return EvaluatedAlert{};
}
json::Decoded<EvaluatedAlert> EvaluatedAlert::from_json_bytes(std::span<const std::uint8_t> b) {
    return from_json_bytes(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}
json::Decoded<EvaluatedAlert> EvaluatedAlert::from_json_bytes(std::span<const std::byte> b) {
    return from_json_bytes(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}
json::Decoded<EvaluatedAlert> EvaluatedAlert::from_json_value(json::Value) {
    return EvaluatedAlert{};
}

}  // namespace quillmere_types_alerts
