#include "alert.hpp"

namespace quillmere_types_alerts {

namespace json = quillmere_types_core::json;

json::Decoded<Alert> Alert::from_members(std::span<const json::Member>, std::vector<json::Member>*) {
    return Alert{};
}

}  // namespace quillmere_types_alerts
