#include "server_message.hpp"

namespace tallyglass_core::server_message {

namespace json = quillmere_types_core::json;

json::Decoded<ServerMessage> ServerMessage::from_json_text(std::string_view) {
    return ServerMessage{ServerMessage::Ping{}};
}
std::string auth_line(std::string_view) { return {}; }

}  // namespace tallyglass_core::server_message
