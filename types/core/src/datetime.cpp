#include "datetime.hpp"

namespace quillmere_types_core {

std::expected<DateTime, std::string> parse_rfc3339(std::string_view) {
    return std::unexpected(std::string("not ready"));
}
std::string format_rfc3339(DateTime) { return {}; }

}  // namespace quillmere_types_core
