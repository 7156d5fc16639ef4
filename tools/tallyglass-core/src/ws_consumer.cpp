#include "ws_consumer.hpp"

#include <chrono>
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
#include "ws_client.hpp"

namespace tallyglass_core::ws_consumer {

namespace asio = boost::asio;
namespace log = quillmere_common::log;
using consumer::AlertEvent;

namespace {

// Events are built in named variables before they are sent: g++ 12 destroys a temporary that
// is an argument of a co_await'ed call twice.

// How long our close frame waits for the server's answer before the connection is dropped.
constexpr std::chrono::milliseconds CLOSE_REPLY_WAIT{1000};

// Reads items and hands them over one at a time; ends after the connection's last item or
// when the receiving side is closed. `done` is released when it ends.
asio::awaitable<void> reader(std::shared_ptr<WsClient> client, consumer::Sender<WsItem> items,
                             consumer::Sender<int> done) {
    for (;;) {
        WsItem item = co_await client->read();
        const bool last = item.kind != WsItem::Kind::Text && item.kind != WsItem::Kind::Binary;
        if (!co_await items.send(std::move(item)) || last) {
            break;
        }
    }
    done.release();
}

// Handles one text message; the connection goes on whatever it holds.
asio::awaitable<void> handle_text(const std::string& text, consumer::EventSender& event_tx,
                                  WsClient& client) {
    auto decoded = ServerMessage::from_json_text(text);
    if (!decoded) {
        log::warn("Failed to parse WebSocket message: {} - {}", decoded.error().message(), text);
        co_return;
    }
    auto& value = decoded->value;
    if (auto* alert = std::get_if<ServerMessage::Alert>(&value)) {
        AlertEvent event{AlertEvent::Row{std::move(alert->data.row)}};
        co_await event_tx.send(std::move(event));
    } else if (auto* news = std::get_if<ServerMessage::NewsContext>(&value)) {
        log::debug("Received NewsContext for {}", news->data.symbol);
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
        log::info("Received app-level ping, sending text pong");
        co_await client.write_text(TEXT_PONG);
    }
}

// One connection, on a strand: the reader and this loop share the connection.
asio::awaitable<Result<>> consume(std::string url, consumer::EventSender event_tx,
                                  consumer::ShutdownReceiver& shutdown_rx) {
    using namespace asio::experimental::awaitable_operators;
    log::info("Connecting to WebSocket: {}", loggable_url(url));

    auto attempt = co_await (shutdown_rx.changed() || WsClient::connect(url));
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

    auto [item_tx, item_rx] = consumer::bounded_channel<WsItem>(1);
    auto [done_tx, done_rx] = consumer::bounded_channel<int>(1);
    asio::co_spawn(co_await asio::this_coro::executor,
                   reader(client, std::move(item_tx), std::move(done_tx)), asio::detached);

    bool flag_watched = true;  // false once every sender of the flag is gone
    for (;;) {
        bool shutdown = shutdown_rx.borrow();
        if (!shutdown) {
            if (flag_watched) {
                auto woke = co_await (shutdown_rx.changed() || item_rx.wait_ready());
                if (woke.index() == 0) {
                    // A change (or the flag's end, after which only items are awaited).
                    flag_watched = std::get<0>(woke);
                    if (!shutdown_rx.borrow()) {
                        continue;
                    }
                    shutdown = true;
                }
            } else {
                co_await item_rx.wait_ready();
            }
        }
        if (shutdown) {
            log::info("Shutdown signal received, closing WebSocket");
            item_rx.close();
            co_await client->close(CLOSE_REPLY_WAIT);
            co_await done_rx.recv();
            co_return Result<>{};
        }

        auto item = item_rx.try_recv();
        if (!item) {
            co_await done_rx.recv();
            co_return fail("WebSocket stream ended");
        }
        switch (item->kind) {
            case WsItem::Kind::Text:
                co_await handle_text(item->data, event_tx, *client);
                break;
            case WsItem::Kind::Binary:
                log::debug("Received binary message (ignored)");
                break;
            case WsItem::Kind::Closed:
                co_await done_rx.recv();
                co_return fail("Connection closed by server");
            case WsItem::Kind::Error:
                co_await done_rx.recv();
                co_return fail("WebSocket receive error: " + item->data);
            case WsItem::Kind::End:
                co_await done_rx.recv();
                co_return fail("WebSocket stream ended");
        }
    }
}

}  // namespace

std::string loggable_url(std::string_view url) {
    return quillmere_common::rabbitmq::redacted_url(url.substr(0, url.find('?')));
}

WebSocketConsumer WebSocketConsumer::create(std::string url) { return WebSocketConsumer(std::move(url)); }

bool WebSocketConsumer::set_tcp_keepalive(WsClient& stream) { return stream.set_tcp_keepalive(); }

asio::awaitable<Result<>> WebSocketConsumer::connect_and_consume(
    const consumer::EventSender& event_tx, consumer::ShutdownReceiver& shutdown_rx) const {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(strand, consume(url_, event_tx, shutdown_rx), asio::use_awaitable);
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
        log::error("WebSocket error: {}", result.error().message());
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

asio::awaitable<Result<>> ws_consumer_task(WebSocketConsumer consumer, consumer::EventSender event_tx,
                                           consumer::ShutdownReceiver shutdown_rx) {
    co_return co_await consumer.run(std::move(event_tx), std::move(shutdown_rx));
}

}  // namespace tallyglass_core::ws_consumer
