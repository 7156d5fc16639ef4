/*
 * Settles the connection values from command-line and file sources, appends a percent-encoded API
 * key to the WebSocket URL's query, and builds the banner line and the start-up URL check.
 * connection_line and check_connection_url both read the ConnectionValues that settle_connection
 * returns. Both pick the same target: QUIC when the transport is "quic", else the WebSocket URL
 * when one is present, else the RabbitMQ URL passed in.
 */
#include "startup.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "rabbitmq.hpp"

namespace tallyglass_tui::startup {

namespace {

// Compared by byte value, so the answer does not depend on the C locale; these are the RFC 3986
// unreserved characters.
bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string shown_url(std::string_view url) {
    return quillmere_common::rabbitmq::redacted_url(url);
}

std::string percent_encode(std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // Unsigned, so a byte such as 0xC3 gives the nibble indices 12 and 3 (written "%C3")
        // instead of negative ones.
        const auto c = static_cast<unsigned char>(ch);
        if (is_unreserved(c)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 0x0F]);
        }
    }
    return out;
}

std::string append_api_key(std::string_view url, std::string_view key) {
    // The query ends where a fragment begins; the key goes before it.
    const std::size_t hash = std::min(url.find('#'), url.size());
    const std::string_view before = url.substr(0, hash);
    std::string out(before);
    out += before.find('?') == std::string_view::npos ? "?" : "&";
    out += "api_key=";
    out += percent_encode(key);
    out += url.substr(hash);
    return out;
}

std::string_view without_query(std::string_view url) {
    return url.substr(0, url.find('?'));
}

ConnectionValues settle_connection(const ConnectionSources& s) {
    ConnectionValues v;
    v.websocket_url = s.cli_websocket_url ? s.cli_websocket_url : s.file_websocket_url;
    v.api_key = s.cli_api_key ? s.cli_api_key : s.file_api_key;
    v.transport = s.file_protocol ? *s.file_protocol : s.cli_protocol;
    v.quic_url = s.file_quic_url ? *s.file_quic_url : s.cli_quic_url;
    // An empty key stays in api_key but adds nothing to the URL, and connection_line still marks
    // it "(with auth)" because it tests only presence.
    if (v.websocket_url && v.api_key && !v.api_key->empty()) {
        v.websocket_url = append_api_key(*v.websocket_url, *v.api_key);
    }
    return v;
}

std::string connection_line(const ConnectionValues& v, std::string_view rabbitmq_url) {
    // The same precedence as check_connection_url, so the banner names the URL that was checked.
    if (v.is_quic()) {
        return fmt::format("Connection: QUIC ({}){}", shown_url(v.quic_url),
                           v.api_key ? " (with auth)" : "");
    }
    if (v.websocket_url) {
        // Redacted before the query is cut: a password may hold a "?".
        const std::string shown = shown_url(*v.websocket_url);
        return fmt::format("Connection: WebSocket ({}{})", without_query(shown),
                           v.api_key ? " (with auth)" : "");
    }
    return fmt::format("Connection: RabbitMQ ({})", shown_url(rabbitmq_url));
}

tallyglass_core::Result<> check_connection_url(const ConnectionValues& v,
                                               std::string_view rabbitmq_url) {
    std::string_view kind = "RabbitMQ";
    std::string_view url = rabbitmq_url;
    if (v.is_quic()) {
        kind = "QUIC";
        url = v.quic_url;
    } else if (v.websocket_url) {
        kind = "WebSocket";
        url = *v.websocket_url;
    }
    // The WebSocket URL checked here already carries the appended api_key; only the refusal reason
    // and the kind reach the error.
    if (auto why = quillmere_common::rabbitmq::url_refusal(url)) {
        return std::unexpected(
            tallyglass_core::Error(std::string(*why)).context(fmt::format("Invalid {} URL", kind)));
    }
    return {};
}

}  // namespace tallyglass_tui::startup
