#include "ws_consumer.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "event_queue.hpp"
#include "log.hpp"
#include "rabbitmq.hpp"
#include "reconnect.hpp"
#include "server_message.hpp"
#include "task_handle.hpp"
#include "ws_client.hpp"

namespace tallyglass_core::ws_consumer {

namespace asio = boost::asio;
namespace log = quillmere_common::log;
using consumer::AlertEvent;

namespace {

// Events are built in named variables before they are sent: g++ 12 destroys a temporary that
// is an argument of a co_await'ed call twice.

// Lines a server can make us repeat at will.
log::Throttle& parse_failure_lines() {
    static log::Throttle lines{"WebSocket messages that failed to parse"};
    return lines;
}
log::Throttle& text_ping_lines() {
    static log::Throttle lines{"answered app-level pings"};
    return lines;
}

// Watches the flag while the read loop works the connection: once the flag reads raised, it
// sends our close frame, which also ends a pending read. Ends when the loop releases
// `finished`. `done` is released when it ends.
asio::awaitable<void> watcher(std::shared_ptr<WsClient> client,
                              consumer::ShutdownReceiver& shutdown_rx,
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
            auto woke = co_await (shutdown_rx.changed() || finished.wait_ready());
            if (woke.index() == 0) {
                watched = std::get<0>(woke);
            }
        } else {
            co_await finished.wait_ready();
        }
    }
    done.release();
}

// Handles one text message; the connection goes on whatever it holds.
asio::awaitable<void> handle_text(const std::string& text, consumer::EventSender& event_tx,
                                  WsClient& client) {
    auto decoded = ServerMessage::from_json_text(text);
    if (!decoded) {
        if (parse_failure_lines().admit(log::Level::Warn)) {
            log::warn("Failed to parse WebSocket message: {} - {}",
                      log::peer(decoded.error().message()), log::peer(text));
        }
        co_return;
    }
    auto& value = decoded->value;
    if (auto* alert = std::get_if<ServerMessage::Alert>(&value)) {
        AlertEvent event{AlertEvent::Row{std::move(alert->data.row)}};
        co_await event_tx.send(std::move(event));
    } else if (auto* news = std::get_if<ServerMessage::NewsContext>(&value)) {
        log::debug("Received NewsContext for {}", log::peer(news->data.symbol));
        AlertEvent event{AlertEvent::News{std::move(news->data)}};
        co_await event_tx.send(std::move(event));
    } else if (auto* status = std::get_if<ServerMessage::Status>(&value)) {
        log::debug("Received status: connected={}", status->connected);
        if (status->connected) {
            AlertEvent event{AlertEvent::Connected{}};
            co_await event_tx.send(std::move(event));
        } else {
            AlertEvent event{AlertEvent::Disconnected{}};
            co_await event_tx.send(std::move(event));
        }
    } else {
        if (text_ping_lines().admit(log::Level::Info)) {
            log::info("Received app-level ping, sending text pong");
        }
        co_await client.write_text(TEXT_PONG);
    }
}

// One connection, on a strand: the watcher and this read loop share the connection.
asio::awaitable<Result<>> consume(std::string url, WsTuning tuning, consumer::EventSender event_tx,
                                  consumer::ShutdownReceiver& shutdown_rx) {
    using namespace asio::experimental::awaitable_operators;
    log::info("Connecting to WebSocket: {}", loggable_url(url));

    auto attempt = co_await (shutdown_rx.changed() || WsClient::connect(url, tuning));
    if (attempt.index() == 0) {
        co_return Result<>{};
    }
    auto connected = std::get<1>(std::move(attempt));
    if (!connected) {
        co_return std::unexpected(std::move(connected.error()));
    }
    std::shared_ptr<WsClient> client = std::move(*connected);

    const bool keepalive = WebSocketConsumer::set_tcp_keepalive(*client);
    log::info("WebSocket connected (status: {}, TCP keepalive: {})", client->status(),
              keepalive ? "enabled" : "unavailable");
    AlertEvent connected_event{AlertEvent::Connected{}};
    co_await event_tx.send(std::move(connected_event));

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
    co_await done_rx.recv();
    co_return outcome;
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

asio::awaitable<Result<>> WebSocketConsumer::connect_and_consume(
    const consumer::EventSender& event_tx, consumer::ShutdownReceiver& shutdown_rx) const {
    co_return co_await consumer::on_own_strand(consume(url_, tuning_, event_tx, shutdown_rx));
}

asio::awaitable<Result<>> WebSocketConsumer::run(consumer::EventSender event_tx,
                                                 consumer::ShutdownReceiver shutdown_rx) const {
    for (;;) {
        if (shutdown_rx.borrow()) {
            log::info("Shutdown requested, stopping WebSocket consumer");
            co_return Result<>{};
        }
        auto result = co_await connect_and_consume(event_tx, shutdown_rx);
        if (result) {
            co_return Result<>{};
        }
        log::error("WebSocket error: {}", log::peer(result.error().message()));
        AlertEvent lost{AlertEvent::Disconnected{}};
        co_await event_tx.send(std::move(lost));
        if (co_await consumer::reconnect_wait(shutdown_rx)) {
            log::info("Reconnecting to WebSocket...");
            continue;
        }
        if (shutdown_rx.borrow()) {
            co_return Result<>{};
        }
    }
}

asio::awaitable<Result<>> ws_consumer_task(WebSocketConsumer consumer,
                                           consumer::EventSender event_tx,
                                           consumer::ShutdownReceiver shutdown_rx) {
    co_return co_await consumer::on_own_strand(
        consumer.run(std::move(event_tx), std::move(shutdown_rx)));
}

}  // namespace tallyglass_core::ws_consumer
