/*
 * Picks one alert source from the connection values and starts its consumer task on the given
 * executor, handing it the event sender and shutdown receiver. QUIC is checked first, then a
 * WebSocket URL; otherwise the AMQP consumer is created from the configuration's rabbitmq section.
 * Only that last branch awaits anything and can return an error before a task exists.
 */
#include "consumer_start.hpp"

#include <utility>

#include "amqp_consumer.hpp"
#include "log.hpp"
#include "quic_consumer.hpp"
#include "ws_consumer.hpp"

namespace tallyglass_tui::consumer_start {

namespace log = quillmere_common::log;
using tallyglass_core::Result;
using tallyglass_core::consumer::EventSender;
using tallyglass_core::consumer::ShutdownReceiver;
using tallyglass_core::consumer::TaskHandle;

boost::asio::awaitable<Result<TaskHandle>> start_consumer(
    boost::asio::io_context::executor_type runtime, const startup::ConnectionValues& connection,
    const tallyglass_core::config::Config& config, EventSender event_tx,
    ShutdownReceiver shutdown_rx) {
    // QUIC wins even when a WebSocket URL is also set, so the order of these checks decides which
    // source a run uses.
    if (connection.is_quic()) {
        namespace quic = tallyglass_core::quic_consumer;
        auto consumer = quic::QuicConsumer::create(connection.quic_url, connection.api_key);
        // The URL is logged through shown_url, not as given, since it may carry secrets.
        log::info("Using QUIC consumer ({})", startup::shown_url(connection.quic_url));
        co_return tallyglass_core::consumer::spawn_task(
            runtime, quic::quic_consumer_task(std::move(consumer), std::move(event_tx),
                                              std::move(shutdown_rx)));
    }
    if (connection.websocket_url) {
        namespace ws = tallyglass_core::ws_consumer;
        auto consumer = ws::WebSocketConsumer::create(*connection.websocket_url);
        log::info("Using WebSocket consumer");
        co_return tallyglass_core::consumer::spawn_task(
            runtime,
            ws::ws_consumer_task(std::move(consumer), std::move(event_tx), std::move(shutdown_rx)));
    }
    namespace amqp = tallyglass_core::consumer;
    // The queue-name argument "terminal" and the configured prefetch count go to the broker. This
    // co_await is where a connection failure surfaces.
    auto consumer =
        co_await amqp::AlertConsumer::create(config.rabbitmq.url, config.rabbitmq.alerts_exchange,
                                             "terminal", config.rabbitmq.prefetch_count);
    if (!consumer) {
        // The error keeps its cause chain and gains one context message, which the start-up report
        // then prints.
        co_return std::unexpected(
            std::move(consumer.error()).context("Failed to create alert consumer"));
    }
    // Logged only after creation succeeds, so the queue name is the one the consumer actually
    // uses.
    log::info("Consumer created for queue: {}", consumer->queue_name());
    co_return tallyglass_core::consumer::spawn_task(
        runtime, amqp::amqp_consumer_task(std::move(*consumer), std::move(event_tx),
                                          std::move(shutdown_rx)));
}

}  // namespace tallyglass_tui::consumer_start
