#include "ws_consumer.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "event_queue.hpp"
#include "log.hpp"
#include "rabbitmq.hpp"
#include "server_feed.hpp"
#include "server_message.hpp"
#include "ws_client.hpp"

namespace tallyglass_core::ws_consumer {

namespace asio = boost::asio;
namespace log = quillmere_common::log;
using consumer::AlertEvent;
using consumer::on_strand;
using consumer::OnStrand;

namespace {

// Lines a server can make us repeat at will.
log::Throttle& parse_failure_lines() {
    static log::Throttle lines{"WebSocket messages that failed to parse"};
    return lines;
}
log::Throttle& text_ping_lines() {
    static log::Throttle lines{"answered app-level pings"};
    return lines;
}

const server_feed::Texts& texts() {
    static const server_feed::Texts t{
        .stop_line = "Shutdown requested, stopping WebSocket consumer",
        .error_line = "WebSocket error: {}",
        .message_from_peer = true,
        .reconnect_line = "Reconnecting to WebSocket...",
        .parse_line = "Failed to parse WebSocket message: {} - {}",
        .parse_lines = &parse_failure_lines(),
        .news_line = "Received NewsContext for {}",
        .status_line = "Received status: connected={}",
    };
    return t;
}

// Watches the flag while the read loop works the connection: once the flag reads raised, it
// sends our close frame, which also ends a pending read. Ends when the loop releases
// `finished`. `done` is released when it ends.
OnStrand<> watcher(std::shared_ptr<WsClient> client, consumer::ShutdownReceiver& shutdown_rx,
                   consumer::Receiver<int>& finished, consumer::Sender<int> done) {
    using namespace asio::experimental::awaitable_operators;
    bool watched = true;  // false once every sender of the flag is gone
    for (;;) {
        if (shutdown_rx.borrow()) {
            log::info("Shutdown signal received, closing WebSocket");
            co_await client->close();
            break;
        }
        if (finished.is_closed()) {
            break;
        }
        if (watched) {
            auto woke = co_await (shutdown_rx.changed(on_strand) || finished.wait_ready(on_strand));
            if (woke.index() == 0) {
                watched = std::get<0>(woke);
            }
        } else {
            co_await finished.wait_ready(on_strand);
        }
    }
    done.release();
}

// Handles one text message; the connection goes on whatever it holds.
OnStrand<> handle_text(const std::string& text, const consumer::EventSender& event_tx,
                       WsClient& client) {
    auto message = server_feed::decode(text, texts());
    if (!message) {
        co_return;
    }
    if (auto event = server_feed::event_for(std::move(*message), texts())) {
        co_await consumer::send_event(event_tx, std::move(*event));
        co_return;
    }
    if (text_ping_lines().admit(log::Level::Info)) {
        log::info("Received app-level ping, sending text pong");
    }
    co_await client.write_text(TEXT_PONG);
}

}  // namespace

std::string loggable_url(std::string_view url) {
    // Redacted first: a password may hold a "?" of its own.
    std::string shown = quillmere_common::rabbitmq::redacted_url(url);
    shown.resize(std::min(shown.size(), shown.find('?')));
    return shown;
}

WebSocketConsumer WebSocketConsumer::create(std::string url, WsTuning tuning) {
    return WebSocketConsumer(std::move(url), tuning);
}

bool WebSocketConsumer::set_tcp_keepalive(WsClient& stream) {
    return stream.set_tcp_keepalive();
}

OnStrand<Result<>> WebSocketConsumer::connect_and_consume(
    const consumer::EventSender& event_tx, consumer::ShutdownReceiver& shutdown_rx) const {
    using namespace asio::experimental::awaitable_operators;
    log::info("Connecting to WebSocket: {}", loggable_url(url_));

    auto attempt = co_await (shutdown_rx.changed(on_strand) || WsClient::connect(url_, tuning_));
    if (attempt.index() == 0) {
        co_return Result<>{};
    }
    auto connected = std::get<1>(std::move(attempt));
    if (!connected) {
        co_return std::unexpected(std::move(connected.error()));
    }
    std::shared_ptr<WsClient> client = std::move(*connected);

    const bool keepalive = set_tcp_keepalive(*client);
    log::info("WebSocket connected (status: {}, TCP keepalive: {})", client->status(),
              keepalive ? "enabled" : "unavailable");
    co_await consumer::send_event<AlertEvent::Connected>(event_tx);

    // The watcher runs on this task's strand beside the read loop.
    auto [finish_tx, finish_rx] = consumer::bounded_channel<int>(1);
    auto [done_tx, done_rx] = consumer::bounded_channel<int>(1);
    asio::co_spawn(co_await asio::this_coro::executor,
                   watcher(client, shutdown_rx, finish_rx, std::move(done_tx)), asio::detached);

    // Every end of the loop stops the watcher and waits for it (it uses this frame's state).
    Result<> outcome;
    for (;;) {
        WsItem item = co_await client->read();
        if (shutdown_rx.borrow()) {
            // The flag wins over whatever the read brought; the watcher sends the close frame.
            outcome = Result<>{};
            break;
        }
        switch (item.kind) {
            case WsItem::Kind::Text:
                co_await handle_text(item.data, event_tx, *client);
                break;
            case WsItem::Kind::Binary:
                log::debug("Received binary message (ignored)");
                break;
            case WsItem::Kind::Closed:
                outcome = fail("Connection closed by server");
                break;
            case WsItem::Kind::Error:
                outcome = fail("WebSocket receive error: " + item.data);
                break;
            case WsItem::Kind::End:
                outcome = fail("WebSocket stream ended");
                break;
        }
        if (!outcome) {
            break;
        }
    }
    finish_tx.release();
    co_await done_rx.recv(on_strand);
    co_return outcome;
}

OnStrand<Result<>> WebSocketConsumer::run(consumer::EventSender event_tx,
                                          consumer::ShutdownReceiver shutdown_rx) const {
    const std::function<OnStrand<Result<>>()> attempt = [&] {
        return connect_and_consume(event_tx, shutdown_rx);
    };
    co_return co_await server_feed::run_attempts(texts(), event_tx, shutdown_rx, attempt);
}

OnStrand<Result<>> ws_consumer_task(WebSocketConsumer consumer, consumer::EventSender event_tx,
                                    consumer::ShutdownReceiver shutdown_rx) {
    co_return co_await consumer.run(std::move(event_tx), std::move(shutdown_rx));
}

}  // namespace tallyglass_core::ws_consumer
