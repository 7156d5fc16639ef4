// The WebSocket alert consumer: one connection at a time to the alert server, its messages
// turned into alert events, reconnecting after every failure until the shutdown flag is raised.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "alert_event.hpp"
#include "error_chain.hpp"
#include "task_strand.hpp"
#include "watch_flag.hpp"
#include "ws_client.hpp"

namespace tallyglass_core::ws_consumer {

class WebSocketConsumer {
  public:
    // A consumer for `url` (ws://host[:port]/path?query or wss://...), key already in the query.
    static WebSocketConsumer create(std::string url, WsTuning tuning = {});

    const std::string& url() const { return url_; }
    const WsTuning& tuning() const { return tuning_; }

    // One connection from connecting to its end. Success only when the shutdown flag ended it;
    // every other end is a failure.
    consumer::OnStrand<Result<>> connect_and_consume(const consumer::EventSender& event_tx,
                                                     consumer::ShutdownReceiver& shutdown_rx) const;

    // Connects again after every failure, with the reconnect pause, until the flag is raised.
    // Always succeeds.
    consumer::OnStrand<Result<>> run(consumer::EventSender event_tx,
                                     consumer::ShutdownReceiver shutdown_rx) const;

    // No-delay and TCP keep-alive on the socket under the connection; true when keep-alive is set.
    static bool set_tcp_keepalive(WsClient& stream);

  private:
    WebSocketConsumer(std::string url, WsTuning tuning) : url_(std::move(url)), tuning_(tuning) {}
    std::string url_;
    WsTuning tuning_;
};

// The consumer task: runs the consumer's reconnect loop and returns its result.
consumer::OnStrand<Result<>> ws_consumer_task(WebSocketConsumer consumer,
                                              consumer::EventSender event_tx,
                                              consumer::ShutdownReceiver shutdown_rx);

// The URL as the log shows it: no query and no password.
std::string loggable_url(std::string_view url);

}  // namespace tallyglass_core::ws_consumer
