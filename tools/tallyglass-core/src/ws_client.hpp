// The WebSocket client connection of the alert feed (plain TCP for "ws", TLS for "wss"),
// behind a plain interface so that Beast and OpenSSL stay in one translation unit.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "error_chain.hpp"

namespace tallyglass_core::ws_consumer {

// The parts of a ws:// or wss:// URL that a connection needs.
struct WsUrl {
    bool tls = false;
    std::string host;         // without brackets for an IPv6 literal
    std::string port;         // "80" / "443" when the URL names none
    std::string host_header;  // host[:port] as the URL writes it
    std::string target;       // path and query ("/" when the URL has no path)
};

// Splits a WebSocket URL; the error says what is wrong with it.
Result<WsUrl> parse_ws_url(std::string_view url);

// Switches no-delay on (failure ignored) and keep-alive with 30 s idle time and 10 s between
// probes on a TCP socket; true when keep-alive was set.
bool set_tcp_keepalive_on(int fd);

// One item from the reading side of a connection.
struct WsItem {
    enum class Kind {
        Text,    // a text message (data)
        Binary,  // a binary message (data)
        Closed,  // the server's close frame arrived (logged when it arrived)
        Error,   // a read error (data: the client's message)
        End,     // the connection ended without an error
    };
    Kind kind = Kind::End;
    std::string data;
};

class WsClient {
  public:
    // Resolves the URL's host, tries its addresses in turn, does the TLS handshake (system trust
    // store, SNI, host name check) for "wss" and the upgrade for the URL's path and query.
    // Runs on the calling coroutine's executor, which must be a strand; cancellable.
    static boost::asio::awaitable<Result<std::shared_ptr<WsClient>>> connect(std::string url);

    virtual ~WsClient() = default;

    // The upgrade response's status: its number, a space and its standard reason phrase.
    virtual std::string status() const = 0;

    // Socket options on the TCP socket under the connection (see set_tcp_keepalive_on).
    virtual bool set_tcp_keepalive() = 0;

    // The next message or end of the connection. Protocol pings are answered with a pong of the
    // same payload while reading; ping, pong and close frames are logged as they arrive.
    // Not cancellable: use one reader that hands items over.
    virtual boost::asio::awaitable<WsItem> read() = 0;

    // Sends one text message; false when it could not be sent.
    virtual boost::asio::awaitable<bool> write_text(std::string_view text) = 0;

    // Sends a close frame without code or reason, waits at most `reply_wait` for the server's
    // answer, then tears the connection down. May run while read() is pending.
    virtual boost::asio::awaitable<void> close(std::chrono::milliseconds reply_wait) = 0;
};

}  // namespace tallyglass_core::ws_consumer
