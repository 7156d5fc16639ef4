#include "formatter.hpp"

namespace tallyglass_core::formatter {

LocalDateTime LocalDateTime::from_utc(DateTime instant) { return LocalDateTime{instant, {}}; }

}  // namespace tallyglass_core::formatter
