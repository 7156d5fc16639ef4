// One QUIC client connection (ngtcp2 + GnuTLS) driven by Asio from the awaiting coroutine:
// every call into the connection happens in the caller, never inside ngtcp2's callbacks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/udp.hpp>

#include "error_chain.hpp"
#include "task_strand.hpp"
#include "watch_flag.hpp"

namespace tallyglass_core::quic_consumer {

// Transport settings of the client (ngtcp2's own defaults are all 0).
//
// What the server's streams can hold in memory at once: `max_streams_uni` streams, each up to
// `stream_window_uni` bytes before it is read, and the one being read up to its whole message
// (`QuicClient::allow`). Connection credit is returned as bytes arrive, so the connection window
// only limits what is in flight; it never holds back the stream being read.
struct TransportTuning {
    std::chrono::milliseconds idle_timeout{30'000};
    std::uint64_t max_streams_uni = 100;               // streams the server may have open at once
    std::uint64_t stream_window_uni = 65'536;          // per message stream until it is read
    std::uint64_t stream_window_bidi = 262'144;        // the control stream's answers
    std::uint64_t connection_window = 16 * 1'048'576;  // all streams together, in flight
    // Server streams granted over the life of one connection. ngtcp2 0.12 keeps a record of
    // every server stream until the connection ends, so a connection that has used them all is
    // replaced by a new one.
    std::uint64_t streams_per_connection = 100'000;
};

class QuicClient {
  public:
    enum class Wake {
        Ready,     // the awaited condition holds
        Shutdown,  // the shutdown flag reads raised
        Closed,    // the connection has ended; see error()
    };
    struct StreamData {
        std::string_view bytes;  // received and not yet consumed
        bool fin = false;        // the peer finished the stream after these bytes
        bool reset = false;      // the peer reset the stream
    };

    // Builds the TLS session and the connection, binds a UDP socket on the wildcard address of
    // the server's address family (0.0.0.0:0 or [::]:0) and sends the first handshake packet. Its
    // I/O runs on `exec`, the strand of the task that connects.
    static Result<std::unique_ptr<QuicClient>> connect(const consumer::TaskStrand& exec,
                                                       const boost::asio::ip::udp::endpoint& server,
                                                       const std::string& server_name,
                                                       std::string_view alpn,
                                                       const TransportTuning& tuning);
    ~QuicClient();
    QuicClient(const QuicClient&) = delete;
    QuicClient& operator=(const QuicClient&) = delete;

    // Serves the connection until `ready()` holds, the shutdown flag reads raised (checked
    // first) or the connection ends. A change of the flag that leaves it lowered is absorbed.
    // Runs on the strand of the task that connected.
    consumer::OnStrand<Wake> wait(const std::function<bool()>& ready,
                                  consumer::ShutdownReceiver& shutdown_rx);

    bool handshake_completed() const;
    bool closed() const;
    // Why the connection ended (or failed to start).
    const std::string& error() const;

    // True while the server allows us to open another bidirectional stream.
    bool can_open_bidi_stream() const;
    // Opens a bidirectional stream; nullopt while the server grants none.
    Result<std::optional<std::int64_t>> open_bidi_stream();
    // Queues bytes on a stream we opened and sends what the connection allows. The bytes are
    // kept until the server acknowledges them.
    Result<> write(std::int64_t stream_id, std::string_view bytes);

    // The next unidirectional stream the server opened, in the order they appeared.
    std::optional<std::int64_t> accept_uni();
    bool has_pending_uni() const;

    StreamData peek(std::int64_t stream_id) const;
    // Marks `n` peeked bytes as read.
    void consume(std::int64_t stream_id, std::size_t n);
    // Lets the server send up to `total` bytes on its stream (from the start of the stream),
    // beyond the window every stream starts with.
    void allow(std::int64_t stream_id, std::uint64_t total);
    // Stops reading a server stream (asking the server to stop sending when it has not
    // finished) and returns its stream credit.
    void release(std::int64_t stream_id);

    // Closes the connection with an application error code and reason; does not wait.
    void close(std::uint64_t app_error_code, std::string_view reason);

    // Server streams released so far.
    std::uint64_t finished_uni_streams() const;
    // True once every server stream this connection grants has been released: the server can
    // open no further stream on it.
    bool uni_streams_spent() const;

    struct Impl;

  private:
    explicit QuicClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tallyglass_core::quic_consumer
