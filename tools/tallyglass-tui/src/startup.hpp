// Start-up decisions that need no terminal: the connection values, the API key in the
// WebSocket URL, and the banner's connection line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error_chain.hpp"

namespace tallyglass_tui::startup {

// Where each connection value can come from.
struct ConnectionSources {
    std::optional<std::string> cli_websocket_url;
    std::optional<std::string> cli_api_key;
    std::string cli_protocol;  // always has a value (its default)
    std::string cli_quic_url;  // always has a value (its default)
    std::optional<std::string> file_websocket_url;
    std::optional<std::string> file_api_key;
    std::optional<std::string> file_protocol;
    std::optional<std::string> file_quic_url;
};

// The settled connection values of a run.
struct ConnectionValues {
    std::optional<std::string> websocket_url;  // already carries the API key, when one is given
    std::optional<std::string> api_key;        // present-but-empty differs from absent
    std::string transport;
    std::string quic_url;

    bool is_quic() const { return transport == "quic"; }
};

// Every byte but ASCII letters, digits and "-", ".", "_", "~" as "%XX" (upper-case hex).
std::string percent_encode(std::string_view text);

// The URL with "?api_key=" (or "&api_key=" when it already has a query) and the encoded key,
// put before a fragment ("#...") when the URL has one.
std::string append_api_key(std::string_view url, std::string_view key);

// The text before the first "?" (all of it when there is none).
std::string_view without_query(std::string_view url);

// The display form of a URL: without the password of its user information.
std::string shown_url(std::string_view url);

// Command line first for the WebSocket URL and the key; the file first for the transport and
// the QUIC URL. A non-empty key is appended to the WebSocket URL.
ConnectionValues settle_connection(const ConnectionSources& sources);

// The banner's connection line (without its newline). Credentials never appear: URLs are shown
// without the password of their user information and WebSocket URLs without their query.
std::string connection_line(const ConnectionValues& values, std::string_view rabbitmq_url);

// The URL the run connects to, refused when URL readers would not all read it alike (see
// rabbitmq::url_refusal): read one way to connect and another to show, it could put the password
// in view or the user information in a host name. The error names nothing of the URL.
tallyglass_core::Result<> check_connection_url(const ConnectionValues& values,
                                               std::string_view rabbitmq_url);

}  // namespace tallyglass_tui::startup
