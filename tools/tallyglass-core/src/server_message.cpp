/*
 * Decodes the server's adjacently tagged messages from JSON text, either as an object with "type"
 * and "data" keys in any order or as a two-element array of tag and payload, and builds the
 * client's authentication line. Both forms find the tag first, then hand the payload to one
 * per-kind reader.
 */
#include "server_message.hpp"

#include <array>

#include <fmt/format.h>

namespace tallyglass_core::server_message {

namespace json = quillmere_types_core::json;

namespace {

// The order of TAGS must match the Tag enumerators, since decode_enum_index gives a position in
// TAGS that the switch below compares against them.
constexpr std::array<std::string_view, 4> TAGS{"Alert", "NewsContext", "Status", "Ping"};
enum Tag : std::size_t { ALERT, NEWS_CONTEXT, STATUS, PING };

// The tag of the object form: a string, or an object whose only key is a tag with value null.
json::Decoded<std::size_t> read_tag(json::Value v) {
    if (v.is_string() || v.is_object()) {
        return json::decode_enum_index(v, TAGS);
    }
    return std::unexpected(json::with_position("expected value", v));
}

json::Decoded<ServerMessage> read_payload(std::size_t tag, json::Value v) {
    switch (tag) {
        case ALERT: {
            // The row's fields are read straight from the "data" object, with no nested row key.
            if (!v.is_object()) {
                return std::unexpected(json::invalid_type(v, "struct AlertRowWrapper"));
            }
            AlertMessage message;
            if (auto s = decode_into(v, message.data.row); !s) {
                return std::unexpected(std::move(s.error()));
            }
            return ServerMessage{std::move(message)};
        }
        case NEWS_CONTEXT: {
            // Unlike Alert and Status, no object check precedes the decode.
            NewsContextMessage message;
            if (auto s = decode_into(v, message.data); !s) {
                return std::unexpected(std::move(s.error()));
            }
            return ServerMessage{std::move(message)};
        }
        case STATUS: {
            if (!v.is_object()) {
                return std::unexpected(
                    json::invalid_type(v, "struct variant ServerMessage::Status"));
            }
            std::optional<bool> connected;
            // Keys other than "connected" are ignored; a second "connected" fails instead of
            // overwriting the first.
            for (json::Member m : v.members()) {
                if (m.key != "connected") {
                    continue;
                }
                if (connected) {
                    return std::unexpected(json::duplicate_field("connected", m.value));
                }
                bool flag = false;
                if (auto s = json::decode_into(m.value, flag); !s) {
                    return std::unexpected(std::move(s.error()));
                }
                connected = flag;
            }
            if (!connected) {
                return std::unexpected(json::missing_field("connected", v));
            }
            return ServerMessage{StatusMessage{*connected}};
        }
        // Only PING is left, and its payload, when present, must be JSON null.
        default:
            if (!v.is_null()) {
                return std::unexpected(json::invalid_type(
                    v, fmt::format("unit variant {}::{}", "ServerMessage", "Ping")));
            }
            return ServerMessage{PingMessage{}};
    }
}

json::Decoded<ServerMessage> read_object(json::Value v) {
    std::optional<std::size_t> tag;
    std::optional<json::Value> held;  // "data" seen before "type"
    bool data_seen = false;
    std::optional<json::Decoded<ServerMessage>> result;
    // Keys other than "type" and "data" are skipped. A "data" seen before "type" is held and
    // decoded as soon as the tag is known, so once both are read, result holds the decoded
    // payload. Example: {"data":null,"type":"Ping"} holds null, then reads Ping with it.
    for (json::Member m : v.members()) {
        if (m.key == "type") {
            if (tag) {
                return std::unexpected(json::duplicate_field("type", m.value));
            }
            auto t = read_tag(m.value);
            if (!t) {
                return std::unexpected(std::move(t.error()));
            }
            tag = *t;
            if (held) {
                result = read_payload(*tag, *held);
                if (!*result) {
                    return std::move(*result);
                }
            }
        } else if (m.key == "data") {
            if (data_seen) {
                return std::unexpected(json::duplicate_field("data", m.value));
            }
            data_seen = true;
            if (tag) {
                result = read_payload(*tag, m.value);
                if (!*result) {
                    return std::move(*result);
                }
            } else {
                held = m.value;
            }
        }
    }
    if (!tag) {
        return std::unexpected(json::missing_field("type", v));
    }
    // Only Ping may leave out "data"; {"type":"Ping"} decodes to a Ping, while {"type":"Status"}
    // fails for the missing field.
    if (!data_seen) {
        if (*tag == PING) {
            return ServerMessage{PingMessage{}};
        }
        return std::unexpected(json::missing_field("data", v));
    }
    return std::move(*result);
}

json::Decoded<ServerMessage> read_array(json::Value v) {
    auto it = v.elements().begin();
    if (v.size() == 0) {
        return std::unexpected(json::invalid_length(0, "adjacently tagged enum ServerMessage", v));
    }
    json::Value first = *it;
    if (!first.is_string()) {
        return std::unexpected(json::invalid_type(first, "variant identifier"));
    }
    auto tag = json::decode_enum_index(first, TAGS);
    if (!tag) {
        return std::unexpected(std::move(tag.error()));
    }
    // Example: ["Status"] fails here with length 1, while ["Status",{"connected":true}] goes on to
    // decode its second element.
    if (v.size() == 1) {
        return std::unexpected(json::invalid_length(1, "adjacently tagged enum ServerMessage", v));
    }
    ++it;
    // The payload is decoded before the length is checked, so with three or more elements a bad
    // payload is reported rather than the extra elements.
    auto message = read_payload(*tag, *it);
    if (!message) {
        return message;
    }
    if (v.size() > 2) {
        return std::unexpected(json::invalid_length(v.size(), "2 elements in sequence", v));
    }
    return message;
}

}  // namespace

json::Decoded<ServerMessage> ServerMessage::from_json_text(std::string_view text) {
    auto doc = json::Document::parse(text);
    if (!doc) {
        return std::unexpected(std::move(doc.error()));
    }
    json::Value root = doc->root();
    json::Decoded<ServerMessage> message =
        root.is_object() ? read_object(root)
        : root.is_array()
            ? read_array(root)
            : std::unexpected(json::invalid_type(root, "adjacently tagged enum ServerMessage"));
    if (!message) {
        return message;
    }
    // Trailing content is checked only after a successful decode, so a decoding failure takes
    // precedence over it.
    if (auto s = doc->check_trailing(); !s) {
        return std::unexpected(std::move(s.error()));
    }
    return message;
}

std::string auth_line(std::string_view api_key) {
    std::string out = R"({"action":"auth","api_key":")";
    // The three extra bytes cover the closing quote, brace and line feed; escapes can still grow
    // the string beyond this.
    out.reserve(out.size() + api_key.size() + 3);
    for (unsigned char c : api_key) {
        // Example: the key a"b yields {"action":"auth","api_key":"a\"b"} followed by a line feed.
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20) {
                    out += fmt::format("\\u{:04x}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += "\"}\n";
    return out;
}

}  // namespace tallyglass_core::server_message
