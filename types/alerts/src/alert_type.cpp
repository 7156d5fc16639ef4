/*
 * Decodes an AlertType from JSON by handing its wire-name table to json::decode_enum.
 */
#include "alert_type.hpp"

namespace quillmere_types_alerts {

namespace json = quillmere_types_core::json;

json::Status decode_into(json::Value v, AlertType& out) {
    return json::decode_enum(v, ALERT_TYPE_NAMES, out);
}

}  // namespace quillmere_types_alerts
