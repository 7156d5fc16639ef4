// Decodes arbitrary text as a server message (and as a news context through both paths).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json.hpp"
#include "news_context.hpp"
#include "server_message.hpp"

namespace json = quillmere_types_core::json;
using quillmere_types_news::NewsContext;
using tallyglass_core::server_message::ServerMessage;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto message = ServerMessage::from_json_text(text);
    if (!message && message.error().message().empty()) {
        std::abort();
    }
    auto from_text = NewsContext::from_json_text(text);
    if (auto doc = json::Document::parse_complete(text)) {
        auto from_value = NewsContext::from_json_value(doc->root());
        if (from_text.has_value() != from_value.has_value()) {
            std::abort();
        }
        if (from_text && !(*from_text == *from_value)) {
            std::abort();
        }
    } else if (from_text) {
        std::abort();
    }
    // The authentication line stays one JSON object for any key.
    const std::string line = tallyglass_core::server_message::auth_line(text);
    if (line.empty() || line.back() != '\n') {
        std::abort();
    }
    return 0;
}
