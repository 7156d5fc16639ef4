#include "amqp_consumer.hpp"

#include <utility>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "evaluated_alert.hpp"
#include "log.hpp"
#include "reconnect.hpp"
#include "task_handle.hpp"

namespace tallyglass_core::consumer {

namespace asio = boost::asio;
namespace log = quillmere_common::log;
namespace rabbitmq = quillmere_common::rabbitmq;
using quillmere_common::amqp::Delivery;
using quillmere_common::amqp::DeliveryStream;
using quillmere_common::amqp::StreamEnd;
using quillmere_common::amqp::StreamError;

namespace {

constexpr std::uint64_t kQueueExpiresMs = 120000;
constexpr std::uint64_t kDlqTtlMs = 60000;
constexpr std::uint64_t kMessageTtlMs = 5000;
constexpr std::uint32_t kMaxAttempts = 10;

// Handles one delivery: queue the alert, then acknowledge; reject what does not decode.
// The acknowledgement is handed to the connection's thread without waiting for it: it is sent
// in order before anything later on the connection, and a failure is logged there.
asio::awaitable<void> handle_delivery(DeliveryStream& stream, const Delivery& delivery,
                                      EventSender& event_tx) {
    auto alert =
        quillmere_types_alerts::EvaluatedAlert::from_json_bytes(std::string_view(delivery.body));
    if (!alert) {
        log::error("Failed to parse evaluated alert: {}", alert.error().message());
        (void)co_await stream.nack(delivery.delivery_tag, false);
        co_return;
    }
    {
        // A named event: GCC 12 destroys a braced temporary in a co_await expression twice.
        AlertEvent event{AlertEvent::Evaluated{std::move(*alert)}};
        co_await event_tx.send(std::move(event));
    }
    stream.ack_queued(delivery.delivery_tag, [](const std::string& failure) {
        log::error("Failed to ack message: {}", failure);
    });
}

enum class StreamOutcome { Shutdown, Failed };

// Serves the flag and the stream until the flag is raised or the stream fails or ends. The
// flag is looked at before every delivery; the two are raced only when nothing is buffered.
asio::awaitable<StreamOutcome> consume_stream(DeliveryStream& stream, EventSender& event_tx,
                                              ShutdownReceiver& shutdown_rx) {
    using namespace asio::experimental::awaitable_operators;
    bool flag_alive = true;  // false once every flag sender is gone: only the stream is awaited
    for (;;) {
        if (shutdown_rx.borrow()) {
            log::info("Shutdown signal received");
            co_return StreamOutcome::Shutdown;
        }
        auto item = stream.try_next();
        if (!item) {
            if (flag_alive) {
                auto won = co_await (shutdown_rx.changed() || stream.wait_ready());
                if (won.index() == 0) {
                    flag_alive = std::get<0>(won);
                }
            } else {
                co_await stream.wait_ready();
            }
            continue;
        }
        if (auto* delivery = std::get_if<Delivery>(&*item)) {
            co_await handle_delivery(stream, *delivery, event_tx);
        } else if (auto* failure = std::get_if<StreamError>(&*item)) {
            log::error("Consumer error: {}", failure->message);
            {
                // A named event: GCC 12 destroys a braced temporary in a co_await expression twice.
                AlertEvent event{AlertEvent::Error{failure->message}};
                co_await event_tx.send(std::move(event));
            }
            co_return StreamOutcome::Failed;
        } else {
            log::warn("Consumer stream ended");
            co_return StreamOutcome::Failed;
        }
    }
}

}  // namespace

Error to_error(const quillmere_common::error::QuillMereError& e) {
    if (auto cause = e.cause()) {
        return Error(std::move(*cause)).context(e.message());
    }
    return Error(e.message());
}

asio::awaitable<Result<AlertConsumer>> AlertConsumer::create(
    std::string url, std::string exchange, std::string name, std::uint16_t prefetch_count,
    std::chrono::steady_clock::duration binding_check_period) {
    rabbitmq::RabbitMQPoolConfig config{std::move(url), 1};
    auto pool = co_await rabbitmq::RabbitMQPool::create(std::move(config));
    if (!pool) {
        co_return std::unexpected(to_error(pool.error()).context("Failed to create RabbitMQ pool"));
    }
    co_return AlertConsumer(std::move(exchange), std::move(name), std::move(*pool), prefetch_count,
                            binding_check_period);
}

std::string AlertConsumer::queue_name() const {
    return fmt::format("tallyglass-{}", name_);
}

void AlertConsumer::start_binding_maintenance(const asio::any_io_executor& exec,
                                              const std::string& queue) const {
    asio::co_spawn(exec, binding_maintenance_task(pool_, queue, exchange_, binding_check_period_),
                   asio::detached);
    log::info("Started periodic binding maintenance task (every 5 minutes)");
}

asio::awaitable<Result<>> AlertConsumer::run(EventSender event_tx,
                                             ShutdownReceiver shutdown_rx) const {
    const std::string base = queue_name();
    auto queue = co_await pool_->setup_fanout_with_unique_queue_ttl(
        exchange_, base, kQueueExpiresMs, kDlqTtlMs, kMessageTtlMs, kMaxAttempts);
    if (!queue) {
        // A failed set-up ends the consumer; it is logged here and reported by the program.
        Error err = to_error(queue.error()).context("Failed to setup fanout consumer queue");
        log::error("Failed to setup fanout consumer queue: {}", queue.error().message());
        co_return std::unexpected(std::move(err));
    }
    log::info("Consuming from queue: {}", *queue);
    start_binding_maintenance(co_await asio::this_coro::executor, *queue);

    for (;;) {
        if (shutdown_rx.borrow()) {
            log::info("Shutdown requested, stopping consumer");
            co_return Result<>{};
        }
        auto stream = co_await pool_->consume(*queue, base, prefetch_count_);
        if (!stream) {
            const std::string message = stream.error().message();
            log::error("Failed to connect consumer: {}", message);
            {
                // A named event: GCC 12 destroys a braced temporary in a co_await expression twice.
                AlertEvent event{AlertEvent::Error{message}};
                co_await event_tx.send(std::move(event));
            }
        } else {
            {
                // A named event: GCC 12 destroys a braced temporary in a co_await expression twice.
                AlertEvent event{AlertEvent::Connected{}};
                co_await event_tx.send(std::move(event));
            }
            log::info("Connected to RabbitMQ, consuming from {}", *queue);
            const auto outcome = co_await consume_stream(**stream, event_tx, shutdown_rx);
            stream->reset();  // closes the stream's channel; unacknowledged deliveries go back
            if (outcome == StreamOutcome::Shutdown) {
                co_return Result<>{};
            }
        }
        {
            // A named event: GCC 12 destroys a braced temporary in a co_await expression twice.
            AlertEvent event{AlertEvent::Disconnected{}};
            co_await event_tx.send(std::move(event));
        }
        if (co_await reconnect_wait(shutdown_rx)) {
            log::info("Reconnecting to RabbitMQ...");
        } else if (shutdown_rx.borrow()) {
            co_return Result<>{};
        }
    }
}

asio::awaitable<void> binding_maintenance_task(std::shared_ptr<rabbitmq::RabbitMQPool> pool,
                                               std::string queue, std::string exchange,
                                               std::chrono::steady_clock::duration period) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = std::chrono::steady_clock::now();  // the first tick is due at once
    for (;;) {
        timer.expires_at(next);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        next += period;  // ticks keep their schedule, so a missed one is due at once
        if (auto r = co_await pool->ensure_fanout_binding(queue, exchange); !r) {
            log::warn("Failed to verify binding {} -> {}: {}", queue, exchange,
                      r.error().message());
        }
    }
}

asio::awaitable<Result<>> amqp_consumer_task(AlertConsumer consumer, EventSender event_tx,
                                             ShutdownReceiver shutdown_rx) {
    co_return co_await on_own_strand(consumer.run(std::move(event_tx), std::move(shutdown_rx)));
}

}  // namespace tallyglass_core::consumer
