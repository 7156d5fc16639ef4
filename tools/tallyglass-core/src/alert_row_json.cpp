#include "formatter.hpp"

namespace tallyglass_core::formatter {

namespace json = quillmere_types_core::json;

json::Status decode_into(json::Value, AlertRow&) { return {}; }
json::Decoded<AlertRow> AlertRow::from_json_value(json::Value v) { return json::decode<AlertRow>(v); }

}  // namespace tallyglass_core::formatter
