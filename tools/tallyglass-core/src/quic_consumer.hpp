// The QUIC alert source: authenticates on a control stream, then reads one server message per
// unidirectional stream (4-byte big-endian length and JSON) and turns it into an AlertEvent.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "alert_event.hpp"
#include "error_chain.hpp"
#include "quic_client.hpp"
#include "quic_frame_reader.hpp"
#include "server_message.hpp"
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

    // One connection, from connecting until it ends, on a strand of its own. Success only when
    // the shutdown flag ended it; every other end is a failure.
    boost::asio::awaitable<Result<>> connect_and_consume(const consumer::EventSender& event_tx,
                                                         consumer::ShutdownReceiver& shutdown_rx);

    // Keeps connecting (pausing between attempts) until the shutdown flag is raised.
    boost::asio::awaitable<Result<>> run(consumer::EventSender event_tx,
                                         consumer::ShutdownReceiver shutdown_rx);

    const std::string& url() const { return url_; }
    const std::optional<std::string>& api_key() const { return api_key_; }

  private:
    // How a connection that did not fail ended.
    enum class Ending {
        Shutdown,  // the shutdown flag ended it
        Spent,     // every server stream it grants is read; a new connection follows at once
    };

    boost::asio::awaitable<Result<>> consume_connection(const consumer::EventSender& event_tx,
                                                        consumer::ShutdownReceiver& shutdown_rx);
    boost::asio::awaitable<Result<Ending>> serve_connection(
        const QuicTarget& target, const consumer::EventSender& event_tx,
        consumer::ShutdownReceiver& shutdown_rx);

    QuicConsumer(std::string url, std::optional<std::string> api_key, TransportTuning tuning)
        : url_(std::move(url)), api_key_(std::move(api_key)), tuning_(tuning) {}

    std::string url_;
    std::optional<std::string> api_key_;
    TransportTuning tuning_;
};

// The consumer task: runs the reconnect loop and returns its result.
boost::asio::awaitable<Result<>> quic_consumer_task(QuicConsumer consumer,
                                                    consumer::EventSender event_tx,
                                                    consumer::ShutdownReceiver shutdown_rx);

}  // namespace tallyglass_core::quic_consumer
