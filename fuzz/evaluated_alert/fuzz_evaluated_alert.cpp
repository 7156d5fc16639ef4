// Decodes arbitrary bytes as an evaluated alert; any crash, leak or undefined behaviour fails.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "datetime.hpp"
#include "evaluated_alert.hpp"
#include "json.hpp"

namespace json = quillmere_types_core::json;
using quillmere_types_alerts::EvaluatedAlert;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto alert = EvaluatedAlert::from_json_bytes(text);
    if (!alert) {
        if (alert.error().message().empty()) {
            std::abort();
        }
        return 0;
    }
    // Decoding an already-read value must give the same record.
    auto doc = json::Document::parse_complete(text);
    if (!doc) {
        std::abort();
    }
    auto again = EvaluatedAlert::from_json_value(doc->root());
    if (!again || !(*again == *alert)) {
        std::abort();
    }
    // The UTC text of an instant within the four-digit years reads back as the same instant.
    const quillmere_types_core::DateTime t = alert->enriched.alert.timestamp;
    const std::string utc = quillmere_types_core::format_rfc3339(t);
    const int year = static_cast<int>(quillmere_types_core::to_civil(t).date.year());
    if (year >= 0 && year <= 9999) {
        auto back = quillmere_types_core::parse_rfc3339(utc);
        if (!back || !(*back == t)) {
            std::abort();
        }
    } else if (utc.front() != (year < 0 ? '-' : '+')) {
        std::abort();
    }
    return 0;
}
