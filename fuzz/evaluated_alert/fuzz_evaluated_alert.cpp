// Decodes arbitrary bytes as an evaluated alert; any crash, leak or undefined behaviour fails.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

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
    return 0;
}
