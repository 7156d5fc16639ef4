// Instants of the alert pipeline: RFC 3339 text with an offset, held in UTC with nanoseconds.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace quillmere_types_core {

// An instant in UTC with nanosecond precision (years 1678 to 2261).
using DateTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)" ("t" and "z" also accepted) and
// converts it to UTC. A fraction beyond nanoseconds is truncated. On failure the error is the
// reason, e.g. "missing offset".
std::expected<DateTime, std::string> parse_rfc3339(std::string_view text);

// Writes the instant in UTC as "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]+00:00": the fraction
// only when not zero, with 3, 6 or 9 digits as the value needs.
std::string format_rfc3339(DateTime instant);

}  // namespace quillmere_types_core
