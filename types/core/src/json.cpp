#include "json.hpp"

namespace quillmere_types_core::json {

Decoded<Document> Document::parse(std::string_view) { return std::unexpected(Error("not ready")); }
Decoded<Document> Document::parse_complete(std::string_view text) { return parse(text); }
Status Document::check_trailing() const { return {}; }
std::optional<std::string> Value::position() const { return std::nullopt; }
std::string describe(Value) { return {}; }
Error invalid_type(Value, std::string_view e) { return Error(std::string(e)); }
Error invalid_value(Value, std::string_view e) { return Error(std::string(e)); }
Error invalid_length(std::size_t, std::string_view e, Value) { return Error(std::string(e)); }
Error missing_field(std::string_view n, Value) { return Error(std::string(n)); }
Error duplicate_field(std::string_view n, Value) { return Error(std::string(n)); }
Error unknown_variant(std::string_view f, std::span<const std::string_view>, Value) {
    return Error(std::string(f));
}
Error with_position(std::string m, Value) { return Error(std::move(m)); }
Status decode_into(Value, std::string&) { return {}; }
Status decode_into(Value, bool&) { return {}; }
Status decode_into(Value, double&) { return {}; }
Status decode_into(Value, float&) { return {}; }
Status decode_into(Value, std::int32_t&) { return {}; }
Status decode_into(Value, std::int64_t&) { return {}; }
Status decode_into(Value, std::uint32_t&) { return {}; }
Status decode_into(Value, std::uint64_t&) { return {}; }
Status decode_into(Value, DateTime&) { return {}; }
Decoded<std::size_t> decode_enum_index(Value, std::span<const std::string_view>) { return 0; }

}  // namespace quillmere_types_core::json
