// The WebSocket client connection of the alert feed (plain TCP for "ws", TLS for "wss"),
// behind a plain interface so that Beast and OpenSSL stay in one translation unit.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "error_chain.hpp"
#include "task_strand.hpp"

namespace tallyglass_core::ws_consumer {

// The parts of a ws:// or wss:// URL that a connection needs.
struct WsUrl {
    bool tls = false;
    std::string host;         // without brackets for an IPv6 literal
    std::string port;         // "80" / "443" when the URL names none
    std::string host_header;  // host[:port] as the URL writes it
    std::string target;       // path and query ("/" when the URL has no path)
};

// Splits a WebSocket URL; the error says what is wrong with it. A fragment is never part of the
// target.
Result<WsUrl> parse_ws_url(std::string_view url);

// The time limits and bounds of one connection; tests shorten them.
struct WsTuning {
    // The TLS handshake, and the upgrade, each.
    std::chrono::milliseconds handshake_timeout{30'000};
    // Nothing received for half of it: a ping goes out; nothing for all of it: the connection
    // ends with an error.
    std::chrono::milliseconds idle_timeout{60'000};
    // After a close frame (the server's, or ours after a read error such as a protocol
    // violation), the wait for the server to end the TCP connection.
    std::chrono::milliseconds close_wait{3'000};
    // After our close frame (when stopping), the wait for it to go out and for the server's
    // answer, before the connection is dropped.
    std::chrono::milliseconds quit_wait{100};
    // Frames (the first and its continuations) of one received message.
    std::uint64_t max_frames_per_message = 100'000;
};

// Counts the frames of each message in what a connection receives, from the start of the
// upgrade response on: the WebSocket stream bounds a message's size, not its number of frames,
// and a message of endless empty frames would never end.
class FrameCounter {
  public:
    explicit FrameCounter(std::uint64_t max_frames_per_message) : max_(max_frames_per_message) {}

    // Takes the next received bytes; false once a message has had more frames than allowed
    // (and from then on).
    bool feed(std::string_view bytes);
    bool exceeded() const { return exceeded_; }

  private:
    enum class State { Response, Header, Payload };
    std::size_t header_size() const;

    std::uint64_t max_;
    State state_ = State::Response;
    unsigned matched_ = 0;        // bytes of the response's closing empty line seen so far
    unsigned char header_[14]{};  // the frame header read so far
    std::size_t have_ = 0;
    std::uint64_t remaining_ = 0;  // payload bytes of the current frame still to come
    std::uint64_t frames_ = 0;     // frames of the current message so far
    bool exceeded_ = false;
};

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
    // store, SNI, host name check) for "wss" and the upgrade for the URL's path and query, each
    // within the handshake timeout. Runs on the calling task's strand (the connection's timers and
    // callbacks too); cancellable.
    static consumer::OnStrand<Result<std::shared_ptr<WsClient>>> connect(std::string url,
                                                                         WsTuning tuning = {});

    virtual ~WsClient() = default;

    // The upgrade response's status: its number, a space and its standard reason phrase.
    virtual std::string status() const = 0;

    // Socket options on the TCP socket under the connection (see set_tcp_keepalive_on).
    virtual bool set_tcp_keepalive() = 0;

    // The next message or end of the connection. Protocol pings are answered with a pong of the
    // same payload while reading; ping, pong and close frames are logged as they arrive. Pings go
    // out when nothing has arrived for half the idle timeout; nothing for all of it is an error,
    // and so is a message of too many frames. After the server's close frame the server has the
    // close wait to end the TCP connection before it is dropped (the item is Closed either way);
    // after a read error on which the stream sends its own close frame (a protocol violation, a
    // message beyond the size limit) likewise, and the item is that error.
    // Not cancellable: use one reader that hands items over.
    virtual consumer::OnStrand<WsItem> read() = 0;

    // Sends one text message; false when it could not be sent.
    virtual consumer::OnStrand<bool> write_text(std::string_view text) = 0;

    // Sends a close frame without code or reason and drops the connection: the server's answer is
    // not waited for beyond the quit wait, however the server behaves. May run while read() is
    // pending, which then ends.
    virtual consumer::OnStrand<> close() = 0;
};

}  // namespace tallyglass_core::ws_consumer
