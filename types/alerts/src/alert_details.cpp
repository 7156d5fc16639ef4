#include "alert_details.hpp"

namespace quillmere_types_alerts {

namespace json = quillmere_types_core::json;

json::Status decode_into(json::Value, AlertDetails&) { return {}; }

}  // namespace quillmere_types_alerts
