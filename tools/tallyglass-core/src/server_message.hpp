// The alert servers' messages (one shape on WebSocket and QUIC) and the client's fixed messages.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "formatter.hpp"
#include "json.hpp"
#include "news_context.hpp"

namespace tallyglass_core::server_message {

// The row of an "Alert" message; its keys stand directly in the message's "data" object.
struct AlertRowWrapper {
    formatter::AlertRow row;
};

// The payloads of the four message kinds, reachable as ServerMessage::Alert and so on.
struct AlertMessage {
    AlertRowWrapper data;
};
struct NewsContextMessage {
    quillmere_types_news::NewsContext data;
};
struct StatusMessage {
    bool connected = false;  // the server reports itself connected
};
struct PingMessage {};

struct ServerMessage {
    using Alert = AlertMessage;
    using NewsContext = NewsContextMessage;
    using Status = StatusMessage;
    using Ping = PingMessage;

    std::variant<Alert, NewsContext, Status, Ping> value;

    // Decodes one complete message text: one JSON value, optionally surrounded by whitespace.
    static quillmere_types_core::json::Decoded<ServerMessage> from_json_text(std::string_view text);
};

// Answer to a "Ping" on the WebSocket: one text message, no line end.
inline constexpr std::string_view TEXT_PONG = R"({"type":"Pong"})";
// Answer to a "Ping" on the QUIC control stream.
inline constexpr std::string_view PONG_LINE = "{\"action\":\"pong\"}\n";
// The QUIC authentication line: {"action":"auth","api_key":<key as a JSON string>} and LF.
std::string auth_line(std::string_view api_key);

}  // namespace tallyglass_core::server_message

namespace tallyglass_core::ws_consumer {
using server_message::AlertRowWrapper;
using server_message::ServerMessage;
using server_message::TEXT_PONG;
}  // namespace tallyglass_core::ws_consumer

namespace tallyglass_core::quic_consumer {
using server_message::AlertRowWrapper;
using server_message::auth_line;
using server_message::PONG_LINE;
using server_message::ServerMessage;
}  // namespace tallyglass_core::quic_consumer
