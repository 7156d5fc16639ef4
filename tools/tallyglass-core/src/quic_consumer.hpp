// The QUIC alert source: authenticates on a control stream, then reads one server message per
// unidirectional stream (4-byte big-endian length and JSON) and turns it into an AlertEvent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/udp.hpp>

#include "alert_event.hpp"
#include "error_chain.hpp"
#include "quic_client.hpp"
#include "quic_frame_reader.hpp"
#include "server_message.hpp"
#include "task_strand.hpp"
#include "watch_flag.hpp"

namespace tallyglass_core::quic_consumer {

// The application protocol offered to the server.
inline constexpr std::string_view ALPN = "quillmere-alerts";
// The greatest length of the server's answer line before its line feed.
inline constexpr std::size_t AUTH_LINE_LIMIT = 4096;

// Where to connect: the address and the name the server's certificate must match.
struct QuicTarget {
    boost::asio::ip::udp::endpoint address;
    std::string server_name;
};

// quic://host:port -> address and server name (the host as written, or the address's IP). User
// information before an "@" is dropped.
Result<QuicTarget> parse_quic_url(std::string_view url);

// The UTF-8 check of received bytes: nothing when valid, else why not.
std::optional<std::string> utf8_error(std::string_view bytes);

class QuicConsumer {
  public:
    static QuicConsumer create(std::string url, std::optional<std::string> api_key,
                               TransportTuning tuning = {});

    // One connection, from connecting until it ends (and the connections that follow at once
    // when one has used up its server streams). Success only when the shutdown flag ended it;
    // every other end is a failure.
    consumer::OnStrand<Result<>> connect_and_consume(const consumer::EventSender& event_tx,
                                                     consumer::ShutdownReceiver& shutdown_rx);

    // Keeps connecting (pausing between attempts) until the shutdown flag is raised.
    consumer::OnStrand<Result<>> run(consumer::EventSender event_tx,
                                     consumer::ShutdownReceiver shutdown_rx);

    const std::string& url() const { return url_; }
    const std::optional<std::string>& api_key() const { return api_key_; }

  private:
    // How a connection that did not fail ended.
    enum class Ending {
        Shutdown,  // the shutdown flag ended it
        Spent,     // every server stream it grants is read; a new connection follows at once
    };

    // What a step of one connection gives: its value; nothing when the shutdown flag ended the
    // connection; or the failure that ends the connection.
    template <class T>
    using Step = Result<std::optional<T>>;

    // One connection: connect, authenticate, read the messages.
    consumer::OnStrand<Result<Ending>> serve_connection(const QuicTarget& target,
                                                        const consumer::EventSender& event_tx,
                                                        consumer::ShutdownReceiver& shutdown_rx);
    // The handshake, with the shutdown flag raced against it (a raised flag ends the attempt
    // quietly).
    consumer::OnStrand<Step<std::unique_ptr<QuicClient>>> connect(
        const QuicTarget& target, consumer::ShutdownReceiver& shutdown_rx);
    // The control stream and the authentication exchange; sends AlertEvent::Connected once the
    // server accepts. Gives the control stream.
    consumer::OnStrand<Step<std::int64_t>> authenticate(QuicClient& conn,
                                                        const consumer::EventSender& event_tx,
                                                        consumer::ShutdownReceiver& shutdown_rx);
    // One message per server stream, one stream at a time, until the flag is raised, the
    // connection ends or its server streams are used up.
    consumer::OnStrand<Result<Ending>> read_messages(QuicClient& conn, std::int64_t control,
                                                     const consumer::EventSender& event_tx,
                                                     consumer::ShutdownReceiver& shutdown_rx);

    QuicConsumer(std::string url, std::optional<std::string> api_key, TransportTuning tuning)
        : url_(std::move(url)), api_key_(std::move(api_key)), tuning_(tuning) {}

    std::string url_;
    std::optional<std::string> api_key_;
    TransportTuning tuning_;
};

// The consumer task: runs the reconnect loop and returns its result.
consumer::OnStrand<Result<>> quic_consumer_task(QuicConsumer consumer,
                                                consumer::EventSender event_tx,
                                                consumer::ShutdownReceiver shutdown_rx);

}  // namespace tallyglass_core::quic_consumer
